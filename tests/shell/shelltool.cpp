// A program on the shell with a gateway-like flag table, for the black-box tests: `show` prints
// the settings as the store has them. Built twice: without a root action and with one.
#include <stdexcept>

#include "shell/shell.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"

namespace {

int show(const std::vector<std::string>& args) {
  for (const char* key :
       {"verbose", "timestamp", "topic", "mport", "tport", "user", "passwd", "cfgpath"}) {
    vek::Printf("{}={}\n", key, shell::GetString(key));
  }
  vek::Printf("Verbose={}\n", vek::Verbose.load() ? 1 : 0);
  // Each argument is a key to look up in all three kinds.
  for (const auto& a : args) {
    vek::Printf("arg {}: text={} int={} bool={}\n", a, shell::GetString(a), shell::GetInt(a),
                shell::GetBool(a));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  shell::Program p;
#ifdef SHELLTOOL_ROOT
  p.name = "shellroot";
  p.shortHelp = "Shell test program with a root action";
  p.longHelp = "Runs its root action when no command is named.";
  p.rootAction = [] {
    vek::Print("root ran\n");
    return show({});
  };
  p.iniFile = true;
  p.verboseFromCommandLine = false;
#else
  p.name = "shelltool";
  p.shortHelp = "Shell test program";
  p.iniFile = false;
  p.verboseFromCommandLine = true;
#endif
  p.compileDate = "05.07.2020";
  p.flags = {
      {"verbose", shell::Kind::Bool, "false", "verbose outputs"},
      {"timestamp", shell::Kind::Bool, "false", "puts timestamp in the topic"},
      {"topic", shell::Kind::Text, "kivo", "The mqtt topic prefix."},
      {"mport", shell::Kind::Int, "1883", "Port to use to connect to the MQTT broker"},
      {"tport", shell::Kind::Int, "3000", "Port of vek Server"},
      {"user", shell::Kind::Text, "", "User name"},
      {"passwd", shell::Kind::Text, "", "Password"},
      {"cfgpath", shell::Kind::Text, ".", "Path of configfile"},
  };
  p.commands = {
      {"show", "prints the settings", show},
      {"fail", "a command that fails", [](const std::vector<std::string>&) { return 1; }},
      {"throw", "a command that throws",
       [](const std::vector<std::string>&) -> int { throw std::runtime_error("boom"); }},
  };
  return shell::Run(p, argc, argv);
}
