// WebSocket handshake, registration, and the reader and writer of each connection. The request's
// task ends after the handshake; the reader and the writer are tasks of their own, and the
// request's log line waits for the reader's end.
#include "vekweb/client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <exception>

#include "vek/codec.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekweb/gateway.hpp"
#include "vekweb/hub.hpp"
#include "vekweb/mux.hpp"
#include "vekweb/origin.hpp"
#include "vekweb/texts.hpp"
#include "vekweb/ws_conn.hpp"
#include "webserver/middleware.hpp"
#include "webserver/server.hpp"

namespace vekweb {

namespace {

namespace http = beast::http;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

template <class Conn>
std::string clientForm(const Client& c, const Conn& conn) {
  return ClientForm(c.hub, &conn, &c.send);
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The writer: every message waiting in the outbox goes out in one gathered write of the shared
// frames, which the taken pointers keep alive until the write is done.
template <class Conn>
asio::awaitable<void> writePump(Gateway& g, std::shared_ptr<Client> c, std::shared_ptr<Conn> conn) {
  std::vector<MessagePtr> taken;
  std::vector<asio::const_buffer> bufs;
  error_code failure;
  bool unregistered = false;
  for (;;) {
    if (c->send.Empty()) {
      if (c->send.Closed()) {
        unregistered = true;
        break;
      }
      co_await c->send.WaitMessage(tuple);
      continue;
    }
    c->send.Take(taken, Outbox::capacity);
    for (const MessagePtr& m : taken) {
      bufs.push_back(m->Frames(c->mux));
      if (g.settings.verbose) {
        const vek::Data& td = m->record;
        vek::Printf("\nwritePump: Ch={}(0x{}), Typ={}(0x{:02X}), Payload= {}", td.Ch,
                    HexRun(vek::Channel2Bytes(td.Ch)), td.Typ,
                    vek::LabelTable::Compact().Code(td.Typ), td.Payload.view());
      }
    }
    g.deliveries += taken.size();
    auto ec = co_await conn->Write(bufs);
    bufs.clear();
    taken.clear();
    if (ec) {
      failure = ec;
      break;
    }
  }
  if (unregistered) {
    std::string close;
    AppendFrameHeader(close, true, opClose, 0);
    co_await conn->WriteBytes(std::move(close));  // fails quietly when the reader has closed
  } else {
    vek::Printf("\nErr= {}", failure.message());
  }
  // From now on nobody takes from this outbox: the hub must not wait for it.
  c->send.Close();
  if (g.settings.verbose) vek::Printf("\nWebsocket {} closed", clientForm(*c, *conn));
  conn->Close();
}

// A browser message as a bus record; false for a multiplexed message without two underscores.
bool toRecord(std::string_view msg, bool mux, const std::string& ch, const std::string& typ,
              vek::Data& td) {
  if (!mux) {
    td = vek::Data{ch, typ, vek::Bytes::Copy(msg)};
    return true;
  }
  auto parts = SplitMux(msg);
  if (!parts) return false;
  td = vek::Data{std::string(parts->ch), std::string(parts->typ), vek::Bytes::Copy(parts->payload)};
  return true;
}

std::string closeFrame(std::uint16_t code) {
  std::string f;
  AppendFrameHeader(f, true, opClose, 2);
  f.push_back(static_cast<char>(code >> 8));
  f.push_back(static_cast<char>(code & 0xFF));
  return f;
}

std::string pongFrame(std::string_view data) {
  std::string f;
  AppendFrameHeader(f, true, opPong, data.size());
  f.append(data);
  return f;
}

constexpr std::string_view malformedText =
    "malformed multiplexed message: it needs route_label_payload, with two underscores";

// The reader. Every way out, a fault included, first unregisters the client and closes the
// connection; then the request's log line is written, or, after a fault (a malformed multiplexed
// message), the fault is reported as the recovery layer does instead.
template <class Conn>
asio::awaitable<void> readPump(Gateway& g, std::shared_ptr<Client> c, std::shared_ptr<Conn> conn,
                               std::string early, std::shared_ptr<web::DeferredLog> log,
                               bool readOnly) {
  const bool mux = c->mux;
  const std::string& ch = c->ch;
  const std::string& typ = c->typ;
  WsParser parser(maxMessageSize);
  parser.Feed(bytesOf(early));
  early = std::string();
  conn->readDeadline = Clock::now() + pongWait;
  std::string fault;
  try {
    for (;;) {
      const WsEvent ev = parser.Next();
      if (ev.kind == WsEvent::Kind::more) {
        auto [ec] = co_await conn->ReadSome(parser, tuple);
        if (ec) {
          vek::Print("\nmessage = []");
          break;
        }
        continue;
      }
      if (ev.kind == WsEvent::Kind::pong) {
        conn->readDeadline = Clock::now() + pongWait;
        continue;
      }
      if (ev.kind == WsEvent::Kind::ping) {
        std::string pong = pongFrame(ev.data);
        co_await conn->WriteBytes(std::move(pong));
        continue;
      }
      if (ev.kind != WsEvent::Kind::message) {
        vek::Print("\nmessage = []");
        std::uint16_t answer = ev.code;
        if (ev.kind == WsEvent::Kind::close) {
          if (ev.code != 1001 && ev.code != 1006) vek::Log(" " + CloseText(ev.code, ev.data));
          if (answer == 0) answer = closeNormal;
        }
        std::string frame = closeFrame(answer);
        co_await conn->WriteBytes(std::move(frame));
        break;
      }
      vek::Print("\nmessage = " + ByteList(bytesOf(ev.data)));
      if (readOnly) {
        // A read-only token may receive but not send to the bus: policy violation.
        std::string frame = closeFrame(closePolicy);
        co_await conn->WriteBytes(std::move(frame));
        break;
      }
      vek::Data td;
      if (!toRecord(ev.data, mux, ch, typ, td)) {
        fault = malformedText;
        break;
      }
      if (g.settings.verbose)
        vek::Printf("\nreadPump: Ch={}, Typ={}, Payload= {}", td.Ch, td.Typ, td.Payload.view());
      if (!co_await g.tdPutCh.SendUnlessClosed(std::move(td))) {
        // The bus link has ended and the gateway stops: the client is told it is going away.
        std::string frame = closeFrame(closeGoingAway);
        co_await conn->WriteBytes(std::move(frame));
        break;
      }
    }
  } catch (...) {
    fault = web::FaultText(std::current_exception());
  }
  co_await c->hub->unregister.Send(c);
  conn->Close();
  if (fault.empty()) {
    log->End();
  } else {
    log->Drop();
    web::PrintFault(fault);
  }
}

constexpr vek::LogOnException logTaskFault{"websocket task fault"};

std::string requestPath(const web::Request& req) {
  auto u = boost::urls::parse_uri_reference(req.target());
  if (!u) return std::string(req.target());
  return std::string(u->path());
}

// The connection for the WebSocket: a plain one keeps only its socket.
std::shared_ptr<WsConn<asio::ip::tcp::socket>> takeStream(web::PlainStream& s, Ticker& t) {
  return std::make_shared<WsConn<asio::ip::tcp::socket>>(s.release_socket(), t);
}
std::shared_ptr<WsConn<web::TlsStream>> takeStream(web::TlsStream& s, Ticker& t) {
  beast::get_lowest_layer(s).expires_never();
  return std::make_shared<WsConn<web::TlsStream>>(std::move(s), t);
}

// Handshake and registration; then the reader and the writer go on as tasks of their own and the
// request ends.
template <class Inner>
asio::awaitable<void> runClient(Gateway& g, web::Context& ctx, Inner* stream, std::string ch,
                                std::string typ, std::string gatewayLine) {
  const auto& req = ctx.Req();
  const auto key = req[http::field::sec_websocket_key];
  if (!beast::websocket::is_upgrade(req) || req[http::field::sec_websocket_version] != "13" ||
      key.empty() || key.size() > 24) {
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
  std::string answer = UpgradeAnswer(std::string_view(key.data(), key.size()));
  // Frames a client sent right behind its request.
  std::string early = beast::buffers_to_string(ctx.Buffer().cdata());
  ctx.Buffer().clear();
  ctx.Buffer().shrink_to_fit();
  auto conn = takeStream(*stream, g.ticker);
  auto ec = co_await conn->WriteBytes(std::move(answer));
  if (ec) {
    ctx.SetError(ec.message());
    conn->Close();
    co_return;
  }
  conn->hold = g.server.HoldConnection();
  // The request is logged when the connection ends.
  auto log = ctx.DeferLog();

  vek::Print(gatewayLine);
  const bool readOnly = ctx.ReadOnly();
  auto client = std::make_shared<Client>(&g.hub, conn.get(), std::move(ch), std::move(typ));
  co_await g.hub.register_.Send(client);
  vek::Printf("\nWebsocket &{} open: {}", clientForm(*client, *conn), requestPath(req));
  const auto ex = conn->stream().get_executor();
  asio::co_spawn(ex, writePump(g, client, conn), logTaskFault);
  asio::co_spawn(ex, readPump(g, client, conn, std::move(early), std::move(log), readOnly),
                 logTaskFault);
}

// Not coroutines: these pick the client's coroutine for the connection's stream type.
asio::awaitable<void> serve(Gateway& g, web::Context& ctx, std::string ch, std::string typ,
                            std::string line) {
  auto s = ctx.Stream();
  if (auto* p = std::get_if<web::PlainStream*>(&s))
    return runClient(g, ctx, *p, std::move(ch), std::move(typ), std::move(line));
  return runClient(g, ctx, std::get<web::TlsStream*>(s), std::move(ch), std::move(typ),
                   std::move(line));
}

}  // namespace

asio::awaitable<void> serveWs(Gateway& g, web::Context& ctx) {
  std::string gateway(ctx.Param("gateway")), channel(ctx.Param("channel")), type(ctx.Param("type"));
  auto line = fmt::format("\nGateway: {}\tChannel: {}\tTyp: {}", gateway, channel, type);
  return serve(g, ctx, channel, type, std::move(line));
}

asio::awaitable<void> serveWsTmux(Gateway& g, web::Context& ctx) {
  auto line = fmt::format("\nGateway: {}\tChannel: all\tTyp: all", ctx.Param("gateway"));
  return serve(g, ctx, std::string(muxChannel), "all", std::move(line));
}

}  // namespace vekweb
