// vekweb: bridges one vek bus link to web browsers (static site and WebSocket endpoints).
#include <boost/asio/io_context.hpp>

#include "shell/shell.hpp"
#include "vek/types.hpp"
#include "vekweb/links.hpp"
#include "vekweb/state.hpp"

namespace {
// An empty address is also this flag's default, so the metrics listener stays off until an address
// is given.
constexpr const char* metricsHelp =
    "Listen address of /metrics and /healthz, such as 127.0.0.1:9100 (empty: off)";
}  // namespace

// Fills in the program's name, flags and subcommands, then hands them to shell::Run, whose result
// becomes the exit status. Nothing here opens a link or runs the io_context.
int main(int argc, char** argv) {
  // One io_context for every task of the program, run by this thread alone.
  static boost::asio::io_context io(1);
  shell::Program p;
  p.name = "vekweb";
  p.compileDate = vekweb::compileDate;
  p.shortHelp = "VEK to Web Bridge";
  // Each entry gives name, kind, default and help text. Defaults are text whatever the kind: port
  // 80 is written "80" and a Bool starts as "false".
  p.flags = {
      {"verbose", shell::Kind::Bool, "false", "verbose outputs"},
      {"www", shell::Kind::Text, "./www", "Path of website"},
      {"hport", shell::Kind::Int, "80", "Port of http"},
      {"turl", shell::Kind::Text, "localhost", "Url from VEK Server"},
      {"tport", shell::Kind::Int, "3000", "Port of VEK Server"},
      {"dev", shell::Kind::Text, "/dev/ttys0", "Serial Device Name"},
      {"baud", shell::Kind::Int, "115200", "Baudrate"},
      {"bline", shell::Kind::Bool, "false", "Beacon Line Topics"},
      {"tls", shell::Kind::Bool, "false", "http with tls (https)"},
      {"cfgpath", shell::Kind::Text, ".", "Path of configfile"},
      {"keypath", shell::Kind::Text, ".", "Path of tls keys: cert.pem and key.pem"},
      {"token", shell::Kind::Text, "",
       "Access token: the site and the WebSocket endpoints need it (empty: open)"},
      {"tokenfile", shell::Kind::Text, "",
       "File of access tokens, one a line (ro:TOKEN: receive only)"},
      {"metrics", shell::Kind::Text, "", metricsHelp},
  };
  // The actions ignore the arguments passed to them. They capture nothing and can still use io
  // because it is static; a plain local of main would have to be captured.
  p.commands = {
      {"tcp", "VEK tcp client", [](const std::vector<std::string>&) { return vekweb::tcp(io); }},
      {"device", "VEK over Serial Device",
       [](const std::vector<std::string>&) { return vekweb::sercom(io); }},
  };
  return shell::Run(p, argc, argv);
}
