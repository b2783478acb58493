// The reply router.
#include "vekcoap/reply_router.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "vek/bus_open.hpp"
#include "vek/codec.hpp"
#include "vek/link.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"
#include "vekcoap/log_text.hpp"

namespace vekcoap {

namespace {

namespace ip = boost::asio::ip;
using ip::tcp;

constexpr std::size_t maxBatch = 32;
constexpr int sendWaitMs = 100;

asio::awaitable<tcp::socket> connectBus(std::string host, std::int64_t port, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  error_code ec = co_await vek::Dial(sock, host, std::to_string(port));
  if (ec) {
    vek::Logf("dial tcp {}: {}", address, ec.message());
    vek::Exit(1);
  }
  sock.set_option(tcp::no_delay(true));
  co_return sock;
}

}  // namespace

int linkEnded(const vek::LinkEnded& e, std::string_view address) {
  if (e.how == vek::LinkEnd::WriteError)
    vek::Log(e.ec.message());
  else
    vek::Logf("TCP VEK connection to {} lost", address);
  return 1;
}

asio::awaitable<void> handleVek(std::shared_ptr<Gateway> g, std::string host, std::int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  tcp::socket connected = co_await connectBus(host, port, address);
  auto sock = std::make_shared<tcp::socket>(std::move(connected));
  vek::Logf("TCP VEK connection to {} established!\n\n", address);
  vek::Link link(sock, vek::LabelTable::Compact());
  asio::co_spawn(
      g->ex,
      vek::WatchLink(link,
                     [address](const vek::LinkEnded& e) { vek::Exit(linkEnded(e, address)); }),
      taskFailed);
  g->bus.SetUp(link.Out());
  g->counters.link = std::make_shared<vek::Link>(link);
  g->counters.linkName = "tcp://" + address;
  vek::Chan<vek::Data> tdGetCh = link.In();
  // Replies that arrive together leave together.
  std::vector<Datagram> out;
  out.reserve(maxBatch);
  for (;;) {
    auto td = tdGetCh.TryReceive();
    if (!td) {
      if (!out.empty()) {
        sendDatagrams(*g, out);
        out.clear();
      }
      td = co_await tdGetCh.Receive();
      if (!td) co_return;  // the link was closed: no more replies
    }
    if (auto d = routeRecord(*g, *td)) {
      out.push_back(std::move(*d));
      if (out.size() == maxBatch) {
        sendDatagrams(*g, out);
        out.clear();
      }
    }
  }
}

std::optional<Datagram> routeRecord(Gateway& g, const vek::Data& td) {
  if (td.Typ != vek::LabelTable::Compact().Label(vek::TypCoap)) {
    if (g.verbose)
      vek::Logf("Non CoAP response: \tCh: {}, Typ: {}, Payload 0x{}\n", td.Ch, td.Typ,
                vek::Hex(td.Payload.span()));
    return std::nullopt;
  }
  std::uint16_t id = 0;
  std::uint8_t code = 0;
  std::optional<Requesters::Endpoint> requester;
  if (g.verbose) {
    auto m = coap::Parse(td.Payload.span());
    if (!m) {
      vek::Logf("Error parsing {}", m.error().message());
      return std::nullopt;
    }
    requester = g.udpAdr.Get(td.Ch);
    vek::Log(CoapResponseLine(*m, requester));
    id = m->messageID;
    code = m->code;
  } else {
    auto h = coap::Check(td.Payload.span());
    if (!h) {
      vek::Logf("Error parsing {}", h.error().message());
      return std::nullopt;
    }
    requester = g.udpAdr.Get(td.Ch);
    id = h->messageID;
    code = h->code;
  }
  if (requester) {
    ++g.counters.repliesToCoap[code];
    return Datagram{*requester, td.Payload};
  }
  // Only a request waiting on this queue right now takes the reply; nobody else will.
  vek::Bytes reply = td.Payload;
  if (id < maxID && g.coapCh[id].TrySend(reply)) {
    ++g.counters.repliesToHttp[code];
  } else {
    ++g.counters.unclaimed;
    vek::Logf("CoAP response dropped, no request waits for it: Ch: {}, MessageID={}", td.Ch, id);
  }
  return std::nullopt;
}

void sendDatagrams(Gateway& g, std::span<const Datagram> out) {
  std::array<mmsghdr, maxBatch> msgs;
  std::array<iovec, maxBatch> iov;
  const int fd = g.listener->native_handle();
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), maxBatch);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<std::uint8_t*>(out[i].bytes.data()), out[i].bytes.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(out[i].to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out[i].to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      out = out.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket's send buffer is full for a moment: wait for room, briefly.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, sendWaitMs) > 0) continue;
    }
    // One unreachable client must not take the gateway away from all others.
    vek::Logf("CoAP response to {} not sent: {}", EndpointText(out[0].to),
              error_code(err, boost::system::system_category()).message());
    out = out.subspan(1);
  }
}

}  // namespace vekcoap
