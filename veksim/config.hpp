// The simulator's configuration: where it listens and connects, and which devices sit on which
// routes. Read from a JSON file, or the built-in default.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veksim {

// Longest configuration file read.
inline constexpr std::size_t maxConfigSize = 1 << 20;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

enum class Format { Text, SenmlJson, Cbor, SenmlCbor };

// The type label a reading of this format is sent with.
std::string_view FormatLabel(Format f);

struct EchoConfig {};

struct ReadingsConfig {
  Format format = Format::Text;
  std::chrono::milliseconds period{1000};
  std::string name;  // base name of SenML packs; empty: "veksim:<route>:"
};

struct CoapConfig {
  int tempFormat = 0;  // Content-Format of temp: 0 (text/plain) or 50 (application/json)
  std::chrono::milliseconds observePeriod{1000};
};

struct DeviceConfig {
  std::string route;
  std::variant<EchoConfig, ReadingsConfig, CoapConfig> kind;
};

struct Config {
  std::vector<Endpoint> listen;
  std::vector<Endpoint> connect;
  std::vector<DeviceConfig> devices;
};

// The configuration used without a file: listens on 127.0.0.1 ports 3000 and 3001 (the gateways'
// defaults) with an echo device, three reading devices and a CoAP device.
Config DefaultConfig();

// Parses a configuration file's text. Returns the error text on failure (unknown keys and
// out-of-range values are errors, so typos do not pass silently).
std::variant<Config, std::string> ParseConfig(std::string_view text);

// Reads and parses a file, bounded by maxConfigSize.
std::variant<Config, std::string> LoadConfig(const std::string& path);

// "host:port"; an IPv6 host in brackets. Returns the error text on failure.
std::variant<Endpoint, std::string> ParseEndpoint(std::string_view text);
std::string ToString(const Endpoint& e);

// Empty when `route` is decimal channel numbers 0..127 joined by dots; else the reason.
std::string RouteError(std::string_view route);

}  // namespace veksim
