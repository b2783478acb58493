// Opening a bus link, the same way for every program: dial a bus server with one connect
// deadline, open a serial device at one of the standard rates, split host:port, and watch a link
// until it ends. Nothing here prints or ends the process: failures come back as error codes,
// and each program words its own lines and picks its own exit status.
#pragma once

#include <termios.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vek/link.hpp"

namespace vek {

// How long opening a TCP connection to a bus server may take, name look-up included. A server
// that neither accepts nor refuses must not hold a program's start-up for ever; 30 s is also the
// MQTT client's connect time-out, so the whole system has one.
inline constexpr std::chrono::seconds dialTimeout{30};

// Resolves host and connects to its addresses in turn until one takes the connection. After
// `deadline` the attempt under way is abandoned and the result is asio::error::timed_out. The
// socket is left open and connected only on success. The io_context must run on one thread.
boost::asio::awaitable<boost::system::error_code> Dial(
    boost::asio::ip::tcp::socket& sock, std::string host, std::string port,
    std::chrono::steady_clock::duration deadline = dialTimeout);

// Dial for code that runs before its io_context does: blocks the caller until connected, refused
// or out of time.
boost::system::error_code DialNow(boost::asio::ip::tcp::socket& sock, std::string host,
                                  std::string port,
                                  std::chrono::steady_clock::duration deadline = dialTimeout);

// The terminal speed of a rate in baud; absent for rates outside the standard list
// (50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200).
std::optional<speed_t> BaudSpeed(std::int64_t baud);

// The outcome of opening a serial device. On failure `step` names what failed, for the
// program's line: "baud" (a rate outside the list; ec is invalid_argument), "open", "isatty"
// (ec is ENOTTY), "tcgetattr", "cfsetspeed" or "tcsetattr", with the system's error.
struct SerialOpen {
  std::shared_ptr<boost::asio::posix::stream_descriptor> stream;  // null on failure
  std::string_view step;
  boost::system::error_code ec;
};

// Opens a terminal device for reading and writing, not as the controlling terminal, raw: 8N1,
// receiver on, modem control lines ignored, the same rate both ways, no translation, no flow
// control, no echo, no line editing, no signals, no output processing; a read waits for one
// byte, with no time-out. On failure the descriptor is closed again.
SerialOpen OpenSerial(const boost::asio::any_io_executor& ex, const std::string& dev,
                      std::int64_t baud);

// Host and port of an address text. An IPv6 address goes in square brackets ("[::1]:3000",
// "[fe80::1%eth0]:3000"); an empty host means every interface (":3000"). The port is returned as
// written: the caller checks it (a number, or a service name for the resolver).
struct HostPort {
  std::string_view host, port;
};

enum class HostPortErrc {
  missingPort = 1,  // no colon, or nothing but a bracketed host
  tooManyColons,    // a host with a colon outside square brackets
  badBrackets,      // an opening bracket without its closing one followed by ':', or a stray one
};
const boost::system::error_category& HostPortCategory();
inline boost::system::error_code make_error_code(HostPortErrc e) {
  return {static_cast<int>(e), HostPortCategory()};
}

boost::system::result<HostPort> SplitHostPort(std::string_view address);

// Waits until the link ends and hands its end to `ended`: the program's own line and exit
// decision.
boost::asio::awaitable<void> WatchLink(Link link, std::function<void(const LinkEnded&)> ended);

}  // namespace vek

template <>
struct boost::system::is_error_code_enum<vek::HostPortErrc> : std::true_type {};
