// Tests of finding and loading the configuration file, its formats and its bounds.
#include "shell/config_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks path expansion, candidate order, encodings and refusals against real files. Each test
// that needs files makes its own temporary directory, writes entries into it and passes their
// paths to the functions under test; the directory and its contents vanish when the test's object
// goes out of scope. The larger tests run over tables of cases, naming the failing case in the
// output. Error cases compare parts of the message, so the wording and the path prefix are fixed
// here too.
class Dir {
 public:
  Dir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string t = (fs::temp_directory_path() / "shellcfg.XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path Write(const std::string& name, std::string_view content) const {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps the bytes exactly as given.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(ConfigDir, Expansion) {
  std::map<std::string, std::string> env = {
      {"HOME", "/home/u"}, {"CONF", "/etc/vek"}, {"EMPTY", ""}, {"REL", "rel/dir"}};
  // Stands in for the process environment, so the results do not depend on the machine. The
  // returned pointer belongs to the map, which outlives each call.
  Getenv getenv = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct C {
    std::string_view cfgpath;
    std::optional<std::string> dir;
  };
  const C cases[] = {
      {".", "/work/d"},
      {"", std::nullopt},
      {"conf", "/work/d/conf"},
      {"./a/../b/", "/work/d/b"},
      {"../up", "/work/up"},
      {"/a//b/./c/", "/a/b/c"},
      {"/", "/"},
      {"$HOME", "/home/u"},
      {"$HOME/", "/home/u"},
      {"$HOME/.config/vek", "/home/u/.config/vek"},
      {"$CONF", "/etc/vek"},  // a variable alone is the whole path
      {"$CONF/x/..", "/etc/vek"},
      {"${CONF}/x", "/etc/vek/x"},
      {"$REL/x", "/work/d/rel/dir/x"},  // a relative value is taken against the working directory
      {"$UNSET/x", std::nullopt},
      {"$UNSET", std::nullopt},
      {"$EMPTY/x", std::nullopt},
      {"$/x", std::nullopt},
      {"a/$HOME", "/work/d/a/$HOME"},  // only a leading variable is replaced
  };
  for (const auto& c : cases) {
    // The results are compared as strings because path equality goes by elements and would let
    // "/a//b" pass for "/a/b".
    auto got = ConfigDir(c.cfgpath, getenv, "/work/d");
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.dir) << c.cfgpath;
  }
}

// Files are added from the lowest priority to the highest, so each new one must take over from the
// last: ini, then env, then json.
TEST(FindConfigFile, FirstExistingCandidateInOrderWins) {
  Dir d;
  EXPECT_FALSE(FindConfigFile(d.path(), "vekcoap", true));
  d.Write("vekcoap.ini", "");
  EXPECT_FALSE(FindConfigFile(d.path(), "vekcoap", false));  // no ini for this program
  EXPECT_EQ(FindConfigFile(d.path(), "vekcoap", true), d.path() / "vekcoap.ini");
  d.Write("vekcoap.env", "");
  EXPECT_EQ(FindConfigFile(d.path(), "vekcoap", true), d.path() / "vekcoap.env");
  d.Write("vekcoap.yaml", "");
  d.Write("vekcoap.json", "");
  EXPECT_EQ(FindConfigFile(d.path(), "vekcoap", true), d.path() / "vekcoap.json");
  // The directory already holds json and yaml files of another base name, which must not match
  // this one.
  d.Write("vekweb.yml", "");
  EXPECT_EQ(FindConfigFile(d.path(), "vekweb", true), d.path() / "vekweb.yml");
  // Whatever kind of entry it is: a directory or a dangling link still is the file.
  fs::create_directory(d.path() / "vekmqtt.toml");
  // A usable yaml file sits beside the directory named .toml, yet toml comes earlier in the order
  // and must win.
  d.Write("vekmqtt.yaml", "");
  EXPECT_EQ(FindConfigFile(d.path(), "vekmqtt", false), d.path() / "vekmqtt.toml");
  fs::create_symlink(d.path() / "nowhere", d.path() / "x.json");
  d.Write("x.yaml", "");
  EXPECT_EQ(FindConfigFile(d.path(), "x", false), d.path() / "x.json");
  // Ten extensions are fixed and ini makes the eleventh, added at the end so that it has the
  // lowest priority.
  EXPECT_EQ(ConfigExtensions(true).size(), 11u);
  EXPECT_EQ(ConfigExtensions(false).back(), "env");
}

// JSON and YAML carry types, so 1 arrives as an integer, while the properties and dotenv readers
// deliver text. The dotenv case also shows that the upper-case TPORT is found as tport.
TEST(LoadConfigFile, ReadsByExtension) {
  Dir d;
  EXPECT_EQ(LoadConfigFile(d.Write("a.json", R"({"tport": 1})")).at("tport"), Value::Int(1));
  EXPECT_EQ(LoadConfigFile(d.Write("a.yml", "tport: 1")).at("tport"), Value::Int(1));
  EXPECT_EQ(LoadConfigFile(d.Write("a.prop", "tport=1")).at("tport"), Value::Text("1"));
  EXPECT_EQ(LoadConfigFile(d.Write("a.dotenv", "TPORT=1")).at("tport"), Value::Text("1"));
  EXPECT_EQ(LoadConfigFile(d.Write("b.yaml", "\xEF\xBB\xBFtport: 1")).at("tport"),
            Value::Int(1));  // BOM
  EXPECT_EQ(LoadConfigFile(d.Write("c.yaml", "user: J\xC3\xBCrgen")).at("user"),
            Value::Text("J\xC3\xBCrgen"));
  // The single byte FC is not valid UTF-8, so the file is widened and FC becomes C3 BC.
  EXPECT_EQ(LoadConfigFile(d.Write("latin.properties", "user=J\xFCrgen")).at("user"),
            Value::Text("J\xC3\xBCrgen"));
  // Zero bytes are no JSON document by the grammar, but here they count as a file without
  // settings.
  EXPECT_TRUE(LoadConfigFile(d.Write("empty.json", "")).empty());
  EXPECT_TRUE(LoadConfigFile(d.Write("empty.toml", "")).empty());
}

// Calls ParseConfig directly on bytes, since neither the path nor the file system matters for the
// choice of encoding.
TEST(ParseConfig, PropertiesAreUtf8OrElseLatin1) {
  struct C {
    std::string_view name;
    std::string_view extension;
    // Holds the raw input, which may be invalid UTF-8; the field after it holds the value expected
    // once everything is UTF-8.
    std::string bytes;
    std::string user;  // as UTF-8
  };
  const C cases[] = {
      {"latin-1 e acute", "properties", "user=Ren\xE9", "Ren\xC3\xA9"},
      {"latin-1 in a .prop file", "prop", "user=J\xFCrgen", "J\xC3\xBCrgen"},
      {"latin-1 in a .props file", "props", "user=\xFF\xA0\x80", "\xC3\xBF\xC2\xA0\xC2\x80"},
      {"latin-1 key", "properties", "us\xE9r=1\nuser=x", "x"},
      {"utf-8 stays utf-8", "properties", "user=Ren\xC3\xA9", "Ren\xC3\xA9"},
      {"utf-8 four bytes", "properties", "user=\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // One byte that is not UTF-8 makes the whole file Latin-1, the valid pairs included.
      {"mixed reads as latin-1", "properties", "user=\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
      {"escape next to latin-1", "properties", "user=\\u00e9\xE9", "\xC3\xA9\xC3\xA9"},
      {"byte order mark, utf-8", "properties", "\xEF\xBB\xBFuser=\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlatMap m = ParseConfig(c.extension, c.bytes);
    EXPECT_EQ(m.at("user"), Value::Text(c.user));
  }
  // Keys are widened along with values, so the setting is found under its UTF-8 name.
  EXPECT_EQ(ParseConfig("properties", "us\xE9r=1").at("us\xC3\xA9r"), Value::Text("1"));
  // The Latin-1 fallback belongs to the properties extensions; the same E9 byte is an error in
  // other formats.
  EXPECT_THROW(ParseConfig("yaml", "user: Ren\xE9"), FileError);
  EXPECT_THROW(ParseConfig("env", "USER=Ren\xE9"), FileError);
}

TEST(LoadConfigFile, RefusesWhatIsNoConfiguration) {
  Dir d;
  fs::create_directory(d.path() / "dir.yaml");
  fs::create_symlink(d.path() / "nowhere", d.path() / "dangling.yaml");
  // No one opens the writing end, so a blocking open in the loader would hang this test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((d.path() / "fifo.yaml").c_str(), 0600), 0);
  // These two sizes lie on either side of the limit. The "#" makes the whole content one YAML
  // comment, so the accepted file yields no settings.
  std::string big(maxConfigFileSize + 1, '#');
  std::string atLimit(maxConfigFileSize, '#');
  struct C {
    std::string_view name;
    fs::path file;
    std::string message;
  };
  // The NUL case passes a length of 9 because a plain literal would end at the NUL. In the binary
  // case the literal is split after 7F, since the E that follows would otherwise be read as
  // another hexadecimal digit of the escape.
  const C cases[] = {
      {"directory", d.path() / "dir.yaml", "dir.yaml: is a directory"},
      {"dangling link", d.path() / "dangling.yaml", "dangling.yaml: No such file or directory"},
      {"fifo", d.path() / "fifo.yaml", "fifo.yaml: not a regular file"},
      {"too large", d.Write("big.yaml", big), "big.yaml: larger than 1048576 bytes"},
      {"nul byte", d.Write("nul.json", std::string("{\"a\":\n1}\0", 9)),
       "nul.json: not a text file (byte 0x00 in line 2)"},
      {"binary",
       d.Write("bin.toml",
               "\x7F"
               "ELF\x02\x01"),
       "bin.toml: not a text file (byte 0x7F in line 1)"},
      {"latin-1 outside properties", d.Write("latin.ini", "user=J\xFCrgen"),
       "latin.ini: not UTF-8 text (line 1)"},
      {"latin-1 properties after a byte order mark",
       d.Write("bom.properties", "\xEF\xBB\xBFuser=J\xFCrgen"),
       "bom.properties: not UTF-8 text (line 1)"},
      {"control byte in latin-1 properties", d.Write("ctl.prop", "user=J\xFC\x01"),
       "ctl.prop: not a text file (byte 0x01 in line 1)"},
      {"overlong utf-8", d.Write("over.env", "A=\xC0\xAF"), "not UTF-8 text"},
      {"syntax error carries path", d.Write("bad.yaml", "a: [1"), "bad.yaml: line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LoadConfigFile(c.file);
      // Reached when loading returns normally; it records a failure without throwing, so the
      // handler below does not run.
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // Proves that the message carries the full path, also for the overlong case, whose expected
      // text names no file.
      EXPECT_THAT(e.what(), HasSubstr(d.path().string()));
    }
  }
  EXPECT_TRUE(LoadConfigFile(d.Write("limit.yaml", atLimit)).empty());  // comments up to the bound
  if (::geteuid() != 0) {                                               // root reads any file
    fs::path locked = d.Write("locked.yaml", "a: 1");
    // Dir can still delete the file, because that takes rights on the directory and not on the
    // file.
    fs::permissions(locked, fs::perms::none);
    EXPECT_THROW(LoadConfigFile(locked), FileError);
  }
}

}  // namespace
}  // namespace shell
