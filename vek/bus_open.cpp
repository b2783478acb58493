// Dialing, serial devices, host:port and the watch of a link, shared by every program.
#include "vek/bus_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

namespace vek {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the deadline's handler may touch: it can run after Dial has returned, so it holds the
// resolver itself and reaches the socket only while `active`.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex, tcp::socket& s) : resolver(ex), sock(&s) {}
  tcp::resolver resolver;
  // Belongs to Dial's caller, so it may be dangling once `active` is false.
  tcp::socket* sock;
  bool active = true;
  bool timedOut = false;
};

// Call it straight after the failing call, before anything else can overwrite errno.
error_code fromErrno() {
  return {errno, boost::system::system_category()};
}

class HostPortCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "host:port"; }
  std::string message(int ev) const override {
    switch (static_cast<HostPortErrc>(ev)) {
      case HostPortErrc::missingPort:
        return "missing port in address";
      case HostPortErrc::tooManyColons:
        return "too many colons in address";
      case HostPortErrc::badBrackets:
        return "missing ']:' after '[' in address";
    }
    return "unknown host:port error";
  }
};

}  // namespace

// Plain flags link the coroutine and the timer handler, so `ex` must not run the two at the same
// time.
asio::awaitable<error_code> Dial(tcp::socket& sock, std::string host, std::string port,
                                 std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex, sock);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([st](error_code e) {
    // `e` is set when the timer was cancelled. The `active` test covers a timer that had already
    // expired, whose queued handler cancel() can no longer stop.
    if (e || !st->active) return;
    st->timedOut = true;
    // The handler doesn't know which stage Dial is in, so it ends both: cancel() a pending
    // resolve, close() a pending connect.
    st->resolver.cancel();
    error_code ignored;
    st->sock->close(ignored);
  });
  error_code ec;
  auto endpoints = co_await st->resolver.async_resolve(
      host, port, asio::redirect_error(asio::use_awaitable, ec));
  // One address at a time, so that the deadline covers them all: the range form of
  // async_connect would go on to the next address after the deadline closed the socket.
  if (!ec) {
    // Stands as the result if the resolver gave no addresses; otherwise open() overwrites it.
    ec = asio::error::host_not_found;
    for (const auto& e : endpoints) {
      if (st->timedOut) break;
      error_code ignored;
      // open() fails on a socket that is still open, as it is after a failed connect.
      sock.close(ignored);
      sock.open(e.endpoint().protocol(), ec);
      if (!ec)
        co_await sock.async_connect(e.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
  }
  st->active = false;
  timer.cancel();
  // Replaces the abort error that the handler caused, and also a connect that succeeded just
  // before the handler closed the socket.
  if (st->timedOut) ec = asio::error::timed_out;
  if (ec) {
    error_code ignored;
    sock.close(ignored);
  }
  co_return ec;
}

// Blocks the calling thread: Dial runs on a private io_context, then the connected descriptor
// moves to `sock`, which keeps its own executor. `sock` must not be open, as assign() refuses an
// open one.
error_code DialNow(tcp::socket& sock, std::string host, std::string port,
                   std::chrono::steady_clock::duration deadline) {
  asio::io_context io;
  tcp::socket own(io);
  error_code ec = asio::error::operation_aborted;
  asio::co_spawn(io, Dial(own, std::move(host), std::move(port), deadline),
                 [&ec](std::exception_ptr e, error_code r) {
                   // Leaves through io.run(), so the caller of DialNow gets the exception.
                   if (e) std::rethrow_exception(e);
                   ec = r;
                 });
  io.run();
  if (ec) return ec;
  // assign() needs to know whether this is IPv4 or IPv6, and `own` can tell only before release().
  const auto protocol = own.local_endpoint(ec).protocol();
  if (!ec) sock.assign(protocol, own.release(), ec);
  return ec;
}

// Exact matches only: 9600 gives B9600, while 14400 gives nullopt.
std::optional<speed_t> BaudSpeed(std::int64_t baud) {
  static constexpr std::pair<std::int64_t, speed_t> rates[] = {
      {50, B50},       {75, B75},       {110, B110},     {134, B134},
      {150, B150},     {200, B200},     {300, B300},     {600, B600},
      {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
      {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (auto [rate, speed] : rates)
    if (rate == baud) return speed;
  return std::nullopt;
}

SerialOpen OpenSerial(const asio::any_io_executor& ex, const std::string& dev, std::int64_t baud) {
  std::optional<speed_t> speed = BaudSpeed(baud);
  if (!speed) return {nullptr, "baud", make_error_code(boost::system::errc::invalid_argument)};
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open()
  // from waiting for a carrier.
  int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, "open", fromErrno()};
  // `ec` is built before the call, so close() can't disturb the errno it came from.
  auto fail = [&](std::string_view step, error_code ec) {
    ::close(fd);
    return SerialOpen{nullptr, step, ec};
  };
  if (!::isatty(fd))
    return fail("isatty", make_error_code(boost::system::errc::inappropriate_io_control_operation));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr", fromErrno());
  tio.c_iflag = 0;                     // no translation, stripping or software flow control
  tio.c_oflag = 0;                     // no output processing
  tio.c_lflag = 0;                     // no echo, line editing or signal characters
  // Plain assignment also clears parity, the second stop bit and hardware flow control. On Linux
  // it clears the speed bits too, so the speeds are set afterwards.
  tio.c_cflag = CS8 | CREAD | CLOCAL;  // 8N1, receiver on, modem control lines ignored
  tio.c_cc[VMIN] = 1;                  // a read waits for at least one byte
  tio.c_cc[VTIME] = 0;                 // with no time-out
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
    return fail("cfsetspeed", fromErrno());
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr", fromErrno());
  // The descriptor object owns `fd` from here on and closes it when destroyed.
  return {std::make_shared<asio::posix::stream_descriptor>(ex, fd), {}, {}};
}

const boost::system::error_category& HostPortCategory() {
  // Error categories compare by address, so there must be just one instance.
  static const HostPortCategoryImpl category;
  return category;
}

// Empty parts pass and the port isn't checked for digits: ":80" gives host "" and port "80".
boost::system::result<HostPort> SplitHostPort(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // Handles "[::1]", and must come before the next test, which reads the character after the
    // bracket.
    if (close != std::string_view::npos && close + 1 == address.size())
      return HostPortErrc::missingPort;
    if (close == std::string_view::npos || address[close + 1] != ':')
      return HostPortErrc::badBrackets;
    // For "[::1]:80" `close` is 4, giving "::1" and "80".
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return HostPortErrc::missingPort;
  // A bare "::1" ends here: the first colon is at 0, the last at 1.
  if (address.find(':') != colon) return HostPortErrc::tooManyColons;
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

// Both parameters are taken by value so that they live in the coroutine frame while it is
// suspended.
asio::awaitable<void> WatchLink(Link link, std::function<void(const LinkEnded&)> ended) {
  const LinkEnded e = co_await link.Ended();
  ended(e);
}

}  // namespace vek
