// Tests of the configuration file readers, format by format.
#include "shell/readers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "shell/store.hpp"

namespace shell {
namespace {

using ::testing::HasSubstr;

// Feeds small inputs to each reader and checks either values of the result or the text of the
// error. Rows of Case and Bad are run by checkCases and checkBad, which pass the reader's tree
// through Flatten, so faults found only while keys are nested are covered too. A separate table
// writes the same settings in seven formats and checks them through a Store. The JSON, TOML and
// YAML tests compare typed values, because those formats tell numbers, booleans and text apart.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string key;       // dotted, lower case
  std::string expected;  // the value as text (ToText)
};

struct Bad {
  std::string_view name;
  std::string_view text;
  std::string message;  // part of the error text
};

// Runs each row on its own: an error or a missing key is recorded and the loop goes on, so one bad
// row does not hide the rest. SCOPED_TRACE adds the name of the row to its failures.
void checkCases(Reader read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlatMap m;
    try {
      m = Flatten(read(c.text));
    } catch (const FileError& e) {
      ADD_FAILURE() << "error: " << e.what();
      continue;
    }
    // Uses find because at would throw on a missing key, and that exception would end the whole
    // test.
    auto it = m.find(c.key);
    if (it == m.end()) {
      ADD_FAILURE() << "key " << c.key << " missing";
      continue;
    }
    // "{}" stands for an empty section.
    std::string got = it->second.type == Value::Type::Map && it->second.map.empty()
                          ? "{}"
                          : ToText(it->second).value_or("<not a scalar>");
    // A value without a text form, such as a list, arrives here as "<not a scalar>", so the row
    // fails with a readable message.
    EXPECT_EQ(got, c.expected);
  }
}

// A row passes only if a FileError is thrown and its message contains the given part. Other
// exception types are not caught, so a library exception leaking out of a reader fails the test.
void checkBad(Reader read, const std::vector<Bad>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Flatten belongs inside the try: "a..b=1" passes ReadProperties and is refused only when
      // its key is split into parts.
      Flatten(read(c.text));
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// The same settings in every format, each written the way its users write it.
struct Same {
  // Handed to ReaderFor as it stands, so it is lower case and has no dot.
  std::string_view ext;
  std::string_view text;
};

const Same sameSettings[] = {
    {"json", R"({
  // the gateway
  "Verbose": true,
  "tport": 3001,
  "user": "bob smith",
  "passwd": "p#ss=w:rd \"x\"",
  "topic": "",
  "server": {"host": "example.org", "port": 1883},
  "a": {"b": {"key": "deep"}}
})"},
    {"toml", R"(# the gateway
Verbose = true
tport = 3001
user = "bob smith"
passwd = 'p#ss=w:rd "x"'
topic = ""

[server]
host = "example.org"  # comment
port = 1883

[a.b]
key = "deep"
)"},
    {"yaml", R"(# the gateway
Verbose: yes
tport: 3001
user: bob smith
passwd: 'p#ss=w:rd "x"'
topic: ""
server:
  host: example.org   # comment
  port: 1883
a:
  b: {key: deep}
)"},
    {"properties", R"(# the gateway
Verbose=true
tport : 3001
user = bob smith
passwd=p\#ss\=w\:rd "x"
topic=
! another comment
server.host=example.org
server.port=18\
            83
a.b.key=deep
)"},
    {"hcl", R"(# the gateway
Verbose = true
tport   = 3001
user    = "bob smith"
passwd  = "p#ss=w:rd \"x\""
topic   = ""
/* the server */
server {
  host = "example.org" // comment
  port = 1883
}
a "b" {
  key = "deep"
}
)"},
    {"env", R"(# the gateway
VERBOSE=true
export TPORT=3001
USER="bob smith"
PASSWD='p#ss=w:rd "x"'
TOPIC=
SERVER.HOST=example.org # comment
SERVER.PORT=1883
A.B.KEY=deep
)"},
    {"ini", R"(; the gateway
Verbose = true
tport = 3001
user = bob smith
passwd = "p#ss=w:rd \"x\""
topic =

[server]
host = example.org ; comment
port = 1883

[a.b]
key = deep
)"},
};

TEST(Readers, SameSettingsReadTheSameInEveryFormat) {
  // Each default differs from the value in the texts, so a setting that the reader lost shows up
  // as "false", 3000 or "x".
  std::vector<Flag> flags = {{"verbose", Kind::Bool, "false", ""},
                             {"tport", Kind::Int, "3000", ""},
                             {"user", Kind::Text, "x", ""},
                             {"passwd", Kind::Text, "x", ""},
                             {"topic", Kind::Text, "x", ""}};
  for (const auto& s : sameSettings) {
    SCOPED_TRACE(s.ext);
    // A new Store for each format, so no value can stay behind from the format before.
    Store store(flags);
    try {
      // The same path for all formats: choose the reader by extension, read, flatten, hand over to
      // the store.
      store.SetFile(Flatten(ReaderFor(s.ext)(s.text)));
    } catch (const FileError& e) {
      ADD_FAILURE() << e.what();
      // Without settings from the file the checks below would only repeat the failure.
      continue;
    }
    EXPECT_TRUE(store.GetBool("verbose"));
    // Some readers deliver 3001 as a number and others as text; GetInt has to give the same result
    // for both.
    EXPECT_EQ(store.GetInt("tport"), 3001);
    EXPECT_EQ(store.GetString("user"), "bob smith");
    EXPECT_EQ(store.GetString("passwd"), "p#ss=w:rd \"x\"");
    // An empty text in the file must win over the default "x" and not count as absent.
    EXPECT_EQ(store.GetString("topic"), "");
    // The names from here on have no Flag, so they are found only through the file.
    EXPECT_EQ(store.GetString("server.host"), "example.org");
    // Asked for in mixed case on purpose: the lookup must not depend on capitalisation.
    EXPECT_EQ(store.GetInt("SERVER.Port"), 1883);
    EXPECT_EQ(store.GetString("a.b.key"), "deep");
  }
}

TEST(Readers, ExtensionsSelectTheirReader) {
  // Several extensions share a format: yaml and yml, dotenv and env, and the three spellings for
  // properties.
  for (auto ext : {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv",
                   "env", "ini"}) {
    EXPECT_NE(ReaderFor(ext), nullptr) << ext;
  }
  // An unknown extension gives a null pointer and no exception, so callers must test the result
  // before calling it.
  EXPECT_EQ(ReaderFor("txt"), nullptr);
  EXPECT_EQ(ReaderFor("JSON"), nullptr);  // the candidate names are lower case
}

TEST(Readers, EmptyFileHoldsNoSettings) {
  for (auto ext : {"json", "toml", "yaml", "properties", "hcl", "env", "ini"}) {
    SCOPED_TRACE(ext);
    // No reader may treat an empty file as a fault. ReadJson and ReadYaml need a branch of their
    // own for this, since the one parser rejects empty text and the other returns a null root.
    EXPECT_TRUE(Flatten(ReaderFor(ext)("")).empty());
    // White space and line breaks alone must count as empty too.
    EXPECT_TRUE(Flatten(ReaderFor(ext)("\n  \n")).empty());
  }
}

TEST(Properties, Syntax) {
  // A doubled backslash in these literals is a single one in the file. The row on even backslashes
  // thus holds x and two backslashes before the line break: the line ends there, b=1 is a new
  // entry, and the value unescapes to x and one backslash. Non-ASCII results are given as UTF-8
  // bytes.
  checkCases(ReadProperties, {
                                 {"equals", "a=1", "a", "1"},
                                 {"spaced equals", "  a  =  1", "a", "1"},
                                 {"colon", "a:1", "a", "1"},
                                 {"white space separator", "a 1", "a", "1"},
                                 {"comments", "# c\n  ! c\na=x", "a", "x"},
                                 {"continuation", "a=x\\\n    y\\\n  z", "a", "xyz"},
                                 {"even backslashes do not continue", "a=x\\\\\nb=1", "a", "x\\"},
                                 {"comment line does not continue", "# c\\\na=1", "a", "1"},
                                 {"unicode escape", "a=caf\\u00e9", "a", "caf\xC3\xA9"},
                                 {"surrogate pair", "a=\\uD83D\\uDE00", "a", "\xF0\x9F\x98\x80"},
                                 {"escaped space in key", "a\\ b=c", "a b", "c"},
                                 {"escaped equals in key", "a\\=b=c", "a=b", "c"},
                                 {"control escapes", "a=t\\tn\\nr\\rf\\f", "a", "t\tn\nr\rf\f"},
                                 {"other escapes stand for themselves", "a=\\#\\!\\q", "a", "#!q"},
                                 {"dotted key nests", "a.b.c=1", "a.b.c", "1"},
                                 {"later line wins, capitalisation ignored", "A=1\na=2", "a", "2"},
                                 {"empty value", "a=", "a", ""},
                                 {"key alone", "a", "a", ""},
                                 {"trailing space kept", "a=v  ", "a", "v  "},
                                 {"second separator is value", "a==b", "a", "=b"},
                                 {"crlf", "a=1\r\nb=2\r\n", "b", "2"},
                                 {"hash inside value", "a=#x", "a", "#x"},
                                 {"continuation at end of file", "a=x\\", "a", "x"},
                             });
  // Builds a key of 66 parts, 65 times "a" and one "b", to go past the limit of 64 levels.
  // ReadProperties stores it as one flat key, so the error comes from Flatten.
  std::string deepKey;
  for (int i = 0; i < 65; ++i) deepKey += "a.";
  deepKey += "b=1";
  // The half surrogate stands after two empty lines to show that blank lines are counted. The rows
  // on a value that is also a section, the empty key part and the deep nesting pass the reader
  // itself and fail in Flatten.
  checkBad(ReadProperties,
           {
               {"short unicode escape", "a=\\u12", "line 1: \\u needs four hexadecimal digits"},
               {"half surrogate", "\n\na=\\uD83D", "line 3: \\u escape of half a character"},
               {"low surrogate alone", "a=\\uDE00x", "half a character"},
               {"no key", "=x", "a value without a key"},
               {"value and section", "a=1\na.b=2", "key \"a\" is both a value and a section"},
               {"empty key part", "a..b=1", "empty key"},
               {"nested too deeply", deepKey, "nested deeper than 64 levels"},
           });
}

TEST(Dotenv, Syntax) {
  // Rows to keep in mind when changing the reader: "#" starts a comment only after white space, so
  // "A=#fff" is a value and "A= #c" is empty. A quoted value may run over several lines, and a
  // \r\n inside it is read as \n. In double quotes \$ gives "$", but an unknown escape such as \q
  // keeps its backslash. ${HOME} is not expanded.
  checkCases(ReadDotenv,
             {
                 {"plain", "A=1", "a", "1"},
                 {"export", "export A=1", "a", "1"},
                 {"spaces around equals", "  A = 1  ", "a", "1"},
                 {"inline comment", "A=hello world # comment", "a", "hello world"},
                 {"hash without space is value", "A=#fff", "a", "#fff"},
                 {"comment right after equals", "A= #c", "a", ""},
                 {"single quotes are literal", "A='x $y \\n # z'", "a", "x $y \\n # z"},
                 {"double quote escapes", R"(A="a\nb\tc\"d\\e\$f")", "a", "a\nb\tc\"d\\e$f"},
                 {"unknown escape kept", R"(A="x\q")", "a", "x\\q"},
                 {"double quotes span lines", "A=\"line1\nline2\"\nB=2", "a", "line1\nline2"},
                 {"single quotes span lines", "A='x\r\ny'", "a", "x\ny"},
                 {"comment after quotes", "A=\"x\" # c", "a", "x"},
                 {"comments and blank lines", "# c\n\n   # c\nA=1", "a", "1"},
                 {"dotted key nests", "A.B=1", "a.b", "1"},
                 {"later line wins", "A=1\na=2", "a", "2"},
                 {"empty value", "A=", "a", ""},
                 {"crlf", "A=1\r\nB=2\r\n", "b", "2"},
                 {"no expansion", "A=${HOME}", "a", "${HOME}"},
             });
  checkBad(ReadDotenv,
           {
               {"no equals", "A=1\nB", "line 2: expected NAME=value"},
               {"bad name", "1A=2", "\"1A\" is not a valid name"},
               {"space in name", "A B=2", "line 1: expected NAME=value"},
               {"unclosed quote", "A=\"open\nB=1", "line 1: quote \" not closed"},
               {"text after quote", "A=\"x\" junk", "line 1: text after the closing quote"},
           });
}

TEST(Ini, Syntax) {
  checkCases(ReadIni,
             {
                 {"equals", "a=1", "a", "1"},
                 {"spaced", "  a = 1  ", "a", "1"},
                 {"colon", "a: 1", "a", "1"},
                 {"section", "[s]\na=1", "s.a", "1"},
                 {"nested section", "[s.t]\na=1", "s.t.a", "1"},
                 {"section name trimmed and lower-cased", "[ S ]\nA=1", "s.a", "1"},
                 {"comment lines", "; c\n# c\na=1", "a", "1"},
                 {"inline comment", "a=1 ; comment", "a", "1"},
                 {"inline hash comment", "a=1 # comment", "a", "1"},
                 {"semicolon inside value", "a=x;y", "a", "x;y"},
                 {"double quotes", "a=\"x ; y # z\" ; c", "a", "x ; y # z"},
                 {"double quote escapes", R"(a="q\" n\n t\t b\\")", "a", "q\" n\n t\t b\\"},
                 {"single quotes literal", R"(a='x\n')", "a", "x\\n"},
                 {"empty value", "a=", "a", ""},
                 {"empty section kept", "[s]\n[t]\na=1", "s", "{}"},
                 {"section named twice merges", "[s]\na=1\n[s]\nb=2", "s.a", "1"},
                 {"later key wins", "[s]\na=1\nA=2", "s.a", "2"},
                 {"url value", "url = http://x:80/", "url", "http://x:80/"},
                 {"equals in colon value", "a: b=c", "a", "b=c"},
                 {"crlf", "[s]\r\na=1\r\n", "s.a", "1"},
             });
  // In the last row the error comes at the header [a], where LineTree finds that a already holds a
  // value; b=2 is not reached. For "[]" the text between the brackets is empty, which is refused
  // before a section is set.
  checkBad(ReadIni, {
                        {"unclosed section", "[s\na=1", "line 1: \"]\" missing"},
                        {"empty section", "[]", "line 1: empty section name"},
                        {"text after section", "[s] x", "text after the section name"},
                        {"no equals", "a=1\njust words",
                         "line 2: expected \"key = value\" or \"[section]\""},
                        {"no key", "= x", "a value without a key"},
                        {"unclosed quote", "a=\"open", "quote \" not closed"},
                        {"value and section", "a=1\n[a]\nb=2", "both a value and a section"},
                    });
}

TEST(Hcl, Syntax) {
  // Results are compared as text, so 1.5e3 is expected as "1500.0" and null as the empty string.
  // ${var.x} is kept as written, while $${ and %%{ lose their doubled sign. The indented heredoc
  // loses four spaces from each line, which leaves two before y. Labels of a block become parts of
  // the key: service "web" "primary" gives service.web.primary.
  checkCases(ReadHcl,
             {
                 {"number", "a = 1", "a", "1"},
                 {"negative", "a = -3", "a", "-3"},
                 {"float", "a = 1.5e3", "a", "1500.0"},
                 {"string", "a = \"x y\"", "a", "x y"},
                 {"bool", "a = true", "a", "true"},
                 {"null", "a = null", "a", ""},
                 {"comments", "# c\n// c\n/* multi\nline */ a = 1 # end", "a", "1"},
                 {"escapes", R"(a = "n\n t\t q\" b\\ \u00e9 \U0001F600")", "a",
                  "n\n t\t q\" b\\ \xC3\xA9 \xF0\x9F\x98\x80"},
                 {"interpolation kept", R"(a = "${var.x} and $${lit} %%{x}")", "a",
                  "${var.x} and ${lit} %{x}"},
                 {"heredoc", "a = <<EOF\nline1\nline2\nEOF\n", "a", "line1\nline2\n"},
                 {"indented heredoc", "a = <<-EOF\n    x\n      y\n    EOF\n", "a", "x\n  y\n"},
                 {"object", "a = { b = 1, c = \"d\" }", "a.c", "d"},
                 {"multi-line object", "a = {\n  b = 1\n  c = 2\n}", "a.c", "2"},
                 {"block", "server {\n  host = \"x\"\n  port = 80\n}", "server.port", "80"},
                 {"block with labels", "service \"web\" \"primary\" {\n  port = 80\n}",
                  "service.web.primary.port", "80"},
                 {"repeated blocks merge", "s \"a\" { x = 1 }\ns \"b\" { x = 2 }", "s.b.x", "2"},
                 {"dotted name", "a.b = 1", "a.b", "1"},
                 {"quoted name", "\"my key\" = 1", "my key", "1"},
                 {"colon", "a: 1", "a", "1"},
                 {"comma separated", "a = 1, b = 2", "b", "2"},
             });
  // A list has no place in checkCases, which compares scalars, so its elements are compared here
  // as typed values. The input also covers line breaks, a comment and a trailing comma inside the
  // brackets.
  auto list = Flatten(ReadHcl("a = [\n  1,\n  \"two\", # c\n  true,\n]"));
  // ASSERT and not EXPECT: if a is no list, comparing its elements tells nothing more.
  ASSERT_EQ(list.at("a").type, Value::Type::List);
  EXPECT_EQ(list.at("a").list,
            (std::vector<Value>{Value::Int(1), Value::Text("two"), Value::Bool(true)}));
  // 100 opening brackets and no closing one: the depth must be refused before the reader gets as
  // far as finding "]" missing.
  const std::string deep = "a = " + std::string(100, '[');
  // Columns count from 1: in "a = " the value is missed at column 5, just after the four
  // characters. A repeated attribute is an error here, unlike in the line-based formats, where the
  // later line wins.
  checkBad(ReadHcl,
           {
               {"missing value", "a = ", "line 1, column 5: expected a value"},
               {"unclosed string", "a = \"open\nb = 1", "line 1, column 10: string not closed"},
               {"expression", "a = var.x", "\"var.x\" is an expression"},
               {"unclosed block", "a {\n  b = 1\n", "\"}\" missing"},
               {"two on a line", "a = 1 b = 2", "expected a line break after the value"},
               {"heredoc without end", "a = <<EOF\nx\n", "heredoc end marker \"EOF\" missing"},
               {"unclosed list", "a = [1, 2", "\"]\" missing"},
               {"unclosed comment", "/* x", "comment /* not closed"},
               {"repeated attribute", "a = 1\na = 2", "key \"a\" given twice"},
               {"unknown escape", "a = \"\\q\"", "unknown escape"},
               {"deep nesting", deep, "nested too deeply"},
           });
}

TEST(Json, Syntax) {
  // The comment after the closing brace is part of the test, since comments are allowed. "big" is
  // the largest unsigned 64-bit number and does not fit a signed one, so below it is expected as
  // Float. "H" checks the lower-casing of nested keys.
  auto m = Flatten(ReadJson(R"({"a": 1, "b": "x", "c": true, "d": null, "e": 1.5, "f": [1, "2"],
                              "g": {"H": "i"}, "big": 18446744073709551615} // comment)"));
  EXPECT_EQ(m.at("a"), Value::Int(1));
  EXPECT_EQ(m.at("b"), Value::Text("x"));
  EXPECT_EQ(m.at("c"), Value::Bool(true));
  EXPECT_EQ(m.at("d"), Value::Null());
  EXPECT_EQ(m.at("e"), Value::Float(1.5));
  EXPECT_EQ(m.at("f").list, (std::vector<Value>{Value::Int(1), Value::Text("2")}));
  EXPECT_EQ(m.at("g.h"), Value::Text("i"));
  EXPECT_EQ(m.at("big").type, Value::Type::Float);
  // Duplicates are caught in two places. The same key twice is seen by the parser callback in
  // ReadJson, since the document itself would hold it once; "A" beside "a" is seen by Flatten,
  // after lower-casing. The message is the same for both.
  checkBad(ReadJson,
           {
               {"syntax", "{\n\"a\": }", "parse error at line 2, column 6"},
               {"top level list", "[1]", "the top level is not an object"},
               {"repeated key", R"({"a": 1, "a": 2})", "key \"a\" given twice"},
               {"keys differing in case", R"({"A": 1, "a": 2})", "key \"a\" given twice"},
               {"dotted key and section", R"({"a": 1, "a.b": 2})", "both a value and a section"},
               {"empty key", R"({"": 1})", "empty key"},
           });
}

TEST(Toml, Syntax) {
  // Covers the TOML forms that need care: a multi-line string, a date and a date-time, an inline
  // table, a dotted key, a nested section and an array of tables.
  auto m = Flatten(ReadToml(R"(
a = 1
b = "x"
c = """multi
line"""
d = 2020-07-05
e = 1979-05-27T07:32:00Z
f = [1, 2]
g = { h = "i" }
x.y = 1.5
[s.t]
k = true
[[list]]
n = 1
)"));
  EXPECT_EQ(m.at("a"), Value::Int(1));
  EXPECT_EQ(m.at("c"), Value::Text("multi\nline"));
  EXPECT_EQ(m.at("d"), Value::Text("2020-07-05"));
  EXPECT_EQ(m.at("e"), Value::Text("1979-05-27T07:32:00Z"));
  EXPECT_EQ(m.at("f").list.size(), 2u);
  EXPECT_EQ(m.at("g.h"), Value::Text("i"));
  EXPECT_EQ(m.at("x.y"), Value::Float(1.5));
  EXPECT_EQ(m.at("s.t.k"), Value::Bool(true));
  // [[list]] makes a list of tables. Flatten does not open lists, so n is reached through the
  // first element and not as a dotted key.
  ASSERT_EQ(m.at("list").type, Value::Type::List);
  EXPECT_EQ(m.at("list").list.at(0).map.at(0).second, Value::Int(1));
  // The parser itself refuses the repeated key, so only the line is checked and not the library's
  // wording. To TOML A and a are different keys; that row fails in Flatten.
  checkBad(ReadToml, {
                         {"syntax", "a = 1\nb = ", "line 2"},
                         {"repeated key", "a = 1\na = 2", "line 2"},
                         {"keys differing in case", "A = 1\na = 2", "key \"a\" given twice"},
                     });
}

TEST(Yaml, Syntax) {
  // c is quoted and tagged has !!str, so both stay text although they look like numbers. copy is
  // an alias and must come out as a full map, hence copy.k below. The last line uses no as key and
  // as value: the key keeps its spelling, the value becomes a boolean.
  auto m = Flatten(ReadYaml(R"(
a: 1
b: x y
c: "3000"
d: ~
e: 1.5
f: [1, two]
g:
  h: i
lit: |
  line1
  line2
base: &b {k: 1}
copy: *b
tagged: !!str 5
no: no
)"));
  EXPECT_EQ(m.at("a"), Value::Int(1));
  EXPECT_EQ(m.at("b"), Value::Text("x y"));
  EXPECT_EQ(m.at("c"), Value::Text("3000"));
  EXPECT_EQ(m.at("d"), Value::Null());
  EXPECT_EQ(m.at("e"), Value::Float(1.5));
  EXPECT_EQ(m.at("f").list, (std::vector<Value>{Value::Int(1), Value::Text("two")}));
  EXPECT_EQ(m.at("g.h"), Value::Text("i"));
  EXPECT_EQ(m.at("lit"), Value::Text("line1\nline2\n"));
  EXPECT_EQ(m.at("copy.k"), Value::Int(1));
  EXPECT_EQ(m.at("tagged"), Value::Text("5"));
  EXPECT_EQ(m.at("no"), Value::Bool(false));
  EXPECT_EQ(ToText(m.at("no")), "no");  // a text setting keeps the word as written
  // Each list holds ten aliases of the one before, so j stands for 10^10 texts in a file of a few
  // hundred characters. Nesting stays far below 64, which leaves the value count to stop it. The
  // lists cost 11, 111, 1111 and 11111 values, and e would need 111111, so the limit is passed
  // inside e.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    // c - 1 is an int and would be printed as a number; the cast back to char gives the letter of
    // the list before.
    laughs += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n",
                          c, c, fmt::arg("p", static_cast<char>(c - 1)));
  }
  // Both entries of a repeated key reach the value tree, so that error comes from Flatten, while
  // the complex key and the tag that does not fit are refused in the conversion.
  checkBad(ReadYaml, {
                         {"syntax", "a: [1, 2\nb: 3", "line"},
                         {"top level list", "- a\n- b", "the top level is not a mapping"},
                         {"top level scalar", "just text", "the top level is not a mapping"},
                         {"complex key", "? [a]\n: 1", "a key must be a plain name"},
                         {"tag that does not fit", "a: !!int abc", "does not fit its tag"},
                         {"repeated key", "a: 1\na: 2", "key \"a\" given twice"},
                         {"aliases expanding", laughs, "more than 100000 values"},
                     });
}

TEST(Yaml, PlainScalarKinds) {
  struct K {
    std::string_view text;
    Value::Type type;
  };
  // Pairs of near misses mark the borders: "yes" is a boolean but "y" and "tRue" are text, "5." is
  // a number but "." is text, "1e5" is a number but "1e" is text. The last row has too many digits
  // for 64 bits and becomes Float, not text.
  const K cases[] = {
      {"", Value::Type::Null},
      {"~", Value::Type::Null},
      {"null", Value::Type::Null},
      {"NULL", Value::Type::Null},
      {"true", Value::Type::Bool},
      {"False", Value::Type::Bool},
      {"yes", Value::Type::Bool},
      {"OFF", Value::Type::Bool},
      {"y", Value::Type::Text},
      {"tRue", Value::Type::Text},
      {"12", Value::Type::Int},
      {"-12", Value::Type::Int},
      {"+12", Value::Type::Int},
      {"0x1F", Value::Type::Int},
      {"0o17", Value::Type::Int},
      {"0xZZ", Value::Type::Text},
      {"1.5", Value::Type::Float},
      {".5", Value::Type::Float},
      {"5.", Value::Type::Float},
      {"1e5", Value::Type::Float},
      {"-1.5E-3", Value::Type::Float},
      {".inf", Value::Type::Float},
      {"-.Inf", Value::Type::Float},
      {".nan", Value::Type::Float},
      {"1e", Value::Type::Text},
      {"1.2.3", Value::Type::Text},
      {"12abc", Value::Type::Text},
      {"2020-07-05", Value::Type::Text},
      {"localhost", Value::Type::Text},
      {".", Value::Type::Text},
      {"99999999999999999999", Value::Type::Float},
  };
  for (const auto& c : cases) {
    // Prints the scalar on failure, since the two types alone would not tell which row went wrong.
    EXPECT_EQ(ResolvePlainYaml(c.text).type, c.type) << c.text;
  }
  // The loop checks only the kind, so the values of a prefix and a sign are checked here: 0x1F is
  // 1 * 16 + 15 = 31.
  EXPECT_EQ(ResolvePlainYaml("0x1F").i, 31);
  EXPECT_EQ(ResolvePlainYaml("-12").i, -12);
  // isinf holds for both signs, so the comparison with 0 is needed to see that the minus was kept.
  EXPECT_TRUE(std::isinf(ResolvePlainYaml("-.inf").f) && ResolvePlainYaml("-.inf").f < 0);
}

}  // namespace
}  // namespace shell
