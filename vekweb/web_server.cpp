// Start of the hub and the web server.
#include "vekweb/web_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekweb/access.hpp"
#include "vekweb/client.hpp"
#include "vekweb/gateway.hpp"
#include "vekweb/metrics.hpp"
#include "webserver/webserver.hpp"

namespace vekweb {

namespace asio = boost::asio;

namespace {

// The hub is expected to run as long as the program, so its plain return ends the gateway just as
// an exception does. The default reason is logged when there is no exception or it yields no text.
void hubEnded(std::exception_ptr e) {
  std::string why = "hub stopped";
  if (e) why = vek::ExceptionText(e).value_or(why);
  vek::Logf("hub: {}", why);
  vek::Exit(1);
}

void serverEnded(std::exception_ptr e) {
  std::string why = "http server stopped serving";
  if (e) why = vek::ExceptionText(e).value_or(why);
  web::Fatal(why);
}

}  // namespace

int handleWeb(Gateway& g) {
  const Settings& s = g.settings;
  if (s.verbose) {
    vek::Print("\nVerbose");
    vek::Verbose = true;
  }
  // This only queues the hub's task; it first runs inside io.run() at the end.
  asio::co_spawn(g.io, g.hub.run(g.tdGetCh), hubEnded);

  web::Server& server = g.server;
  // Being outermost, the counter also sees the answers that Recover and the access check give in
  // place of a route.
  if (!s.metrics.empty()) countAnswers(g);
  server.Use(web::Recover);
  server.Use(web::RequestLog);
  server.Use(web::Cors());
  // Inside CORS, so that preflight requests (which never carry credentials) are still answered.
  auto access = LoadAccess(s.token, s.tokenfile);
  // A token setting that cannot be used stops the start, so the site is not served open by
  // mistake. No error and no options means that no access layer is added.
  if (!access.error.empty()) web::Fatal(access.error);
  if (access.options) server.Use(web::Access(std::move(*access.options)));

  vek::Printf("\nwww= {}\n", s.www);
  const std::string root = s.www.empty() ? "." : s.www;
  server.Routes().Add("GET", "/", web::StaticFiles(root));
  server.Routes().Add("GET", "/*", web::StaticFiles(root));
  // The pattern is fixed at start: with bline the last part of the path is a node and a port,
  // otherwise one channel.
  server.Routes().Add("GET",
                      s.bline ? "/ws/:gateway/:type/:node/:port" : "/ws/:gateway/:type/:channel",
                      [&g](web::Context& ctx) { return serveWs(g, ctx); });
  server.Routes().Add("GET", "/ws/:gateway/tmux",
                      [&g](web::Context& ctx) { return serveWsTmux(g, ctx); });

  std::string address;
  if (s.tls) {
    // With TLS the port is 443 and hport is not used.
    if (auto err = server.UseTls(s.keypath + "/cert.pem", s.keypath + "/key.pem"); !err.empty())
      web::Fatal(err);
    address = ":443";
  } else {
    address = fmt::format(":{}", s.hport);
  }
  if (auto err = server.Listen(address); !err.empty()) web::Fatal(err);
  vek::Printf("⇨ {} server started on {}\n", s.tls ? "https" : "http", server.LocalAddress());
  // Comes after Listen, so a server that cannot take its address ends the program before the
  // metrics listener opens.
  if (!s.metrics.empty()) startMetrics(g);
  asio::co_spawn(g.io, server.Run(), serverEnded);
  // Every task runs in this call. It returns only once the io_context is stopped or out of work,
  // which counts as a failure.
  g.io.run();
  web::Fatal("http server stopped serving");
}

}  // namespace vekweb
