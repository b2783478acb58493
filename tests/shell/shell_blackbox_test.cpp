// The program shell seen from outside: banner, flags, configuration file, dispatch, `config`,
// and every exit status, through small programs built on it, in temporary directories.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/vektest.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vektest::RunResult;
using vektest::TempDir;
using namespace std::chrono_literals;

// Matches the name and compile date that shelltool.cpp sets, plus the empty line that ends the
// banner. Comparing the whole output with it therefore proves that nothing else reached standard
// output. The shellroot build prints its own name, so its runs cannot be compared with this
// string.
const std::string banner = "shelltool, V1.0 (05.07.2020)\n\n";

// Starts one of the two builds of shelltool.cpp as a separate process, with a limit of 30 seconds.
// The working directory matters as much as the arguments: the default cfgpath is ".", so a file
// that a test puts into cwd is the configuration the program finds, and `config` writes there too.
RunResult run(const fs::path& cwd, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {},
              const char* program = SHELLTOOL) {
  // The program itself becomes the first argument, as argv expects. The vector is taken by value,
  // so the case tables that pass their args here stay unchanged for the trace text.
  args.insert(args.begin(), program);
  vektest::ProcessOptions opts;
  opts.cwd = cwd;
  opts.env = std::move(env);
  return vektest::Run(std::move(args), 30s, opts);
}

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened gives
// an empty string instead of an exception, and the comparison at the caller then fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// SHELLTOOL has no root action, so an empty command line falls back to the help page. That counts
// as success (status 0), unlike an explicit --help, which ends with 2.
TEST(Shell, BannerComesFirstAndNoCommandPrintsHelp) {
  TempDir d;
  auto r = run(d.path(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith(banner + "Shell test program\n"));
  EXPECT_THAT(r.out, HasSubstr("  show     prints the settings\n"));
  // shelltool.cpp registers only show, fail and throw; the `config` entry in the list comes from
  // the shell itself.
  EXPECT_THAT(r.out, HasSubstr("writes the config file: 'shelltool.yaml' with all available flags "
                               "in the current directory"));
  EXPECT_THAT(r.out, HasSubstr("--tport number"));
  EXPECT_EQ(r.err, "");
}

TEST(Shell, HelpShowsTheFlagsAndEndsWithStatus2WithoutReadingTheFile) {
  TempDir d;
  // A broken file that would stop the program if it were read. That failure also ends with status
  // 2, so the status alone cannot tell the two apart; the check for "Fatal error" below does.
  d.Write("shelltool.json", "{ broken");
  struct C {
    std::vector<std::string> args;
    std::string page;
  };
  // The flag counts wherever it stands: alone, after another flag, and on either side of a
  // command. With a command named, the page is that command's and not the program's.
  const C cases[] = {
      {{"--help"}, "Shell test program\n"},
      {{"-h"}, "Shell test program\n"},
      {{"--tport", "1", "--help"}, "Shell test program\n"},
      {{"show", "--help"}, "prints the settings\n\nUsage:\n  shelltool show"},
      {{"--help", "show"}, "prints the settings\n\nUsage:\n  shelltool show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = run(d.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.out, StartsWith(banner + c.page));
    EXPECT_THAT(r.out, HasSubstr("--topic text"));
    EXPECT_THAT(r.out, HasSubstr("The mqtt topic prefix. (default \"kivo\")"));
    EXPECT_THAT(r.out, HasSubstr("Port of vek Server (default 3000)"));
    EXPECT_THAT(r.out, HasSubstr("verbose outputs (default false)"));
    EXPECT_THAT(r.out, HasSubstr("-h, --help"));
    EXPECT_THAT(r.out, HasSubstr("help requested\n"));
    // `show` prints "topic=" when it runs, so its absence means that only the help page was
    // produced.
    EXPECT_THAT(r.out, Not(HasSubstr("topic=")));
    EXPECT_THAT(r.err, Not(HasSubstr("Fatal error")));
  }
}

// `help` as a command is a normal action and succeeds, while the --help flag ends with 2. Asking
// for help on an unknown command is an error with status 1.
TEST(Shell, HelpCommandEndsWithStatus0) {
  TempDir d;
  auto r = run(d.path(), {"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Commands:"));
  r = run(d.path(), {"help", "show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("shelltool show [flags]"));
  r = run(d.path(), {"help", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("unknown command \"nope\" for shelltool\n"));
}

TEST(Shell, FlagErrorsEndWithStatus2BeforeAnyCommand) {
  TempDir d;
  struct C {
    std::vector<std::string> args;
    std::string message;
  };
  // Pins the exact wording. An unknown flag is quoted as typed, with its "=1" if it has one. One
  // dash is not enough for a long name, so -verbose is unknown, and an empty value after "=" is a
  // bad number or boolean, not a missing value. The two boolean messages are matched without a
  // line end, so more text may follow on that line.
  const C cases[] = {
      {{"--bogus", "show"}, "Error: unknown flag: --bogus\n"},
      {{"show", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"show", "--bogus=1", "x"}, "Error: unknown flag: --bogus=1\n"},
      {{"-t", "3", "show"}, "Error: unknown flag: -t\n"},
      {{"-verbose", "show"}, "Error: unknown flag: -verbose\n"},
      {{"show", "--tport", "abc"},
       "Error: invalid value \"abc\" for flag --tport: not a whole number\n"},
      {{"show", "--tport=1.5"},
       "Error: invalid value \"1.5\" for flag --tport: not a whole number\n"},
      {{"show", "--tport="}, "Error: invalid value \"\" for flag --tport: not a whole number\n"},
      {{"show", "--tport"}, "Error: flag needs a value: --tport\n"},
      {{"show", "--verbose=maybe"},
       "Error: invalid value \"maybe\" for flag --verbose: not a boolean"},
      {{"show", "--verbose="}, "Error: invalid value \"\" for flag --verbose: not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = run(d.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner);  // nothing ran
    // Only the start is compared because the list of flags follows the message on the same stream.
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_THAT(r.err, HasSubstr("Port of vek Server (default 3000)"));  // the flag list
  }
}

TEST(Shell, FlagsStandBeforeOrAfterTheCommand) {
  TempDir d;
  struct C {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // A text or number flag takes the next argument whatever it looks like, so "--passwd --secret"
  // stores "--secret" and "--tport -5" stores -5. A boolean flag does not: in "--verbose
  // --timestamp=true" both end up true, and a value for it is given with "=". The last case looks
  // a flag up by a key in other letter case.
  const C cases[] = {
      {{"--tport", "1", "show"}, {"tport=1\n"}},
      {{"show", "--tport=2"}, {"tport=2\n"}},
      {{"--tport=1", "show", "--tport", "2"}, {"tport=2\n"}},  // the last one given wins
      {{"show", "--topic", "t", "--verbose", "--timestamp=true"},
       {"topic=t\n", "verbose=true\n", "timestamp=true\n"}},
      {{"show", "--verbose=false"}, {"verbose=false\n"}},
      {{"show", "--user="}, {"user=\n"}},
      {{"show", "--user", ""}, {"user=\n"}},
      {{"show", "--passwd", "--secret"}, {"passwd=--secret\n"}},
      {{"show", "--tport", "-5"}, {"tport=-5\n"}},
      {{"show", "TPort", "--tport", "7"}, {"arg TPort: text=7 int=7 bool=false\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = run(d.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& l : c.lines) EXPECT_THAT(r.out, HasSubstr(l));
  }
}

TEST(Shell, CommandsTakeAndIgnoreFurtherArguments) {
  TempDir d;
  // Flags are taken out from between the arguments, so x and y arrive next to each other. After
  // "--" the parsing of flags stops; without it, --z would be an unknown flag and end the run with
  // 2. The key x is not set anywhere and reads as empty text, 0 and false.
  auto r = run(d.path(), {"show", "x", "--tport", "9", "y", "--", "--z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("arg x: text= int=0 bool=false\narg y: "));
  EXPECT_THAT(r.out, HasSubstr("arg --z: "));
  EXPECT_THAT(r.out, HasSubstr("tport=9\n"));
}

TEST(Shell, DispatcherErrorsEndWithStatus1) {
  TempDir d;
  auto r = run(d.path(), {"nope", "--tport", "1"});
  EXPECT_EQ(r.status, 1);
  // The message goes to both streams: alone after the banner on standard output, and with the hint
  // about `help` on standard error.
  EXPECT_EQ(r.out, banner + "unknown command \"nope\" for shelltool\n");
  EXPECT_THAT(r.err,
              HasSubstr("Error: unknown command \"nope\" for shelltool\nRun 'shelltool help'"));
  // A root action does not catch unknown words. It stands for "no command", not for "any other
  // command".
  r = run(d.path(), {"nope"}, {}, SHELLROOT);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("unknown command \"nope\" for shellroot\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("root ran")));
  // `fail` returns 1 and `throw` raises an exception. Both end with status 1, and for the
  // exception its text is printed on standard output after the banner.
  r = run(d.path(), {"fail"});
  EXPECT_EQ(r.status, 1);
  r = run(d.path(), {"throw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner + "boom\n");
}

TEST(Shell, RootActionRunsWithoutACommand) {
  TempDir d;
  // Flags alone do not count as a command, so the root action still runs, and it sees the value
  // from the command line.
  auto r = run(d.path(), {"--tport", "4"}, {}, SHELLROOT);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("shellroot, V1.0 (05.07.2020)\n\nroot ran\n"));
  EXPECT_THAT(r.out, HasSubstr("tport=4\n"));
  r = run(d.path(), {"--help"}, {}, SHELLROOT);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("Runs its root action when no command is named."));
  EXPECT_THAT(r.out, HasSubstr("shellroot [flags]\n"));
}

TEST(Shell, PrecedenceCommandLineThenFileThenDefault) {
  TempDir d;
  // The file sets tport and topic but not mport, so one run shows values from the file next to a
  // default. The nested port is reached as "extra.port", with letter case ignored.
  d.Write("shelltool.yaml", "tport: 3001\ntopic: file\nTimeStamp: true\nextra:\n  port: 81\n");
  auto r = run(d.path(), {"show", "extra.port", "EXTRA.PORT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("topic=file\nmport=1883\ntport=3001\n"));
  EXPECT_THAT(r.out, HasSubstr("timestamp=true\n"));  // a key differing in case is the flag
  EXPECT_THAT(
      r.out,
      HasSubstr("arg extra.port: text=81 int=81 bool=false\narg EXTRA.PORT: text=81 int=81"));
  // An explicit false on the command line must beat the true in the file. This would fail if a
  // flag were only considered when it differs from its default.
  r = run(d.path(), {"show", "--tport", "3002", "--timestamp=false"});
  EXPECT_THAT(r.out, HasSubstr("topic=file\nmport=1883\ntport=3002\n"));
  EXPECT_THAT(r.out, HasSubstr("timestamp=false\n"));
}

TEST(Shell, EveryFormatIsRead) {
  struct C {
    std::string ext;
    std::string text;
  };
  // The same four settings in each format, with the variations a format allows: a flow mapping in
  // yml, three separators in props, an `export` prefix and single quotes in env. Sections and
  // dotted names both end up as the key "s.k", and the upper-case names of the env formats still
  // reach the lower-case flags.
  const C cases[] = {
      {"json", R"({"tport": 3001, "topic": "a b", "verbose": true, "s": {"k": "v"}})"},
      {"toml", "tport = 3001\ntopic = \"a b\"\nverbose = true\n[s]\nk = \"v\"\n"},
      {"yaml", "tport: 3001\ntopic: a b\nverbose: true\ns:\n  k: v\n"},
      {"yml", "tport: 3001\ntopic: a b\nverbose: true\ns: {k: v}\n"},
      {"properties", "tport=3001\ntopic=a b\nverbose=true\ns.k=v\n"},
      {"props", "tport 3001\ntopic:a b\nverbose=true\ns.k=v\n"},
      {"prop", "tport=3001\ntopic=a b\nverbose=true\ns.k=v\n"},
      {"hcl", "tport = 3001\ntopic = \"a b\"\nverbose = true\ns {\n  k = \"v\"\n}\n"},
      {"dotenv", "TPORT=3001\nTOPIC=\"a b\"\nVERBOSE=true\nS.K=v\n"},
      {"env", "export TPORT=3001\nTOPIC='a b'\nVERBOSE=true\nS.K=v\n"},
      {"ini", "tport = 3001\ntopic = a b\nverbose = true\n[s]\nk = v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    // A new directory for each format, so that no file from an earlier round can be picked
    // instead. SHELLROOT is used because it is the build with iniFile switched on.
    TempDir d;
    d.Write("shellroot." + c.ext, c.text);
    auto r = run(d.path(), {"show", "s.k"}, {}, SHELLROOT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("verbose=true\n"));
    EXPECT_THAT(r.out, HasSubstr("topic=a b\n"));
    EXPECT_THAT(r.out, HasSubstr("tport=3001\n"));
    EXPECT_THAT(r.out, HasSubstr("arg s.k: text=v "));
  }
}

TEST(Shell, FileSearch) {
  TempDir d;
  // Each file holds a different topic, apart from the two ini files, so the printed topic tells
  // which file was read. "kivo" is the default and means that none was.
  d.Write("shellroot.json", R"({"topic": "json"})");
  d.Write("shellroot.yaml", "topic: yaml\n");
  d.Write("shellroot.ini", "topic = ini\n");
  d.Write("shelltool.ini", "topic = ini\n");
  fs::create_directories(d.path() / "conf" / "sub");
  d.Write("conf/sub/shelltool.toml", "topic = \"sub\"\n");
  d.Write("conf/shelltool.env", "TOPIC=home\n");
  struct C {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* program;
    std::string line;
  };
  // For SHELLTOOL the working directory holds only an ini file, which that build does not read, so
  // it falls back to the default. A cfgpath with an unset variable ends in the default too,
  // without an error. An empty cfgpath turns the search off: shellroot.json lies in the working
  // directory, yet the topic stays "kivo".
  const C cases[] = {
      {"json before yaml", {"show"}, {}, SHELLROOT, "topic=json\n"},
      {"no ini for this program", {"show"}, {}, SHELLTOOL, "topic=kivo\n"},
      {"relative", {"show", "--cfgpath", "conf/sub"}, {}, SHELLTOOL, "topic=sub\n"},
      {"cleaned", {"show", "--cfgpath=./conf/../conf/sub/"}, {}, SHELLTOOL, "topic=sub\n"},
      {"absolute",
       {"show", "--cfgpath", (d.path() / "conf").string()},
       {},
       SHELLTOOL,
       "topic=home\n"},
      {"home",
       {"show", "--cfgpath", "$HOME/sub"},
       {{"HOME", (d.path() / "conf").string()}},
       SHELLTOOL,
       "topic=sub\n"},
      {"variable alone",
       {"show", "--cfgpath", "$VEKCONF"},
       {{"VEKCONF", (d.path() / "conf").string()}},
       SHELLTOOL,
       "topic=home\n"},
      {"unset variable",
       {"show", "--cfgpath", "$VEK_SURELY_UNSET/sub"},
       {},
       SHELLTOOL,
       "topic=kivo\n"},
      {"empty cfgpath", {"show", "--cfgpath="}, {}, SHELLROOT, "topic=kivo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(d.path(), c.args, c.env, c.program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_THAT(r.out, Not(HasSubstr("No config file!")));
  }
}

TEST(Shell, NoConfigFileIsReportedOnlyWithVerboseOnTheCommandLine) {
  TempDir d;
  auto r = run(d.path(), {"show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("No config file!"), std::string::npos);
  r = run(d.path(), {"show", "--verbose"});
  EXPECT_EQ(r.status, 0);
  // The report comes before the command's own output, since "verbose" is the first key that `show`
  // prints.
  EXPECT_THAT(r.out, StartsWith(banner + "No config file!\nverbose=true\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("No config file!\n"
                                   "No config file!")));
  // A search turned off by an empty cfgpath is reported in the same way as one that found nothing.
  r = run(d.path(), {"show", "--verbose", "--cfgpath="});
  EXPECT_THAT(r.out, HasSubstr("No config file!\n"));
}

// Keeps two things apart: the setting "verbose", which the file can change, and the switch
// vek::Verbose, which only the command line turns on, and only in a program with
// verboseFromCommandLine set. SHELLTOOL sets it and SHELLROOT does not.
TEST(Shell, VerboseSwitchFollowsTheCommandLineWhereTheProgramAsks) {
  TempDir d;
  auto r = run(d.path(), {"show", "--verbose"});
  EXPECT_THAT(r.out, HasSubstr("Verbose=1\n"));
  d.Write("shelltool.yaml", "verbose: true\n");
  d.Write("shellroot.yaml", "verbose: true\n");
  r = run(d.path(), {"show"});
  EXPECT_THAT(r.out, HasSubstr("verbose=true\n"));  // the setting, but not the switch
  EXPECT_THAT(r.out, HasSubstr("Verbose=0\n"));
  r = run(d.path(), {"show", "--verbose"}, {}, SHELLROOT);  // this program switches it later itself
  EXPECT_THAT(r.out, HasSubstr("Verbose=0\n"));
}

TEST(Shell, BadConfigFileIsFatalWithStatus2) {
  struct C {
    std::string_view name;
    std::string file;
    std::string content;  // empty with isDir: a directory
    bool isDir = false;
    std::string message;
  };
  // The binary content is split after "\x7F" because the E that follows is a hex digit and would
  // otherwise join the escape. Its length of 6 is given explicitly (1 + 3 + 2), as the string
  // would else end at the first zero byte. The too large file has 1048577 bytes, one over the
  // limit. A key written as TPort is reported under the flag's own name, "tport".
  const C cases[] = {
      {"syntax", "shelltool.yaml", "tport: [1\n", false, "shelltool.yaml: line"},
      {"directory", "shelltool.json", "", true, "shelltool.json: is a directory"},
      {"binary", "shelltool.toml",
       std::string("\x7F"
                   "ELF\0\0",
                   6),
       false, "not a text file"},
      {"too large", "shelltool.env", std::string((1 << 20) + 1, '#'), false,
       "larger than 1048576 bytes"},
      {"wrong kind", "shelltool.yaml", "tport: abc\n", false,
       "key \"tport\" must be a whole number, not \"abc\""},
      {"wrong kind, other case", "shelltool.properties", "TPort=abc\n", false,
       "key \"tport\" must be a whole number"},
      {"wrong boolean", "shelltool.hcl", "verbose = \"maybe\"\n", false,
       "key \"verbose\" must be a boolean"},
      {"key below a flag", "shelltool.yaml", "verbose:\n  x: 1\n", false,
       "\"verbose\" is a setting, not a section"},
      {"section for a flag", "shelltool.json", R"({"tport": {"a": 1}})", false,
       "\"tport\" is a setting, not a section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.isDir)
      fs::create_directory(d.path() / c.file);
    else
      d.Write(c.file, c.content);
    // With --verbose, a file that was not found would add "No config file!" to the output. That is
    // why comparing with the bare banner can also show that the file was found.
    auto r = run(d.path(), {"show", "--verbose"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banner);  // no command ran, and the file was found
    // The message must name the full path, although cfgpath is only "." here.
    std::string full = (d.path() / c.file).string();
    EXPECT_THAT(r.err, HasSubstr("Fatal error config file: " + full));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // One process-log line: date and time first.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fatal error config file: )")))
        << r.err;
    // Exactly one line end: unlike a flag error, a bad file does not bring the list of flags with
    // it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

TEST(Shell, EmptyConfigFileHoldsNoSettings) {
  for (std::string ext : {"json", "yaml", "properties", "env"}) {
    SCOPED_TRACE(ext);
    TempDir d;
    // Zero bytes, which strict JSON would reject. The file still counts as found, so the defaults
    // apply and --verbose reports nothing missing.
    d.Write("shelltool." + ext, "");
    auto r = run(d.path(), {"show", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("tport=3000\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("No config file!")));
  }
}

// Returns the permission bits with setuid, setgid and sticky, but without the file type. If stat
// fails, the test is marked as failed and the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Shell, ConfigWritesEverySettingAsYaml) {
  TempDir d;
  fs::create_directory(d.path() / "conf");
  // Chosen to exercise the writer: a key with capitals, a nested section, a list, a text with line
  // breaks, the number 1884 given as text, and the text "yes", which YAML readers may take for a
  // boolean.
  d.Write(
      "conf/shelltool.json",
      R"({"topic": "from file", "Extra": {"Name": "x", "port": 81}, "passwd": "yes", "mport": "1884", "note": "a\nb\n", "list": [1, "two"]})");
  auto r = run(d.path(), {"config", "--tport", "3001", "--cfgpath", "conf"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner + "Configfile: shelltool.yaml written!\n");
  fs::path out = d.path() / "shelltool.yaml";
  // Keys come out in lower case and sorted at each level, defaults included. The flag's kind
  // decides the form: mport is a number and loses its quotes, while passwd is text and keeps them
  // around "yes".
  EXPECT_EQ(slurp(out),
            "cfgpath: conf\n"
            "extra:\n"
            "  name: x\n"
            "  port: 81\n"
            "list:\n"
            "  - 1\n"
            "  - two\n"
            "mport: 1884\n"
            "note: |\n"
            "  a\n"
            "  b\n"
            "passwd: \"yes\"\n"
            "timestamp: false\n"
            "topic: from file\n"
            "tport: 3001\n"
            "user: \"\"\n"
            "verbose: false\n");
  // The file holds the password in plain text, so only its owner may read it.
  EXPECT_EQ(modeOf(out), 0600u);
  EXPECT_FALSE(fs::exists(d.path() / "conf" /
                          "shelltool.yaml"));  // the current directory, whatever cfgpath says

  // The written file reads back to the same settings.
  auto back = run(d.path(), {"show", "extra.port", "note"});
  EXPECT_THAT(
      back.out,
      HasSubstr("topic=from file\nmport=1884\ntport=3001\nuser=\npasswd=yes\ncfgpath=conf\n"));
  EXPECT_THAT(back.out, HasSubstr("arg extra.port: text=81"));
}

TEST(Shell, ConfigReplacesAnExistingFileAndItsRights) {
  TempDir d;
  // A YAML file with nothing but a comment: it loads without settings, so `config` writes the
  // defaults. The mode 0644 differs from the expected 0600, which shows that the old rights are
  // not carried over.
  fs::path out = d.Write("shelltool.yaml", std::string(5000, '#') + "\n");
  fs::permissions(out, fs::perms(0644));
  auto r = run(d.path(), {"config"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string first = slurp(out);
  EXPECT_THAT(first,
              StartsWith("cfgpath: .\nmport: 1883\npasswd: \"\"\ntimestamp: false\ntopic: kivo\n"));
  EXPECT_EQ(modeOf(out), 0600u);
  // Reads the file from the first run and replaces it again, now with a user from the command
  // line.
  r = run(d.path(), {"config", "--user", "bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(slurp(out), HasSubstr("user: bob\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);  // no temporary file left
}

TEST(Shell, ConfigFailureEndsWithStatus1AndLeavesNothing) {
  TempDir d;
  fs::create_directory(d.path() / "shelltool.yaml");  // the name is taken by a directory
  // With the default cfgpath the directory would be found as a bad configuration file and end the
  // run with 2 before `config` starts. The empty cfgpath skips the search, so the expected 1 comes
  // from the failed write.
  auto r =
      run(d.path(), {"config", "--cfgpath="});  // (which would be a bad configuration file too)
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("shelltool.yaml"));
  EXPECT_THAT(r.out, Not(HasSubstr("written!")));
  // Only the directory made above remains, so the failed attempt left no partial or temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);

  // A directory that cannot be written: root writes anywhere but /proc.
  fs::path locked = d.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms(0555));
  fs::path cwd = ::geteuid() == 0 ? fs::path("/proc") : locked;
  r = run(cwd, {"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("cannot create shelltool.yaml: "));
  EXPECT_THAT(r.out, Not(HasSubstr("written!")));
  EXPECT_FALSE(fs::exists(cwd / "shelltool.yaml"));
  EXPECT_TRUE(fs::is_empty(locked));
  fs::permissions(locked, fs::perms(0755));
}

}  // namespace
