// Tests of the configuration store's precedence and of its typed values.
#include "shell/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace shell {
namespace {

using ::testing::HasSubstr;

// Checks which layer a setting comes from, how file values are converted or refused, and what the
// nested tree looks like. The tests build their own Store, mostly from this shared table, so
// nothing set in one reaches another; those with a list of cases build a new Store per row and
// name the row in failures. The table has flags of all three kinds, and text defaults both filled
// and empty.
const std::vector<Flag> flags = {
    {"verbose", Kind::Bool, "false", "verbose outputs"},
    {"tport", Kind::Int, "3000", "Port of vek Server"},
    {"topic", Kind::Text, "kivo", "The mqtt topic prefix."},
    {"user", Kind::Text, "", "User name"},
    {"cfgpath", Kind::Text, ".", "Path of configfile"},
};

TEST(Store, PrecedenceCommandLineThenFileThenDefault) {
  Store s(flags);
  EXPECT_EQ(s.GetInt("tport"), 3000);
  EXPECT_EQ(s.GetString("topic"), "kivo");
  s.SetFile({{"tport", Value::Int(3001)}, {"topic", Value::Text("file")}});
  EXPECT_EQ(s.GetInt("tport"), 3001);
  EXPECT_EQ(s.GetString("topic"), "file");
  s.SetCommandLine("tport", "3002");
  EXPECT_EQ(s.GetInt("tport"), 3002);
  // Precedence holds key by key: the command line changed tport only, so topic still comes from
  // the file.
  EXPECT_EQ(s.GetString("topic"), "file");
  EXPECT_EQ(s.GetString("user"), "");  // default only
}

TEST(Store, KeysIgnoreCapitalisation) {
  Store s(flags);
  s.SetCommandLine("Verbose", "true");
  EXPECT_TRUE(s.GetBool("VERBOSE"));
  EXPECT_EQ(s.GetInt("TPort"), 3000);
  ASSERT_NE(s.FindFlag("TOPIC"), nullptr);
  // The lookup ignores case, but the flag keeps the name it was declared with.
  EXPECT_EQ(s.FindFlag("TOPIC")->name, "topic");
}

TEST(Store, FileValuesConvertToTheFlagsKind) {
  struct C {
    std::string_view name;
    std::string key;
    Value in;
    Value out;
  };
  // The expected values fix the stored kind as well as the content: the text " 3001 " must come
  // back as the number 3001, and the number 42 for topic as the text "42".
  const C cases[] = {
      {"number as text", "tport", Value::Text("3001"), Value::Int(3001)},
      {"number with blanks", "tport", Value::Text(" 3001 "), Value::Int(3001)},
      {"whole float", "tport", Value::Float(3001.0), Value::Int(3001)},
      {"bool word", "verbose", Value::Text("yes"), Value::Bool(true)},
      {"bool as 0", "verbose", Value::Int(0), Value::Bool(false)},
      {"bool text 1", "verbose", Value::Text("1"), Value::Bool(true)},
      {"text from number", "topic", Value::Int(42), Value::Text("42")},
      {"text from bool", "topic", Value::Bool(true), Value::Text("true")},
      {"text from null", "user", Value::Null(), Value::Text("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(flags);
    s.SetFile({{c.key, c.in}});
    EXPECT_EQ(s.Lookup(c.key), c.out);
  }
}

TEST(Store, WrongKindInFileIsRefusedAndChangesNothing) {
  struct C {
    std::string_view name;
    FlatMap file;
    std::string message;
  };
  // Messages are matched as parts, so a row may leave out the key or the shown value. The twenty
  // digits exceed the largest signed 64-bit number, 9223372036854775807, which has nineteen.
  const C cases[] = {
      {"word for a number",
       {{"tport", Value::Text("abc")}},
       "key \"tport\" must be a whole number, not \"abc\""},
      {"fraction for a number",
       {{"tport", Value::Float(1.5)}},
       "must be a whole number, not \"1.5\""},
      {"too large", {{"tport", Value::Text("99999999999999999999")}}, "must be a whole number"},
      {"word for a boolean",
       {{"verbose", Value::Text("maybe")}},
       "key \"verbose\" must be a boolean, not \"maybe\""},
      {"number for a boolean", {{"verbose", Value::Int(2)}}, "must be a boolean, not \"2\""},
      {"list for a text", {{"topic", Value::List()}}, "key \"topic\" must be a text, not a list"},
      {"section for a number", {{"tport", Value::Map()}}, "must be a whole number, not a section"},
      {"key below a flag",
       {{"verbose.x", Value::Int(1)}},
       "key \"verbose.x\": \"verbose\" is a setting, not a section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(flags);
    s.SetFile({{"topic", Value::Text("before")}});
    FlatMap bad = c.file;
    // A valid setting beside the bad one: were the file taken over in part, user could hold
    // "ignored" afterwards.
    bad.emplace("user", Value::Text("ignored"));
    try {
      s.SetFile(bad);
      // Reached only if the bad file was accepted; the test still goes on to check the values.
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(s.GetString("topic"), "before");
    EXPECT_EQ(s.GetString("user"), "");
  }
}

TEST(Store, KeysThatAreNoFlagAreKept) {
  Store s(flags);
  s.SetFile({{"extra.port", Value::Text("81")},
             {"extra.name", Value::Text("x")},
             {"list", Value::List()}});
  // The key has no declared kind, so the text "81" is stored as it is and becomes a number only
  // when read.
  EXPECT_EQ(s.GetInt("Extra.Port"), 81);
  EXPECT_EQ(s.GetString("extra.name"), "x");
  EXPECT_EQ(s.GetInt("extra.name"), 0);  // no whole number
  EXPECT_FALSE(s.GetBool("extra.name"));
  EXPECT_EQ(s.GetString("missing"), "");
  EXPECT_FALSE(s.Lookup("missing").has_value());
}

TEST(Store, TreeHoldsEveryKeySortedAndNested) {
  Store s(flags);
  s.SetFile({{"zeta", Value::Int(1)},
             {"a.b", Value::Text("x")},
             {"a-b", Value::Int(2)},
             {"a.c.d", Value::Bool(true)},
             {"tport", Value::Text("3001")}});
  s.SetCommandLine("topic", "cli");
  Value t = s.Tree();
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.map) keys.push_back(k);
  // Five flags and the file's a, a-b and zeta make eight entries; a.b and a.c.d share the entry a,
  // and tport appears once.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a-b", "cfgpath", "topic", "tport", "user",
                                            "verbose", "zeta"}));
  EXPECT_EQ(t.map[0].second.map.size(), 2u);
  EXPECT_EQ(t.map[0].second.map[0], (std::pair<std::string, Value>{"b", Value::Text("x")}));
  // a is entry 0, c is its entry 1 after b, and d is the only entry of c.
  EXPECT_EQ(t.map[0].second.map[1].second.map[0],
            (std::pair<std::string, Value>{"d", Value::Bool(true)}));
  EXPECT_EQ(t.map[3].second, Value::Text("cli"));
  EXPECT_EQ(t.map[4].second, Value::Int(3001));  // the flag's kind, not the file's text
  EXPECT_EQ(t.map[6].second, Value::Bool(false));
}

TEST(Store, BadDefaultIsAProgrammingError) {
  // "eighty" is no whole number, so the constructor throws. SetCommandLine uses the same exception
  // type, which Run turns into a flag error.
  EXPECT_THROW(Store({{"port", Kind::Int, "eighty", ""}}), std::invalid_argument);
  Store s(flags);
  EXPECT_THROW(s.SetCommandLine("tport", "x"), std::invalid_argument);
}

}  // namespace
}  // namespace shell
