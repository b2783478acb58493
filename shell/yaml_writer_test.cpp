// Tests of the YAML writer: quoting, nesting, texts that read back as themselves.
#include "shell/yaml_writer.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "shell/readers.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Checks the YAML writer and the file replacement against exact output, a table of texts, a round
// trip and real files. The writer tests build trees with map and compare either the written YAML
// or what ReadYaml and yaml-cpp make of it. The file tests work in a TempDir of their own, read
// content back through slurp, and use idOf to tell whether a file was rewritten in place or
// replaced by a new one. The case of a directory closed to new entries runs through
// asUnprivileged, because root is not held back by directory rights.
Value map(std::vector<std::pair<std::string, Value>> entries) {
  Value m = Value::Map();
  m.map = std::move(entries);
  return m;
}

TEST(YamlWriter, Layout) {
  Value sub = map({{"host", Value::Text("example.org")}, {"port", Value::Int(1883)}});
  Value list = Value::List();
  // A map inside a list is laid out as a bare dash with its entries on the following lines, two
  // spaces further in.
  list.list = {Value::Text("a"), Value::Int(2),
               map({{"k", Value::Text("v")}, {"n", Value::Null()}})};
  // Empty containers must come out as [] and {}, since a bare "key:" would read as null. The texts
  // "" and "1.0" need quotes to stay texts, while "." does not.
  Value doc = map({{"cfgpath", Value::Text(".")},
                   {"empty", Value::List()},
                   {"list", list},
                   {"none", Value::Map()},
                   {"note", Value::Text("line1\nline2\n")},
                   {"ratio", Value::Float(0.5)},
                   {"server", sub},
                   {"tport", Value::Int(3001)},
                   {"turl", Value::Text("localhost")},
                   {"user", Value::Text("")},
                   {"verbose", Value::Bool(false)},
                   {"version", Value::Text("1.0")}});
  EXPECT_EQ(WriteYaml(doc),
            "cfgpath: .\n"
            "empty: []\n"
            "list:\n"
            "  - a\n"
            "  - 2\n"
            "  -\n"
            "    k: v\n"
            "    \"n\": null\n"  // a key that reads as a boolean is quoted too
            "none: {}\n"
            "note: |\n"
            "  line1\n"
            "  line2\n"
            "ratio: 0.5\n"
            "server:\n"
            "  host: example.org\n"
            "  port: 1883\n"
            "tport: 3001\n"
            "turl: localhost\n"
            "user: \"\"\n"
            "verbose: false\n"
            "version: \"1.0\"\n");
  // An empty root never reaches node; WriteYaml answers it directly.
  EXPECT_EQ(WriteYaml(Value::Map()), "{}\n");
}

TEST(YamlWriter, MultiLineTextKeepsItsLineEnds) {
  struct C {
    std::string_view text;
    std::string_view yaml;
  };
  // The mark after the bar tells how many line ends close the text: "|-" none, "|" one, "|+" more.
  // For "a\nb\n\n" literal counts two, writes a and b with a line end each, then adds the one
  // blank line still owed.
  const C cases[] = {
      {"a\nb", "k: |-\n  a\n  b\n"},
      {"a\nb\n", "k: |\n  a\n  b\n"},
      {"a\nb\n\n", "k: |+\n  a\n  b\n\n"},
      {"a\n\nb", "k: |-\n  a\n\n  b\n"},
      {"a\n  b", "k: |-\n  a\n    b\n"},
      {" a\nb", "k: \" a\\nb\"\n"},  // a first line that starts blank: quoted
      {"\na", "k: \"\\na\"\n"},
      {"a\r\nb", "k: \"a\\r\\nb\"\n"},  // carriage returns survive only quoted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteYaml(map({{"k", Value::Text(std::string(c.text))}})), c.yaml) << c.text;
  }
  // The indent grows by two per level, so the block under s and k stands at four spaces, not two.
  Value nested = map({{"s", map({{"k", Value::Text("a\nb\n")}})}});
  EXPECT_EQ(WriteYaml(nested), "s:\n  k: |\n    a\n    b\n");
}

TEST(YamlWriter, QuotesTextThatWouldReadAsSomethingElse) {
  struct C {
    std::string_view text;
    bool quoted;
  };
  // Several pairs differ by one blank: "a:b" and "a#b" stay plain, "a: b" and "a #b" do not. "5
  // apples" starts like a number, but its space rules that out; "2001-12-14 21:59:43.10 -5" has
  // spaces too, yet four digits and a dash mark it as a date. "-x" is quoted merely because its
  // first character is an indicator.
  const C cases[] = {
      {"", true},
      {"localhost", false},
      {".", false},
      {"./www", false},
      {"/dev/ttys0", false},
      {"kivo", false},
      {"bob smith", false},
      {"a:b", false},
      {"a#b", false},
      {"it's", false},
      {"x-y_z", false},
      {"caf\xC3\xA9", false},
      {"5 apples", false},
      {"~/x", false},
      {"a,b", false},
      {"a [b] {c}", false},
      {"true", true},
      {"False", true},
      {"YES", true},
      {"no", true},
      {"on", true},
      {"Off", true},
      {"y", true},
      {"N", true},
      {"null", true},
      {"Null", true},
      {"~", true},
      {"3000", true},
      {"-1", true},
      {"+1", true},
      {"1.5", true},
      {".5", true},
      {"1e5", true},
      {"0x1F", true},
      {"0o17", true},
      {"0b101", true},
      {"1_000", true},
      {"1:30", true},
      {".inf", true},
      {"-.INF", true},
      {".NaN", true},
      {"2020-07-05", true},
      {"2001-12-14 21:59:43.10 -5", true},
      {"- x", true},
      {"-x", true},
      {"? x", true},
      {": x", true},
      {"#x", true},
      {"&a", true},
      {"*a", true},
      {"!tag", true},
      {"|x", true},
      {">x", true},
      {"'x'", true},
      {"\"x\"", true},
      {"%x", true},
      {"@x", true},
      {"`x", true},
      {"[x]", true},
      {"{x}", true},
      {",x", true},
      {"a: b", true},
      {"a #b", true},
      {"a:", true},
      {" x", true},
      {"x ", true},
      {"tab\tx", true},
      {"bell\a", true},
      {"nel\xC2\x85", true},
      {"=", true},
      {"<<", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsQuotes(c.text), c.quoted) << c.text;
}

// Whatever the writer writes reads back as the same value, by our reader and by yaml-cpp alone.
TEST(YamlWriter, RoundTripOfAwkwardValues) {
  // The byte order mark is a literal apart from "bom" because b is a hex digit and would be drawn
  // into the \xBF escape.
  const std::vector<std::string> texts = {
      "",
      " ",
      "  lead",
      "trail  ",
      "localhost",
      ".",
      "true",
      "TRUE",
      "yes",
      "No",
      "on",
      "off",
      "y",
      "n",
      "null",
      "~",
      "3000",
      "-3000",
      "0123",
      "1.0",
      "1e3",
      "0x10",
      "0o7",
      "1_000",
      "12:30:00",
      ".inf",
      "-.inf",
      ".nan",
      "2020-07-05",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10 -5",
      "- item",
      "-",
      "--- doc",
      "...",
      "? key",
      "key: value",
      "a: b: c",
      "x #not comment",
      "#comment",
      "'single'",
      "\"double\"",
      "back\\slash",
      "q\"uote",
      "[flow]",
      "{flow}",
      "a, b",
      "&anchor",
      "*alias",
      "!tag",
      "%dir",
      "@at",
      "`tick",
      "|pipe",
      ">fold",
      "=",
      "<<",
      "tab\there",
      "cr\rhere",
      "nul\0x",
      "bell\a",
      "del\x7F",
      "esc\x1B[0m",
      "caf\xC3\xA9",
      "\xF0\x9F\x98\x80 emoji",
      "nel\xC2\x85x",
      "ls\xE2\x80\xA8x",
      "ps\xE2\x80\xA9x",
      "\xEF\xBB\xBF"
      "bom",
      "line1\nline2",
      "line1\nline2\n",
      "line1\nline2\n\n\n",
      "\nleading newline",
      "\n",
      "\n\n",
      "a\n\nb",
      "a\n  indented\nb",
      "  indented first\nx",
      "trailing \nspaces ",
      "a\n   \nb",
      "a\n#not comment\nb",
      "a\n- not list\n",
      "a\n---\nb",
      "a\n...\nb",
      "mixed\r\nends",
      "tab\n\tline",
      "\"quoted\nlines\"",
      "very long " + std::string(300, 'x'),
      "p#ss=w:rd \"x\"",
  };
  std::vector<Value> values;
  for (const auto& t : texts) values.push_back(Value::Text(std::string(t.data(), t.size())));
  // A string made from a plain literal ends at the first NUL, so the table's entry is just "nul".
  // The explicit length of 5 keeps the NUL and the x.
  values.push_back(Value::Text(std::string("nul\0x", 5)));
  for (std::int64_t i :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{3000},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    values.push_back(Value::Int(i));
  }
  // 0.1 + 0.2 needs 17 digits to come back exactly, and 3.0 must keep its ".0" to stay a Float.
  // The NaN passes only because Value's own comparison takes two NaNs as equal.
  for (double f : {0.5, -0.0, 1e300, 1e-300, 3.0, 0.1 + 0.2, HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    values.push_back(Value::Float(f));
  }
  values.push_back(Value::Bool(true));
  values.push_back(Value::Bool(false));
  values.push_back(Value::Null());

  Value doc = Value::Map();
  // These entries come first and are named by index, k000, k001 and so on; the yaml-cpp check at
  // the end finds values[i] again by that name.
  for (size_t i = 0; i < values.size(); ++i)
    doc.map.emplace_back(fmt::format("k{:03}", i), values[i]);
  // The same values as list items, and a key that itself needs quotes.
  Value list = Value::List();
  list.list = values;
  doc.map.emplace_back("list", list);
  doc.map.emplace_back("key: with colon", Value::Text("x"));
  doc.map.emplace_back("123", Value::Text("numeric key"));
  // Keys beyond maxImplicitKey (1000) take the "? key" form with the colon on the next line. This
  // one is followed by a scalar, the next one by a nested map.
  doc.map.emplace_back(std::string(2000, 'k'), Value::Text(std::string(3000, 'v')));
  doc.map.emplace_back(std::string(1500, 's'), map({{"inner", Value::Int(1)}}));

  std::string written = WriteYaml(doc);
  Value back;
  try {
    back = ReadYaml(written);
  } catch (const FileError& e) {
    // FAIL leaves the test, so a half-read document is not compared; the message carries the whole
    // YAML that was refused.
    FAIL() << e.what() << "\n" << written;
  }
  // An ASSERT, because the loop below uses one index for both maps and would run past the end of a
  // shorter one.
  ASSERT_EQ(back.map.size(), doc.map.size()) << written;
  for (size_t i = 0; i < doc.map.size(); ++i) {
    EXPECT_EQ(back.map[i].first, doc.map[i].first);
    // Lists are compared item by item so that a failure names the item.
    if (doc.map[i].second.type == Value::Type::List) {
      ASSERT_EQ(back.map[i].second.list.size(), values.size());
      for (size_t k = 0; k < values.size(); ++k) {
        EXPECT_EQ(back.map[i].second.list[k], values[k]) << "list item " << k << "\n" << written;
      }
      continue;
    }
    // The type counts here: a Text "3000" that came back as Int 3000 would fail, though both print
    // alike.
    EXPECT_EQ(back.map[i].second, doc.map[i].second)
        << doc.map[i].first << " = [" << doc.map[i].second.text << "]\n"
        << written;
  }
  // yaml-cpp's own view of the texts: the same characters.
  YAML::Node raw = YAML::Load(written);
  for (size_t i = 0; i < values.size(); ++i) {
    // as<std::string>() yields a scalar's characters and not its kind, so only texts can be
    // compared this way.
    if (values[i].type != Value::Type::Text) continue;
    EXPECT_EQ(raw[fmt::format("k{:03}", i)].as<std::string>(), values[i].text) << i;
  }
}

// A fresh directory for one test, removed with its content when the object goes out of scope, also
// after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "shellw.XXXXXX").string();
    // mkdtemp writes the unique name over the X's, so it needs the writable buffer of t; path_
    // takes a copy before t is gone.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // A test may leave the directory without write permission, and then its entries could not be
    // removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }
  size_t Entries() const {
    // Counts hidden names too, so a leftover temporary file, whose name starts with a dot, shows
    // up. What lies inside subdirectories is not counted.
    return static_cast<size_t>(std::distance(fs::directory_iterator(path_), {}));
  }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty string, so it shows up as a difference in content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReplaceFile, CreatesAndReplacesOwnerOnly) {
  TempDir d;
  fs::path f = d.path() / "vekmqtt.yaml";
  ReplaceFile(f, "a: 1\n", 0600);
  EXPECT_EQ(slurp(f), "a: 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type from st_mode. The exact mode can be expected whatever the umask,
  // because ReplaceFile sets it with fchmod.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An existing, longer, world-readable file is replaced whole and loses the wider rights.
  std::ofstream(f) << std::string(1000, 'x');
  fs::permissions(f, fs::perms(0644));
  ReplaceFile(f, "b: 2\n", 0600);
  EXPECT_EQ(slurp(f), "b: 2\n");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(d.Entries(), 1u);  // no temporary file left
}

TEST(ReplaceFile, FailureLeavesNoFile) {
  TempDir d;
  // A directory is no regular file, so ReplaceFile writes its temporary file as usual and fails
  // only at the rename. The count of 1 below is this directory: the temporary file must be gone.
  fs::create_directory(d.path() / "taken.yaml");
  try {
    ReplaceFile(d.path() / "taken.yaml", "a: 1\n", 0600);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("taken.yaml"), std::string::npos) << e.what();
  }
  EXPECT_EQ(d.Entries(), 1u);
  // The missing parent gives ENOENT, which is not one of the errors that lead to writing in place,
  // so it is reported at once.
  EXPECT_THROW(ReplaceFile(d.path() / "missing" / "x.yaml", "", 0600), std::system_error);
  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(d.path(), fs::perms(0500));
    // With 0500 no temporary file can be made, and the fallback of writing in place fails as well,
    // since x.yaml does not exist and cannot be created.
    EXPECT_THROW(ReplaceFile(d.path() / "x.yaml", "a: 1\n", 0600), std::system_error);
  }
}

// The same dev and ino before and after mean that the file was rewritten in place; a new ino means
// that another file was renamed over it.
struct FileId {
  dev_t dev;
  ino_t ino;
  nlink_t links;
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Uses stat, so for a symbolic link it describes the file behind it.
FileId idOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino, st.st_nlink, st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST(ReplaceFile, WritesThroughSymbolicLinks) {
  TempDir d;
  fs::create_directory(d.path() / "real");
  fs::path target = d.path() / "real" / "conf.yaml";
  std::ofstream(target) << std::string(100, 'x');
  fs::permissions(target, fs::perms(0644));
  struct C {
    std::string_view name;
    fs::path link;       // what the caller names
    fs::path pointsTo;   // the link's own text
    fs::path finalFile;  // the file written
  };
  // A relative link counts from its own directory: real/up.yaml leads to real/../vekweb.yaml,
  // which leads on to real/conf.yaml. The last case names a file that does not exist yet.
  const C cases[] = {
      {"relative link", d.path() / "vekweb.yaml", "real/conf.yaml", target},
      {"absolute link", d.path() / "abs.yaml", target, target},
      {"chain of links", d.path() / "chain.yaml", "vekweb.yaml", target},
      {"link in another directory", d.path() / "real" / "up.yaml", "../vekweb.yaml", target},
      {"dangling link creates its target", d.path() / "new.yaml", "real/created.yaml",
       d.path() / "real" / "created.yaml"},
  };
  for (const auto& c : cases) fs::create_symlink(c.pointsTo, c.link);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number changes with each case, so content left in the shared target by an earlier case
    // cannot pass for the new one.
    std::string content = fmt::format("a: {}\n", ++n);
    ReplaceFile(c.link, content, 0600);
    // Renaming onto the link's own name would have turned it into a plain file.
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), c.pointsTo);
    EXPECT_EQ(slurp(c.finalFile), content);
    EXPECT_EQ(idOf(c.finalFile).mode, 0600u);
  }
  // Nothing left behind but the links and the files.
  EXPECT_EQ(d.Entries(), 5u);
  // real holds conf.yaml, up.yaml and created.yaml; the five entries above are real itself and the
  // other four links.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(d.path() / "real"), {})), 3u);

  // Two links that name each other have no end; finalTarget gives up after 40 hops with ELOOP, the
  // code expected below.
  fs::create_symlink("loop2.yaml", d.path() / "loop1.yaml");
  fs::create_symlink("loop1.yaml", d.path() / "loop2.yaml");
  try {
    ReplaceFile(d.path() / "loop1.yaml", "a: 1\n", 0600);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_NE(std::string(e.what()).find("loop1.yaml"), std::string::npos) << e.what();
  }
}

TEST(ReplaceFile, KeepsHardLinks) {
  TempDir d;
  fs::path f = d.path() / "vekmqtt.yaml", other = d.path() / "backup.yaml";
  std::ofstream(f) << std::string(1000, 'x');
  fs::permissions(f, fs::perms(0644));
  // The second name raises the link count to 2, on which ReplaceFile writes into the inode. A
  // rename would leave backup.yaml with the old content.
  fs::create_hard_link(f, other);
  const FileId before = idOf(f);
  ReplaceFile(f, "a: 1\n", 0600);
  EXPECT_EQ(slurp(f), "a: 1\n");  // shorter than the old content: truncated
  EXPECT_EQ(slurp(other), "a: 1\n");
  // Asked through the other name, so an equal inode shows that the two names still share one file.
  const FileId after = idOf(other);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.links, 2u);
  EXPECT_EQ(after.mode, 0600u);
  EXPECT_EQ(d.Entries(), 2u);
}

// Root passes every directory's rights, so the case runs as an unprivileged user in a child.
constexpr uid_t nobody = 65534;

// Runs f as the user nobody when this process is root (as itself otherwise); true when f ran
// without an exception.
bool asUnprivileged(const std::function<void()>& f) {
  if (::geteuid() != 0) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return false;
    }
  }
  // Giving up root cannot be undone, so it happens in a child. Only the exit status comes back: f
  // must throw to report a failure, and changes it makes to captured variables are lost.
  pid_t pid = ::fork();
  if (pid == 0) {
    // 0 means that f returned, 1 that it threw, 2 that the change of user failed and f never ran.
    int status = 0;
    // The order matters: the groups must change while the process is still root, because after
    // setuid it no longer has the right.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      status = 2;
    } else {
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
      }
    }
    ::_exit(status);
  }
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "cannot become user " << nobody;
  // A child ended by a signal has not exited normally and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ReplaceFile, WritesInPlaceWhenTheDirectoryTakesNoNewEntry) {
  TempDir d;
  fs::path f = d.path() / "vekcoap.yaml";
  std::ofstream(f) << std::string(1000, 'x');
  fs::permissions(f, fs::perms(0600));
  const bool root = ::geteuid() == 0;
  if (root) {
    // The child must be able to write the file itself; only the directory is to stand in its way.
    ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0);
    fs::permissions(d.path(), fs::perms(0755));  // root's directory: nobody may not add to it
  } else {
    fs::permissions(d.path(), fs::perms(0500));
  }
  const FileId before = idOf(f);
  // mkostemp fails for want of write permission on the directory, and ReplaceFile falls back to
  // writing into the existing file; the unchanged inode below confirms it.
  EXPECT_TRUE(asUnprivileged([&] { ReplaceFile(f, "a: 1\n", 0600); }));
  EXPECT_EQ(slurp(f), "a: 1\n");
  const FileId after = idOf(f);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.mode, 0600u);
  EXPECT_EQ(d.Entries(), 1u);
  // A file that is not there cannot be created in such a directory.
  EXPECT_FALSE(asUnprivileged([&] {
    try {
      ReplaceFile(d.path() / "x.yaml", "a: 1\n", 0600);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::permission_denied);
      // Thrown on so that asUnprivileged returns false; swallowed here, the error would look like
      // success.
      throw;
    }
  }));
  EXPECT_EQ(d.Entries(), 1u);
}

TEST(ReplaceFile, KeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file owned by another user";
  TempDir d;
  fs::path f = d.path() / "vekweb.yaml";
  std::ofstream(f) << "old: 1\n";
  ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0);
  const FileId before = idOf(f);
  // The temporary file starts out as root's, so ReplaceFile hands it to the old owner and group
  // before the rename.
  ReplaceFile(f, "a: 1\n", 0600);
  EXPECT_EQ(slurp(f), "a: 1\n");
  const FileId after = idOf(f);
  // The old file still exists while the temporary one is made, so the two cannot share an inode
  // number.
  EXPECT_NE(after.ino, before.ino);  // replaced whole, atomically
  EXPECT_EQ(after.uid, nobody);
  EXPECT_EQ(after.gid, static_cast<gid_t>(nobody));
  EXPECT_EQ(after.mode, 0600u);
}

}  // namespace
}  // namespace shell
