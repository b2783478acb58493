// Test peers of the CoAP gateway.
#include "tests/vekcoap/sim_device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace coaptest {

SimDevice::SimDevice(Script script)
    : script_(std::move(script)), peer_(vektest::BusPeer::Listen()) {}

// run() checks stop_ again after at most one 20 ms wait plus the handling of one record, so the
// join is short. If Accept never succeeded there is no thread to join.
SimDevice::~SimDevice() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// The thread starts once the peer is connected, so run() can use peer_ right away. Accept may
// succeed just once per device: assigning to a std::thread that is still joinable terminates the
// program.
bool SimDevice::Accept(Millis timeout) {
  if (!peer_.Accept(timeout)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The device's whole life on the link: receive a record, parse it if it is CoAP, ask the script,
// store the request, wake waiting tests, send the replies. No mutex is held while the script runs.
void SimDevice::run() {
  bool closed = false;
  while (!stop_) {
    // The link is closed on this thread because Receive below uses peer_ without a lock.
    // sendMutex_ keeps out a Send from the test thread, and exchange clears the flag so that the
    // close happens once per call.
    if (closeLink_.exchange(false)) {
      std::lock_guard lk(sendMutex_);
      peer_.Close();
      closed = true;
    }
    // After the close the loop just idles until the destructor stops it. The stored requests stay
    // readable.
    if (closed) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto td = peer_.Receive(20ms);
    if (!td) continue;
    // msg stays empty for other record types and for CoAP payloads that do not parse, so scripts
    // have to check it before use.
    Request req{*td, std::nullopt};
    if (td->Typ == "coap")
      if (auto m = coap::Parse(td->Payload.span())) req.msg = std::move(*m);
    auto replies = script_(req);
    {
      std::lock_guard lk(m_);
      // Must come before the replies are sent: tests read Requests() as soon as they have received
      // a reply and expect its request to be there.
      requests_.push_back(req);
    }
    cv_.notify_all();
    // Held over all replies, so a record sent by the test cannot land between two replies to one
    // request.
    std::lock_guard lk(sendMutex_);
    for (const auto& r : replies) peer_.Send(r);
  }
}

bool SimDevice::Send(const vek::Data& td) {
  std::lock_guard lk(sendMutex_);
  return peer_.Send(td);
}

bool SimDevice::SendRaw(std::string_view bytes) {
  std::lock_guard lk(sendMutex_);
  return peer_.SendRaw(bytes);
}

// Just sets a flag and returns. The link is closed on the next pass of run(), usually within 20
// ms.
void SimDevice::CloseLink() {
  closeLink_ = true;
}

std::vector<Request> SimDevice::Requests() const {
  // Returns a copy, so the caller can go on using it while the device thread adds further
  // requests.
  std::lock_guard lk(m_);
  return requests_;
}

// n counts all requests since the start, not new ones: after one request, WaitRequests(2) waits
// for the second. Returns false when the time runs out.
bool SimDevice::WaitRequests(std::size_t n, Millis timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

vek::Data CoapRecord(std::string route, const coap::Message& m) {
  return vek::Data{std::move(route), "coap", vek::Bytes::Copy(Wire(m))};
}

vek::Data Answer(const Request& req, std::uint8_t code, std::string payload,
                 std::optional<std::uint32_t> contentFormat) {
  coap::Message r;
  // A confirmable request is answered by an acknowledgement, anything else by a non-confirmable
  // message. With the copied id and token a CoAP client can match the reply. Without a parsed
  // request the id is 0 and the token empty.
  r.type =
      req.msg && req.msg->type == coap::Confirmable ? coap::Acknowledgement : coap::NonConfirmable;
  r.code = code;
  r.messageID = req.msg ? req.msg->messageID : 0;
  r.token = req.msg ? req.msg->token : "";
  if (contentFormat) r.SetUint(coap::ContentFormat, *contentFormat);
  r.payload = std::move(payload);
  return CoapRecord(req.rec.Ch, r);
}

// Answers with "code|path|payload" as plain text: a PUT of "on" to path led gives "3|led|on".
// Records without a parsed message get no answer.
std::vector<vek::Data> EchoScript(const Request& req) {
  if (!req.msg) return {};
  std::string path;
  for (const auto& v : req.msg->Values(coap::UriPath)) path += (path.empty() ? "" : "/") + v;
  return {Answer(req, coap::Content,
                 std::to_string(req.msg->code) + "|" + path + "|" + req.msg->payload, 0)};
}

std::vector<vek::Data> SilentScript(const Request&) {
  return {};
}

coap::Message Msg(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::string token,
                  std::vector<std::string> path, std::string payload) {
  coap::Message m;
  m.type = type;
  m.code = code;
  m.messageID = id;
  m.token = std::move(token);
  m.SetValues(coap::UriPath, std::move(path));
  m.payload = std::move(payload);
  return m;
}

std::string Wire(const coap::Message& m) {
  auto w = coap::Encode(m);
  // A message that cannot be encoded is a mistake in the test itself, so it throws here instead of
  // sending something else.
  if (!w) throw std::runtime_error("test message cannot be encoded");
  return std::string(w->begin(), w->end());
}

UdpClient::UdpClient(bool v6) : v6_(v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp socket");
  // Asks for 1 MiB each way so that a burst of replies can wait until the test reads it. The
  // results are ignored because the system may grant less.
  int big = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // Zeroed, so the port stays 0 and bind picks a free one. getsockname then fills in the chosen
  // port.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    throw std::runtime_error("udp bind");
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

UdpClient::~UdpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends to the loopback address of the socket's own family and returns true when the whole
// datagram was accepted, which does not say that it was received.
bool UdpClient::SendTo(std::uint16_t port, std::string_view bytes) {
  sockaddr_storage ss{};
  socklen_t len;
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> UdpClient::Receive(Millis timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A time-out gives 0 and an error -1; both come back as nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than the 65535 bytes a UDP length field can express, so no datagram is cut short. An
  // empty datagram gives an empty string, not nullopt.
  std::string buf(70000, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Searches the PATH directories in order and returns the first executable match. If there is none,
// the bare name is returned and starting it is left to fail at the caller.
std::string Which(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    // For the last directory colon is npos, and substr then takes everything that is left.
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::string(name);
}

HttpAnswer Curl(std::vector<std::string> args, Millis timeout) {
  // "-i" puts the status line and headers in front of the body on standard output, which is what
  // the parsing below relies on.
  std::vector<std::string> argv = {Which("curl"), "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vektest::Run(argv, timeout);
  HttpAnswer a;
  // When curl itself fails, the answer is returned as default-constructed, so the caller's status
  // check fails.
  if (r.status != 0) return a;
  std::string_view out = r.out;
  // Skip interim answers (100 Continue).
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    std::string_view head = out.substr(0, end);
    std::string_view rest = out.substr(end + 4);
    auto sp = head.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at index 8, and the three characters after it
    // are "404".
    int status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
    if (status == 100) {
      out = rest;
      continue;
    }
    a.status = status;
    // pos points at the line break in front of the next header, so starting at the first one skips
    // the status line. Without any headers the loop does not run.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line =
          head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive, so they are stored in lower case and tests must look
        // them up that way.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // A repeated header is joined in order of arrival: values "a" and "b" become "a, b".
        auto& slot = a.headers[name];
        slot += (slot.empty() ? "" : ", ") + std::string(value);
      }
      pos = next;
    }
    a.body = std::string(rest);
    return a;
  }
}

// dev is already listening when the gateway is started, so its port can go on the command line.
// Then the link is accepted, and after that the start messages are awaited.
Gateway::Gateway(SimDevice::Script script, bool verbose) : dev(std::move(script)) {
  cport = vektest::FreeUdpPort();
  hport = vektest::FreeTcpPort();
  std::vector<std::string> argv = {
      vektest::Program("vekcoap"), "--turl",    "127.0.0.1",           "--tport",
      std::to_string(dev.port()),  "--cport",   std::to_string(cport), "--hport",
      std::to_string(hport),       "--cfgpath", dir.path().string()};
  if (verbose) argv.push_back("--verbose");
  vektest::ProcessOptions opts;
  // The gateway runs in its own temporary directory, which is also its configuration path, so
  // tests do not share files.
  opts.cwd = dir.path();
  proc.emplace(vektest::Process::Start(argv, opts));
  if (!dev.Accept(10s)) throw std::runtime_error("gateway did not connect: " + proc->Stderr());
  // Both messages must be there before a test begins. A datagram sent before the CoAP port is open
  // would be lost, as UDP does not repeat it.
  if (!proc->WaitStderr("Accepts CoAP requests on port") ||
      !proc->WaitStdout("http server started on"))
    throw std::runtime_error("gateway did not start: " + proc->Stdout() + proc->Stderr());
}

// The path is appended unchanged, so it must start with a slash and already be percent-encoded
// where that is needed.
std::string Gateway::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(hport) + std::string(path);
}

}  // namespace coaptest
