// TLS to the broker, in a module of its own that is loaded only by a client told to use TLS: a
// program that never speaks TLS never maps the TLS library (about 1.7 MiB resident). The module
// works on the connected socket the client owns, non-blocking; the client waits for readiness
// on its io_context when an operation asks for it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace mqtt::tls {

struct Settings {
  std::string cafile;    // empty: the system's trusted authorities
  std::string certfile;  // client certificate chain, with keyfile
  std::string keyfile;   // empty: the key is in certfile
};

// How an operation ended: done (with `bytes` moved), or waiting for the socket.
enum class Step { done, wantRead, wantWrite, closed, failed };

struct Result {
  Step step = Step::failed;
  std::size_t bytes = 0;
};

// One TLS session over a connected, non-blocking socket; it never closes the socket.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result Handshake() = 0;
  virtual Result Read(void* data, std::size_t size) = 0;
  // Writes some of data (at least one record's worth); repeat with the rest.
  virtual Result Write(const void* data, std::size_t size) = 0;
  // What the last failed operation ran into.
  virtual std::string Error() const = 0;
};

class Context {
 public:
  virtual ~Context() = default;
  // A client session to `host`, whose certificate must name it (a DNS name or an IP address).
  virtual std::unique_ptr<Connection> Open(int fd, const std::string& host, std::string& error) = 0;
};

// Loads the module (once) and makes a client context; null with the error text on failure.
std::unique_ptr<Context> MakeContext(const Settings& settings, std::string& error);

// The module's one entry point.
using MakeContextFunction = Context* (*)(const Settings& settings, std::string& error);
inline constexpr const char* entryPoint = "vek_mqtt_tls_context";
// Its file, found in ../lib/vek beside the program's own directory.
inline constexpr const char* moduleFile = "vek-mqtt-tls.so";

}  // namespace mqtt::tls
