// vekcoap: the CoAP and HTTP gateway to the CoAP devices on the vek bus.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/shell.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekcoap/coap_front.hpp"
#include "vekcoap/gateway.hpp"
#include "vekcoap/http_front.hpp"
#include "vekcoap/metrics.hpp"
#include "vekcoap/reply_router.hpp"
#include "webserver/middleware.hpp"
#include "webserver/server.hpp"

namespace {

using namespace vekcoap;
namespace asio = boost::asio;

// Starts the gateway process and ties its parts together. main describes the flags to shell::Run,
// whose root action reads the settings and calls runGateway. That builds the gateway and the web
// server, queues the bus, CoAP and HTTP tasks on one io_context and runs it on the calling thread.
// The tasks are meant to run for good: the end of the CoAP or HTTP one ends the process.
const char* const compileDate = "05.07.2020";

const char* const shortHelp =
    "vekcoap is a CoAP and HTTP brigde for vek devices with CoAP server. Get help with help "
    "command!\n";

const char* const longHelp =
    "vekcoap is a CoAP and HTTP brigde for vek devices with CoAP server.\n"
    "It allows direct access to the CoAP Server with the corresponding vek routable channel in "
    "the url.\n"
    "For example: http://localhost:8080/1.3.4/temp means the resource temp on channel 1.3.4\n"
    "Channel 1.3.4 routes over channel 1 from the first device over channel 3 from the second "
    "device to channel 4 of the third device.\n"
    "vekcoap connects to the vek server specified with turl:tport (default is localhost:3001).\n"
    "It instantiates a CoAP Server on port: cport (default is 5683) and a http server on port: "
    "hport (default is 8080).";

// Copies the flag values into the gateway's settings. cport is fetched as text, although its flag
// is an Int, because it is joined straight into the listen address.
Settings readSettings() {
  Settings settings;
  settings.verbose = shell::GetBool("verbose");
  settings.cport = shell::GetString("cport");
  settings.hport = shell::GetInt("hport");
  settings.turl = shell::GetString("turl");
  settings.tport = shell::GetInt("tport");
  settings.metrics = shell::GetString("metrics");
  return settings;
}

// A gateway that silently runs without its CoAP port is not what anyone running it expects.
asio::awaitable<void> coapInput(Gateway& gateway, std::string addr) {
  // Comes back once the CoAP port can no longer be served, with the reason as text.
  std::string err = co_await handleCoapInput(gateway, "udp", addr);
  vek::Log(err);
  vek::Exit(1);
}

// The web server's end is fatal, reported by its own fatal entry.
asio::awaitable<void> serveHttp(web::Server& server) {
  co_await server.Run();
  web::Fatal("http server stopped serving");
}

int runGateway(Settings settings) {
  // The hint 1 promises that a single thread runs this context. The tasks rely on that: they share
  // the gateway and its plain integer counters without locks.
  asio::io_context io(1);
  // Lives as long as the io_context runs: every task refers to it.
  Gateway gateway(io.get_executor(), std::move(settings));
  if (gateway.settings.verbose) {
    vek::Print("Verbose on\n");
    vek::Verbose = true;
  }

  web::Options options;
  options.bodyLimit = maxHttpBody;
  web::Server server(io.get_executor(), options);
  const bool metricsOn = !gateway.settings.metrics.empty();
  // Must stay ahead of the two Use calls below, so that the answers of those layers are counted
  // too.
  if (metricsOn) countAnswers(gateway, server);
  server.Use(web::Recover);
  server.Use(web::Cors());
  server.Routes().Add(httpMethods(), "/*", handleHTTP(gateway));

  // Spawning queues the tasks; they start in io.run(). A taken HTTP port is therefore reported
  // below before the bus is dialled.
  asio::co_spawn(io, handleVek(gateway), taskFailed);
  asio::co_spawn(io, coapInput(gateway, ":" + gateway.settings.cport), taskFailed);

  if (auto err = server.Listen(fmt::format(":{}", gateway.settings.hport)); !err.empty())
    web::Fatal(err);
  // Asked after Listen, when the address is bound.
  vek::Printf("⇨ http server started on {}\n", server.LocalAddress());
  if (metricsOn) startMetrics(gateway);
  asio::co_spawn(io, serveHttp(server), taskFailed);
  io.run();
  // Running out of work is a failure for a gateway, hence 1 and not 0.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  shell::Program program;
  program.name = "vekcoap";
  program.compileDate = compileDate;
  program.shortHelp = shortHelp;
  program.longHelp = longHelp;
  // The defaults 5683, 8080, localhost and 3001 also stand in longHelp as plain text; change both
  // together.
  program.flags = {
      {"cport", shell::Kind::Int, "5683", "CoAp server port"},
      {"hport", shell::Kind::Int, "8080", "HTTP server port"},
      {"turl", shell::Kind::Text, "localhost", "Url from VEK Server"},
      {"tport", shell::Kind::Int, "3001", "Port of VEK Server"},
      {"metrics", shell::Kind::Text, "",
       "Listen address of /metrics and /healthz, such as 127.0.0.1:9100 (empty: off)"},
  };
  // The settings are read inside the action, since shell::Run has not seen argv yet at this point.
  program.rootAction = [] { return runGateway(readSettings()); };
  program.verboseFromCommandLine = false;
  program.iniFile = true;
  return shell::Run(program, argc, argv);
}
