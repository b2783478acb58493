// The reply router.
#include "vekcoap/reply_router.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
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
using ip::udp;

// Carries CoAP replies from the bus back to whoever asked. handleVek dials the bus, hands its
// outgoing queue to the gateway and then loops over the incoming records. routeRecord picks the
// receiver: a CoAP client known for the channel gets a datagram, otherwise the message ID selects
// the queue of a waiting HTTP request. Datagrams are collected up to this limit and sent in one
// system call, with sendAll waiting if the socket is full. A lost bus ends the process; there is
// no reconnect.
constexpr std::size_t maxBatch = 32;

// Gives back a connected socket or ends the process, so the caller has no error to handle. address
// is used for the log text.
asio::awaitable<tcp::socket> connectBus(std::string host, std::int64_t port, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  error_code ec = co_await vek::Dial(sock, host, std::to_string(port));
  if (ec) {
    vek::Logf("dial tcp {}: {}", address, ec.message());
    vek::Exit(1);
  }
  // CoAP messages are small; without this, Nagle's algorithm could hold one back until earlier
  // data is acknowledged.
  sock.set_option(tcp::no_delay(true));
  co_return sock;
}

}  // namespace

// Logs why the link ended and returns the exit status for the process.
int linkEnded(const vek::LinkEnded& e, std::string_view address) {
  if (e.how == vek::LinkEnd::WriteError)
    vek::Log(e.ec.message());
  else
    vek::Logf("TCP VEK connection to {} lost", address);
  return 1;
}

asio::awaitable<void> handleVek(Gateway& gateway) {
  const std::string host = gateway.settings.turl;
  const std::int64_t port = gateway.settings.tport;
  const std::string address = fmt::format("{}:{}", host, port);
  tcp::socket connected = co_await connectBus(host, port, address);
  auto socket = std::make_shared<tcp::socket>(std::move(connected));
  vek::Logf("TCP VEK connection to {} established!\n\n", address);
  vek::Link link(socket, vek::LabelTable::Compact());
  // The watcher's callback keeps its own copy of address, because handleVek can return, and its
  // locals vanish, before the callback runs.
  asio::co_spawn(
      gateway.executor,
      vek::WatchLink(link,
                     [address](const vek::LinkEnded& e) { vek::Exit(linkEnded(e, address)); }),
      taskFailed);
  gateway.bus.SetUp(link.Out());
  // From here on downParts no longer reports the bus link, and collect includes its series.
  gateway.metrics.link = link;
  gateway.metrics.linkName = "tcp://" + address;
  vek::Chan<vek::Data> tdGetCh = link.In();
  // Replies that arrive together leave together.
  std::vector<Datagram> out;
  out.reserve(maxBatch);
  for (;;) {
    // While records are queued they are gathered without suspending. Once the queue is empty the
    // batch goes out before Receive waits, so no reply is held back for a later one. With 40
    // client replies queued, 32 leave first and then 8.
    auto td = tdGetCh.TryReceive();
    if (!td) {
      if (!out.empty()) {
        // Waits only while the send buffer is full, without a task of its own otherwise.
        const auto left = sendDatagrams(gateway.listener, out);
        // left points into out, so out may be cleared only after sendAll is done.
        if (!left.empty()) co_await sendAll(gateway.listener, left);
        out.clear();
      }
      td = co_await tdGetCh.Receive();
      if (!td) co_return;  // the link was closed: no more replies
    }
    if (auto datagram = routeRecord(gateway, *td)) {
      out.push_back(std::move(*datagram));
      if (out.size() == maxBatch) {
        const auto left = sendDatagrams(gateway.listener, out);
        if (!left.empty()) co_await sendAll(gateway.listener, left);
        out.clear();
      }
    }
  }
}

// Returns a datagram if the record belongs to a CoAP client. nullopt means there is nothing to
// send by UDP: the record was no CoAP, did not parse, went to an HTTP request or was dropped.
std::optional<Datagram> routeRecord(Gateway& gateway, const vek::Data& td) {
  if (td.Typ != vek::LabelTable::Compact().Label(vek::TypCoap)) {
    if (gateway.settings.verbose)
      vek::Logf("Non CoAP response: \tCh: {}, Typ: {}, Payload 0x{}\n", td.Ch, td.Typ,
                vek::Hex(td.Payload.span()));
    return std::nullopt;
  }
  std::uint16_t id = 0;
  std::uint8_t code = 0;
  std::optional<Requesters::Endpoint> requester;
  Counters& counters = gateway.metrics.counters;
  // The verbose line needs the whole message parsed; otherwise Check supplies the two fields used
  // below. Both branches must set id, code and requester.
  if (gateway.settings.verbose) {
    auto message = coap::Parse(td.Payload.span());
    if (!message) {
      vek::Logf("Error parsing {}", message.error().message());
      return std::nullopt;
    }
    requester = gateway.udpAdr.Get(td.Ch);
    vek::Log(CoapResponseLine(*message, requester));
    id = message->messageID;
    code = message->code;
  } else {
    auto header = coap::Check(td.Payload.span());
    if (!header) {
      vek::Logf("Error parsing {}", header.error().message());
      return std::nullopt;
    }
    requester = gateway.udpAdr.Get(td.Ch);
    id = header->messageID;
    code = header->code;
  }
  // The requester table comes before the message ID: a channel listed there goes to its CoAP
  // client. The reply is counted here, before the send is tried.
  if (requester) {
    ++counters.repliesToCoap[code];
    return Datagram{*requester, td.Payload};
  }
  // Only a request waiting on this queue right now takes the reply; nobody else will.
  vek::Bytes reply = td.Payload;
  // The range test has to come first, as it guards the index into coapCh.
  if (id < maxID && gateway.coapCh[id].TrySend(reply)) {
    ++counters.repliesToHttp[code];
  } else {
    ++counters.unclaimed;
    vek::Logf("CoAP response dropped, no request waits for it: Ch: {}, MessageID={}", td.Ch, id);
  }
  return std::nullopt;
}

// Sends without blocking and returns the tail that found no room, empty when nothing is left. The
// result refers to the caller's datagrams, which must stay alive as long as it is used.
std::span<const Datagram> sendDatagrams(udp::socket& listener, std::span<const Datagram> out) {
  std::array<mmsghdr, maxBatch> headers;
  std::array<iovec, maxBatch> pieces;
  const int descriptor = listener.native_handle();
  while (!out.empty()) {
    const std::size_t count = std::min(out.size(), maxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      pieces[i] = {const_cast<std::uint8_t*>(out[i].bytes.data()), out[i].bytes.size()};
      // The arrays start uninitialised; clearing the header keeps stray control data and flags out
      // of the call.
      headers[i] = {};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(out[i].to.data());
      headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out[i].to.size());
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // The call may take fewer than count: with 20 of 32 sent, the loop goes on with the other 12.
    // An error is returned only if the first datagram failed, which is why out[0] is the one named
    // below.
    int sent = ::sendmmsg(descriptor, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) {
      out = out.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // One unreachable client must not take the gateway away from all others.
    vek::Logf("CoAP response to {} not sent: {}", EndpointText(out[0].to),
              error_code(err, boost::system::system_category()).message());
    // Dropping the failed datagram lets the loop move on to the next client.
    out = out.subspan(1);
  }
  return out;
}

// Waits and retries until nothing is left. sendDatagrams returns a rest only when the send buffer
// is full, so waiting for writability is the right signal.
asio::awaitable<void> sendAll(udp::socket& listener, std::span<const Datagram> out) {
  out = sendDatagrams(listener, out);
  while (!out.empty()) {
    // as_tuple delivers the error as a value; an exception here would end handleVek and with it
    // the handling of replies.
    auto [ec] =
        co_await listener.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      for (const Datagram& datagram : out)
        vek::Logf("CoAP response to {} not sent: {}", EndpointText(datagram.to), ec.message());
      co_return;
    }
    out = sendDatagrams(listener, out);
  }
}

}  // namespace vekcoap
