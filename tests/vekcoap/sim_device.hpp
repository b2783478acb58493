// Test peers of the CoAP gateway: a simulated CoAP device behind a bus server played by the test
// (speaking the real frame format), a UDP client, an HTTP client (curl), and the gateway process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vektest.hpp"
#include "vekcoap/coap_message.hpp"

namespace coaptest {

using vektest::Millis;
using namespace std::chrono_literals;

struct Request {
  vek::Data rec;
  std::optional<coap::Message> msg;  // absent when the payload is no CoAP message
};

// The bus server the gateway connects to, with a CoAP device behind it: a thread answers every
// record with what the script returns for it (nothing: a silent device).
class SimDevice {
 public:
  using Script = std::function<std::vector<vek::Data>(const Request&)>;

  explicit SimDevice(Script script);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  std::uint16_t port() const { return peer_.port(); }
  // Waits for the gateway's connection, then answers in the background.
  bool Accept(Millis timeout = 10s);
  // Sends a record of the device's own (unsolicited) onto the link.
  bool Send(const vek::Data& td);
  bool SendRaw(std::string_view bytes);
  // Ends the link from the bus side.
  void CloseLink();

  std::vector<Request> Requests() const;
  // Waits until at least n records have arrived; false on time-out.
  bool WaitRequests(std::size_t n, Millis timeout = 5s) const;

 private:
  void run();

  Script script_;
  vektest::BusPeer peer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeLink_{false};
  std::mutex sendMutex_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
};

// A reply to a request: Acknowledgement to a Confirmable request, else NonConfirmable; the
// request's Message ID and token; the route of the request's record.
vek::Data Answer(const Request& req, std::uint8_t code, std::string payload,
                 std::optional<std::uint32_t> contentFormat = std::nullopt);
// The record of a CoAP message on a route.
vek::Data CoapRecord(std::string route, const coap::Message& m);
// Scripts: echoes "<code>|<uri-path joined by />|<payload>" as text; answers nothing.
std::vector<vek::Data> EchoScript(const Request& req);
std::vector<vek::Data> SilentScript(const Request& req);

coap::Message Msg(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::string token,
                  std::vector<std::string> path, std::string payload = {});
std::string Wire(const coap::Message& m);

// A UDP socket on a loopback address with a kernel-chosen port.
class UdpClient {
 public:
  explicit UdpClient(bool v6 = false);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  std::uint16_t port() const { return port_; }
  bool SendTo(std::uint16_t port, std::string_view bytes);
  std::optional<std::string> Receive(Millis timeout = 5s);

 private:
  int fd_ = -1;
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

// The full path of a program found on PATH (the name itself when none is found).
std::string Which(std::string_view name);

struct HttpAnswer {
  int status = 0;                              // 0: curl failed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// Runs curl with the arguments (after "curl -s -i") and parses its answer.
HttpAnswer Curl(std::vector<std::string> args, Millis timeout = 30s);

// The gateway, started against a SimDevice on free loopback ports, with the link up.
class Gateway {
 public:
  explicit Gateway(SimDevice::Script script, bool verbose = false);
  SimDevice dev;
  vektest::TempDir dir;
  std::uint16_t cport = 0, hport = 0;
  std::optional<vektest::Process> proc;
  std::string Url(std::string_view path) const;
};

}  // namespace coaptest
