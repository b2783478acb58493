// Start of the hub and the web server.
#include "vekweb/web_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include "shell/shell.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekweb/access.hpp"
#include "vekweb/client.hpp"
#include "vekweb/hub.hpp"
#include "vekweb/metrics.hpp"
#include "vekweb/state.hpp"
#include "vekweb/ws_conn.hpp"
#include "webserver/webserver.hpp"

namespace vekweb {

namespace asio = boost::asio;

namespace {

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

int handleWeb(asio::io_context& io, bool tls) {
  if (shell::GetBool("verbose")) {
    vek::Print("\nVerbose");
    verbose = true;
    vek::Verbose = true;
  }
  hub = newHub();
  asio::co_spawn(io, hub->run(tdGetCh), hubEnded);

  static web::Server server(io.get_executor());
  webServer = &server;
  Times() = WsTimes{pingPeriod, writeWait};
  const std::string metrics = shell::GetString("metrics");
  if (!metrics.empty()) countAnswers(server);
  server.Use(web::Recover);
  server.Use(web::RequestLog);
  server.Use(web::Cors());
  // Inside CORS, so that preflight requests (which never carry credentials) are still answered.
  auto access = LoadAccess(shell::GetString("token"), shell::GetString("tokenfile"));
  if (!access.error.empty()) web::Fatal(access.error);
  if (access.options) server.Use(web::Access(std::move(*access.options)));

  const std::string www = shell::GetString("www");
  vek::Printf("\nwww= {}\n", www);
  const std::string root = www.empty() ? "." : www;
  server.Routes().Add("GET", "/", web::StaticFiles(root));
  server.Routes().Add("GET", "/*", web::StaticFiles(root));
  server.Routes().Add(
      "GET",
      shell::GetBool("bline") ? "/ws/:gateway/:type/:node/:port" : "/ws/:gateway/:type/:channel",
      serveWs);
  server.Routes().Add("GET", "/ws/:gateway/tmux", serveWsTmux);

  std::string address;
  if (tls) {
    const std::string keypath = shell::GetString("keypath");
    if (auto err = server.UseTls(keypath + "/cert.pem", keypath + "/key.pem"); !err.empty())
      web::Fatal(err);
    address = ":443";
  } else {
    address = fmt::format(":{}", shell::GetInt("hport"));
  }
  if (auto err = server.Listen(address); !err.empty()) web::Fatal(err);
  vek::Printf("⇨ {} server started on {}\n", tls ? "https" : "http", server.LocalAddress());
  if (!metrics.empty()) startMetrics(io, metrics);
  asio::co_spawn(io, server.Run(), serverEnded);
  io.run();
  web::Fatal("http server stopped serving");
}

}  // namespace vekweb
