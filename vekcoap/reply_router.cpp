// The reply router.
#include "vekcoap/reply_router.hpp"

#include "vekcoap/log_text.hpp"

#include "vek/codec.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vekcoap {

namespace {

namespace ip = boost::asio::ip;
using ip::tcp;

// A bus server that neither accepts nor refuses must not hold the start-up for ever.
constexpr auto connectTimeout = 10s;

asio::awaitable<tcp::socket> connectBus(std::string host, std::int64_t port,
                                        std::string address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(
      host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, connectTimeout);
    error_code cec;
    auto first = co_await (
        asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, cec)) ||
        timer.async_wait(asio::use_awaitable));
    ec = first.index() == 0 ? cec : asio::error::timed_out;
  }
  if (ec) {
    vek::Logf("dial tcp {}: {}", address, ec.message());
    vek::Exit(1);
  }
  sock.set_option(tcp::no_delay(true));
  co_return sock;
}

// The link reader's end: no reconnection, so the gateway would serve nothing from now on. It ends
// with a log line, so that whoever runs it can restart it.
asio::awaitable<void> watchLink(vek::Chan<vek::Signal> done, std::string address) {
  co_await done.Receive();
  vek::Logf("TCP VEK connection to {} lost", address);
  vek::Exit(1);
}

}  // namespace

asio::awaitable<void> handleVek(std::shared_ptr<Gateway> g, std::string host,
                                std::int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto sock = std::make_shared<tcp::socket>(co_await connectBus(host, port, address));
  vek::Logf("TCP VEK connection to {} established!\n\n", address);
  vek::Chan<vek::Data> tdPutCh = vek::PutData(sock);
  vek::Link link = vek::GetData(sock);
  asio::co_spawn(g->ex, watchLink(link.done, address), FatalOnException{});
  g->bus.SetUp(tdPutCh);
  for (;;) {
    auto td = link.c.TryReceive();
    if (!td) td.emplace(co_await link.c.Receive());
    routeRecord(*g, *td);
  }
}

void routeRecord(Gateway& g, const vek::Data& td) {
  if (td.Typ != vek::TypLabel(vek::TypCoap)) {
    if (g.verbose)
      vek::Logf("Non CoAP response: \tCh: {}, Typ: {}, Payload 0x{}\n", td.Ch, td.Typ,
                vek::Hex(td.Payload.span()));
    return;
  }
  auto m = coap::Parse(td.Payload.span());
  if (!m) {
    vek::Logf("Error parsing {}", m.error().message());
    return;
  }
  auto requester = g.udpAdr.Get(td.Ch);
  if (g.verbose) vek::Log(CoapResponseLine(*m, requester));
  if (requester) {
    error_code ec;
    g.listener->send_to(asio::buffer(td.Payload.data(), td.Payload.size()), *requester, 0, ec);
    // One unreachable client must not take the gateway away from all others.
    if (ec) vek::Logf("CoAP response to {} not sent: {}", EndpointText(*requester), ec.message());
    return;
  }
  // Only a request waiting on this queue right now takes the reply; nobody else will.
  vek::Bytes reply = td.Payload;
  if (m->messageID >= maxID || !g.coapCh[m->messageID].TrySend(reply))
    vek::Logf("CoAP response dropped, no request waits for it: Ch: {}, MessageID={}", td.Ch,
              m->messageID);
}

}  // namespace vekcoap
