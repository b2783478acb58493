// WebSocket handshake, registration, and the reader and writer of each connection.
#include "vekweb/client.hpp"

#include "vek/codec.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekweb/hub.hpp"
#include "vekweb/mux.hpp"
#include "vekweb/origin.hpp"
#include "vekweb/state.hpp"
#include "vekweb/texts.hpp"
#include "vekweb/ws_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace vekweb {

namespace {

namespace websocket = beast::websocket;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Records taken from the queue for one write.
constexpr int batchLimit = 64;

template <class Conn>
std::string clientForm(const Client& c, const Conn& conn) {
  return ClientForm(c.hub, &conn, &c.send);
}

template <class Conn>
asio::awaitable<void> writePump(std::shared_ptr<Client> c, std::shared_ptr<Conn> conn,
                                std::string ch, std::string typ) {
  const bool mux = ch == muxChannel;
  FrameBatch batch;
  std::vector<vek::Data> held;  // keeps referenced payloads alive until written
  auto nextPing = Clock::now() + pingPeriod;
  std::string failure;
  bool unregistered = false;
  for (;;) {
    std::optional<vek::Data> td = c->send.TryReceive();
    if (!td) {
      const auto now = Clock::now();
      if (now < nextPing) {
        std::variant<vek::Timeout, vek::Data> v;
        try {
          v = co_await vek::Select(nextPing - now, c->send);
        } catch (const boost::system::system_error&) {
          unregistered = true;
          break;
        }
        if (v.index() == 1) {
          td = std::move(std::get<1>(v));
          // Woken by the first record of a burst: let the hub hand over one more burst, then
          // send them all in one write.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      }
    }
    // The ping goes out on time also while records keep the writer busy.
    if (Clock::now() >= nextPing) {
      batch.AddControl(opPing);
      nextPing = Clock::now() + pingPeriod;
    }
    for (int n = 0; td; td = ++n < batchLimit ? c->send.TryReceive() : std::nullopt) {
      if (!mux && (td->Ch != ch || td->Typ != typ)) continue;
      batch.AddMessage(SendAsBinary(td->Typ, td->Payload.view()), mux ? MuxPrefix(td->Ch, td->Typ) : std::string(),
                       td->Payload.span());
      if (verbose)
        vek::Printf("\nwritePump: Ch={}(0x{}), Typ={}(0x{:02X}), Payload= {}", td->Ch,
                    HexRun(vek::Channel2Bytes(td->Ch)), td->Typ, vek::GetTyp(td->Typ),
                    td->Payload.view());
      held.push_back(std::move(*td));
    }
    if (batch.Empty()) continue;
    conn->SetWriteDeadline(Clock::now() + writeWait);
    auto ec = co_await conn->Write(batch);
    held.clear();
    if (ec) {
      failure = ec.message();
      break;
    }
  }
  if (unregistered) {
    conn->SetWriteDeadline(Clock::now() + writeWait);
    batch.AddControl(opClose);
    co_await conn->Write(batch);  // fails quietly when the reader has closed the connection
  } else if (!failure.empty()) {
    vek::Printf("\nErr= {}", failure);
  }
  // From now on nobody reads this queue: the hub must not wait for it.
  c->send.Close();
  if (verbose) vek::Printf("\nWebsocket {} closed", clientForm(*c, *conn));
  conn->Close();
}

// The reader. Every way out, a fault included, first unregisters the client and closes the
// connection; a fault (a malformed multiplexed message) then goes on to the recovery layer.
template <class Conn>
asio::awaitable<void> readPump(std::shared_ptr<Client> c, std::shared_ptr<Conn> conn,
                               std::string ch, std::string typ) {
  std::exception_ptr fault;
  try {
    auto& ws = conn->ws();
    ws.read_message_max(maxMessageSize);
    conn->SetReadDeadline(Clock::now() + pongWait);
    Conn* raw = conn.get();
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) raw->SetReadDeadline(Clock::now() + pongWait);
    });
    const bool mux = ch == muxChannel;
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, tuple);
      auto data = buf.cdata();
      std::string_view msg(static_cast<const char*>(data.data()), ec ? 0 : data.size());
      vek::Print("\nmessage = " +
                 ByteList({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}));
      if (ec) {
        if (ec == websocket::error::closed) {
          const auto& reason = ws.reason();
          if (reason.code != websocket::close_code::going_away &&
              reason.code != websocket::close_code::abnormal)
            vek::Log(" " + CloseText(reason.code, std::string_view(reason.reason.data(),
                                                                   reason.reason.size())));
        }
        break;
      }
      vek::Data td;
      if (mux) {
        auto parts = SplitMux(msg);
        if (!parts)
          throw std::invalid_argument(
              "malformed multiplexed message: it needs route_label_payload, with two underscores");
        td = vek::Data{std::string(parts->ch), std::string(parts->typ),
                       vek::Bytes::Copy(parts->payload)};
      } else {
        td = vek::Data{ch, typ, vek::Bytes::Copy(msg)};
      }
      if (verbose)
        vek::Printf("\nreadPump: Ch={}, Typ={}, Payload= {}", td.Ch, td.Typ, td.Payload.view());
      buf.consume(buf.size());
      co_await tdPutCh.Send(std::move(td));
    }
  } catch (...) {
    fault = std::current_exception();
  }
  co_await c->hub->unregister.Send(c);
  conn->Close();
  if (fault) std::rethrow_exception(fault);
}

void logWriterFault(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    vek::Logf("websocket writer fault: {}", x.what());
  }
}

std::string requestPath(const web::Request& req) {
  auto u = boost::urls::parse_uri_reference(req.target());
  if (!u) return std::string(req.target());
  return std::string(u->path());
}

template <class Inner>
asio::awaitable<void> runClient(web::Context& ctx, Inner* stream, std::string ch, std::string typ,
                                std::string gatewayLine) {
  const auto& req = ctx.Req();
  if (!websocket::is_upgrade(req) || req[http::field::sec_websocket_version] != "13" ||
      req[http::field::sec_websocket_key].empty()) {
    ctx.SetError("websocket: the client is not using the websocket protocol");
    ctx.AnswerHeaders().set(http::field::sec_websocket_version, "13");
    ctx.Message(http::status::bad_request);
    co_return;
  }
  std::optional<std::string_view> origin;
  if (auto o = req.find(http::field::origin); o != req.end())
    origin = std::string_view(o->value().data(), o->value().size());
  if (!OriginAllowed(origin, req[http::field::host])) {
    ctx.SetError("websocket: request origin not allowed");
    ctx.Message(http::status::forbidden);
    co_return;
  }

  ctx.Hijack(101);
  beast::get_lowest_layer(*stream).expires_never();
  ctx.Buffer().clear();
  ctx.Buffer().shrink_to_fit();
  auto conn = std::make_shared<WsConn<Inner>>(std::move(*stream));
  auto& ws = conn->ws();
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(req, tuple);
  if (ec) {
    ctx.Hijack(400);
    ctx.SetError(ec.message());
    conn->Close();
    co_return;
  }

  vek::Print(gatewayLine);
  auto client = std::make_shared<Client>(hub.get(), conn.get());
  co_await hub->register_.Send(client);
  vek::Printf("\nWebsocket &{} open: {}", clientForm(*client, *conn), requestPath(req));
  asio::co_spawn(ws.get_executor(), writePump(client, conn, ch, typ), logWriterFault);
  std::exception_ptr fault;
  try {
    co_await readPump(client, conn, ch, typ);
  } catch (...) {
    fault = std::current_exception();
  }
  conn->Close();
  if (fault) std::rethrow_exception(fault);
}

// Not coroutines: these pick the client's coroutine for the connection's stream type.
asio::awaitable<void> serve(web::Context& ctx, std::string ch, std::string typ, std::string line) {
  auto s = ctx.Stream();
  if (auto* p = std::get_if<web::PlainStream*>(&s))
    return runClient(ctx, *p, std::move(ch), std::move(typ), std::move(line));
  return runClient(ctx, std::get<web::TlsStream*>(s), std::move(ch), std::move(typ), std::move(line));
}

}  // namespace

asio::awaitable<void> serveWs(web::Context& ctx) {
  std::string gateway(ctx.Param("gateway")), channel(ctx.Param("channel")), type(ctx.Param("type"));
  auto line = fmt::format("\nGateway: {}\tChannel: {}\tTyp: {}", gateway, channel, type);
  return serve(ctx, channel, type, std::move(line));
}

asio::awaitable<void> serveWsTmux(web::Context& ctx) {
  auto line = fmt::format("\nGateway: {}\tChannel: all\tTyp: all", ctx.Param("gateway"));
  return serve(ctx, std::string(muxChannel), "all", std::move(line));
}

}  // namespace vekweb
