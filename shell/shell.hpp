// The program shell: banner, process-wide flags, configuration store and file, subcommand
// dispatch and exit statuses, shared by the three gateway programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class Kind { Bool, Text, Int };

struct Flag {
  std::string name;  // long form only; also the configuration key
  Kind kind;
  std::string def;  // default as text: "false", "3000", "localhost"
  std::string help;
};

struct Command {
  std::string name;
  std::string help;
  // Runs the subcommand; further arguments are accepted and handed over. Returns the exit status.
  std::function<int(const std::vector<std::string>& args)> action;
};

struct Program {
  std::string name;         // vekweb, vekcoap, vekmqtt
  std::string compileDate;  // dd.mm.yyyy
  std::string shortHelp;
  std::string longHelp;     // may be empty
  std::vector<Flag> flags;  // the program's own; `verbose` and `cfgpath` are added by the shell
  std::vector<Command> commands;    // `config` and `help` are added by the shell
  std::function<int()> rootAction;  // runs when no subcommand is named (empty: print help, exit 0)
  // True: the bus library's Verbose switch follows `verbose` from the command line right after
  // parsing, before the file is read. False: the program switches it itself, later.
  bool verboseFromCommandLine = false;
  // Whether a NAME.ini file is looked for.
  bool iniFile = true;
};

// Runs the program: banner, parse, configuration file, dispatch. Returns the exit status.
int Run(const Program& program, int argc, char** argv);

// Settings, by key (case does not matter), with the precedence command line, file, default.
// Valid once Run has read the configuration, i.e. inside every action.
std::string GetString(std::string_view key);
std::int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);

}  // namespace shell
