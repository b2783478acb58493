// Tests of opening the bus: host:port splitting, the serial rate table and opening on a
// pseudo-terminal, dialing on loopback (success, refusal, the deadline), the watch of a link.
#include "vek/bus_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "vek/memstream.hpp"

namespace vek {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A row whose error is empty expects a split and compares both halves. A row with an error expects
// exactly that code, and its host and port are not looked at.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    std::string_view host, port;
    std::optional<HostPortErrc> error;
  } cases[] = {
      {"localhost:3000", "localhost", "3000", {}},
      {"127.0.0.1:3001", "127.0.0.1", "3001", {}},
      {":5683", "", "5683", {}},
      {"host:", "host", "", {}},
      {":", "", "", {}},
      {"host:http", "host", "http", {}},
      {"[::1]:3000", "::1", "3000", {}},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", {}},
      {"[::]:0", "::", "0", {}},
      {"[]:80", "", "80", {}},
      {"[::1]:", "::1", "", {}},
      {"[a]:1:2", "a", "1:2", {}},  // the port is the caller's to check
      {"", "", "", HostPortErrc::missingPort},
      {"localhost", "", "", HostPortErrc::missingPort},
      {"[::1]", "", "", HostPortErrc::missingPort},
      {"::1:3000", "", "", HostPortErrc::tooManyColons},
      {"a:b:c", "", "", HostPortErrc::tooManyColons},
      {"[::1:3000", "", "", HostPortErrc::badBrackets},
      {"[::1]3000", "", "", HostPortErrc::badBrackets},
      {"[::1]x:3000", "", "", HostPortErrc::badBrackets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), make_error_code(*c.error));
    } else {
      // This has to stop the test: on a failed result operator-> gives a null pointer, which the
      // next two checks would read through.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(make_error_code(HostPortErrc::missingPort).message(), "missing port in address");
}

// Shared by the rate-table test and the pseudo-terminal test, so a rate added here is checked in
// both. A B constant need not equal its rate as a number, hence the pairs.
const std::pair<std::int64_t, speed_t> standardRates[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},
    {150, B150},     {200, B200},     {300, B300},     {600, B600},
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

TEST(BaudSpeed, StandardRatesOnly) {
  for (auto [baud, speed] : standardRates) EXPECT_EQ(BaudSpeed(baud), speed) << baud;
  // Neighbours of listed rates (49, 9601) and faster rates must be absent, not rounded. The last
  // value is 2^32 + 50: cut to 32 bits it would become 50 and pass as a listed rate, so the
  // look-up has to compare all 64 bits.
  for (std::int64_t baud : std::initializer_list<std::int64_t>{
           0, -1, -9600, 1, 49, 1000, 9601, 14400, 230400, 250000, 460800, 1000000, 4294967346})
    EXPECT_EQ(BaudSpeed(baud), std::nullopt) << baud;
}

// A pseudo-terminal pair, closed at the end of the test.
struct Pty {
  Pty() {
    char buf[256];
    // openpty writes the slave's device path into buf. OpenSerial takes a path, so the tests reach
    // the slave by that name and not by this descriptor.
    ok = ::openpty(&master, &slave, buf, nullptr, nullptr) == 0;
    if (ok) name = buf;
  }
  ~Pty() {
    // Without ok both descriptors are still -1 and there is nothing to close.
    if (ok) ::close(master), ::close(slave);
  }
  bool ok = false;
  int master = -1, slave = -1;
  std::string name;
};

TEST(OpenSerial, SetsEveryStandardRateRawAnd8N1) {
  Pty pty;
  ASSERT_TRUE(pty.ok);
  asio::io_context io;
  for (auto [baud, speed] : standardRates) {
    SCOPED_TRACE(baud);
    // The Pty keeps its own slave descriptor open over all rounds, so the terminal always has an
    // open slave between one OpenSerial and the next.
    SerialOpen r = OpenSerial(io.get_executor(), pty.name, baud);
    ASSERT_TRUE(r.stream) << r.step << ": " << r.ec.message();
    termios tio{};
    // Reads the settings back from the device, so the checks see what the terminal accepted and
    // not merely what was requested.
    ASSERT_EQ(::tcgetattr(r.stream->native_handle(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), speed);
    EXPECT_EQ(::cfgetospeed(&tio), speed);
    // CSIZE is a multi-bit field, so it is masked and compared as a whole; testing the CS8 bits
    // alone would not be an exact check.
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
  }
  // Raw both ways: bytes a line discipline would change pass unchanged.
  SerialOpen r = OpenSerial(io.get_executor(), pty.name, 115200);
  ASSERT_TRUE(r.stream);
  // The explicit length keeps the zero byte, which would otherwise end the string after four. With
  // the matching mode left on, \r would turn into \n (ICRNL), \x03 would raise an interrupt
  // (ISIG), \x11 would be swallowed as flow control (IXON) and \xff would lose its top bit
  // (ISTRIP).
  const std::string bytes("\r\n\x03\x11\x00\xff", 6);
  ASSERT_EQ(::write(pty.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  std::string got;
  // A read may return only part of the six bytes, so the pieces are joined. Each read that yields
  // nothing costs a 5 ms sleep, so 200 tries sleep for about 1 s in total.
  for (int tries = 0; tries < 200 && got.size() < bytes.size(); ++tries) {
    char buf[16];
    ssize_t n = ::read(r.stream->native_handle(), buf, sizeof buf);
    if (n > 0)
      got.append(buf, std::size_t(n));
    else
      ::usleep(5000);
  }
  EXPECT_EQ(got, bytes);
}

TEST(OpenSerial, Refusals) {
  Pty pty;
  ASSERT_TRUE(pty.ok);
  // mkstemp overwrites the X characters in place, so this must be a writable array. The result is
  // a regular file: it opens, but is not a terminal, which leads to the "isatty" step.
  char file[] = "/tmp/vek-serial-XXXXXX";
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  asio::io_context io;
  struct Case {
    std::string dev;
    std::int64_t baud;
    std::string_view step;
    boost::system::errc::errc_t errc;
  } cases[] = {
      {pty.name, 12345, "baud", boost::system::errc::invalid_argument},
      {pty.name, 250000, "baud", boost::system::errc::invalid_argument},
      {"/nonexistent/tty", 9600, "open", boost::system::errc::no_such_file_or_directory},
      {file, 9600, "isatty", boost::system::errc::inappropriate_io_control_operation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev);
    SerialOpen r = OpenSerial(io.get_executor(), c.dev, c.baud);
    EXPECT_FALSE(r.stream);
    EXPECT_EQ(r.step, c.step);
    // Compares with a portable condition, so a system error such as ENOENT matches
    // no_such_file_or_directory although the categories differ.
    EXPECT_TRUE(r.ec == make_error_condition(c.errc)) << r.ec.message();
  }
  // The loop uses only EXPECT checks, so a failing row still gets here and the file is removed.
  std::remove(file);
}

// Runs Dial to its end on a fresh io_context, bounded in time by the deadline given.
error_code dialOnce(asio::io_context& io, tcp::socket& sock, std::string host, std::string port,
                    std::chrono::milliseconds deadline) {
  // Stays empty until Dial completes, which keeps "not finished" apart from a success, whose code
  // is zero.
  std::optional<error_code> out;
  asio::co_spawn(io, Dial(sock, std::move(host), std::move(port), deadline),
                 [&out](std::exception_ptr e, error_code ec) {
                   // Thrown inside a handler, the exception leaves through run_for and reaches the
                   // calling test.
                   if (e) std::rethrow_exception(e);
                   out = ec;
                 });
  // Returns as soon as the context has no work left; the extra 5 s only count when Dial overruns
  // its deadline. With 300 ms the limit is 5.3 s, after which would_block reports that no result
  // came.
  io.run_for(deadline + std::chrono::seconds(5));
  return out.value_or(asio::error::would_block);
}

TEST(Dial, ConnectsOnLoopbackAndReportsARefusal) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the dial. No accept is needed:
  // the listen queue completes the connection.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acc.local_endpoint().port());
  tcp::socket sock(io);
  EXPECT_EQ(dialOnce(io, sock, "127.0.0.1", port, std::chrono::seconds(5)), error_code());
  EXPECT_TRUE(sock.is_open());
  EXPECT_EQ(sock.remote_endpoint().port(), acc.local_endpoint().port());

  // The same port once nobody listens on it any more.
  acc.close();
  sock.close();
  // The first run ended for lack of work and left the context stopped; without a restart the next
  // run_for would return at once and dialOnce would give would_block.
  io.restart();
  tcp::socket refused(io);
  EXPECT_EQ(dialOnce(io, refused, "127.0.0.1", port, std::chrono::seconds(5)),
            asio::error::connection_refused);
  EXPECT_FALSE(refused.is_open());
}

// Both parameters are references held across the wait, so the socket and the string must outlive
// the coroutine.
asio::awaitable<void> readSome(tcp::socket& s, std::string& out) {
  char buf[8];
  std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  out.assign(buf, n);
}

TEST(Dial, NowConnectsOnTheCallersContext) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket sock(io);
  // Nothing is running io at this point, so DialNow has to finish without the caller's help.
  EXPECT_EQ(DialNow(sock, "127.0.0.1", std::to_string(acc.local_endpoint().port())), error_code());
  ASSERT_TRUE(sock.is_open());
  tcp::socket peer = acc.accept();
  // The socket works on the caller's io_context.
  std::string got;
  asio::co_spawn(io, readSome(sock, got), asio::detached);
  asio::write(peer, asio::buffer(std::string_view("hi")));
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, "hi");
}

// A listener whose queue of connections is full drops further connection requests: the dial
// neither connects nor is refused, and only the deadline ends it.
TEST(Dial, GivesUpAtTheDeadline) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // The bind used port 0, so only now does addr hold the real port, which the fillers and the dial
  // below both use.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Fill the queue; never accept. A few connections are enough for a queue of length 0 or 1.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hold up the test
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  ::usleep(50000);
  asio::io_context io;
  tcp::socket sock(io);
  const auto start = std::chrono::steady_clock::now();
  error_code ec = dialOnce(io, sock, "127.0.0.1", std::to_string(ntohs(addr.sin_port)),
                           std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  // Everything is closed before the skip and the checks, so the descriptors are released on each
  // of those paths.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  if (!ec) GTEST_SKIP() << "this kernel took a connection beyond a full listen queue";
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_FALSE(sock.is_open());
  // The lower bound shows that the dial waited out its deadline and did not fail early with the
  // same code.
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST(WatchLink, HandsTheEndToTheProgram) {
  struct Case {
    error_code ec;
    LinkEnd how;
  } cases[] = {{asio::error::eof, LinkEnd::PeerClosed},
               {asio::error::connection_reset, LinkEnd::ReadError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    asio::io_context io;
    auto s = std::make_shared<MemStream>(io.get_executor());
    Link link(s, LabelTable::Full());
    std::vector<LinkEnded> seen;
    asio::co_spawn(io, WatchLink(link, [&seen](const LinkEnded& e) { seen.push_back(e); }),
                   asio::detached);
    // The link is still open, so this run gives a premature callback the chance to show up.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(seen.empty()) << "no end before the end";
    io.restart();
    s->End(c.ec);
    io.run_for(std::chrono::milliseconds(50));
    // Exactly one call is required, and stopping here also protects the seen[0] accesses below
    // from an empty vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].how, c.how);
    EXPECT_EQ(seen[0].ec, c.ec);
  }
}

}  // namespace
}  // namespace vek
