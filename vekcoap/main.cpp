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

// A gateway that silently runs without its CoAP port is not what anyone running it expects.
asio::awaitable<void> coapInput(std::shared_ptr<Gateway> g, std::string addr) {
  std::string err = co_await handleCoapInput(g, "udp", addr);
  vek::Log(err);
  vek::Exit(1);
}

// The web server's end is fatal, reported by its own fatal entry.
asio::awaitable<void> serveHttp(std::shared_ptr<web::Server> server) {
  co_await server->Run();
  web::Fatal("http server stopped serving");
}

int runGateway() {
  asio::io_context io(1);
  const bool verbose = shell::GetBool("verbose");
  auto g = std::make_shared<Gateway>(io.get_executor(), verbose);
  if (verbose) {
    vek::Print("Verbose on\n");
    vek::Verbose = true;
  }

  web::Options opts;
  opts.bodyLimit = maxHttpBody;
  auto server = std::make_shared<web::Server>(io.get_executor(), opts);
  const std::string metrics = shell::GetString("metrics");
  if (!metrics.empty()) countAnswers(*server);
  server->Use(web::Recover);
  server->Use(web::Cors());
  server->Routes().Add(httpMethods(), "/*", handleHTTP(g));

  asio::co_spawn(io, handleVek(g, shell::GetString("turl"), shell::GetInt("tport")), taskFailed);
  asio::co_spawn(io, coapInput(g, ":" + shell::GetString("cport")), taskFailed);

  if (auto err = server->Listen(fmt::format(":{}", shell::GetInt("hport"))); !err.empty())
    web::Fatal(err);
  vek::Printf("⇨ http server started on {}\n", server->LocalAddress());
  if (!metrics.empty()) startMetrics(g, metrics);
  asio::co_spawn(io, serveHttp(server), taskFailed);
  io.run();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  shell::Program p;
  p.name = "vekcoap";
  p.compileDate = compileDate;
  p.shortHelp = shortHelp;
  p.longHelp = longHelp;
  p.flags = {
      {"cport", shell::Kind::Int, "5683", "CoAp server port"},
      {"hport", shell::Kind::Int, "8080", "HTTP server port"},
      {"turl", shell::Kind::Text, "localhost", "Url from VEK Server"},
      {"tport", shell::Kind::Int, "3001", "Port of VEK Server"},
      {"metrics", shell::Kind::Text, "",
       "Listen address of /metrics and /healthz, such as 127.0.0.1:9100 (empty: off)"},
  };
  p.rootAction = [] { return runGateway(); };
  p.verboseFromCommandLine = false;
  p.iniFile = true;
  return shell::Run(p, argc, argv);
}
