// Reads the simulator's configuration: listen and connect addresses, devices per route.
#include "veksim/config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "vek/bus_open.hpp"

namespace veksim {
namespace {

using nlohmann::json;

// Turns JSON text into a Config, or into one error text that says what was wrong. ParseConfig
// walks the parsed tree from the top; the helpers check single values and leave through fail,
// whose ConfigError is caught in ParseConfig alone and becomes the string result. The first error
// ends the parse, so no half-filled Config is returned. LoadConfig wraps the file read around
// ParseConfig, while ParseEndpoint and RouteError check single texts and return their errors
// instead of throwing.
struct ConfigError {
  std::string text;
};

[[noreturn]] void fail(std::string text) {
  throw ConfigError{std::move(text)};
}

// Fails at the first key that is not among the allowed ones. `obj` must be a JSON object, which
// both callers check beforehand.
void onlyKeys(const json& obj, std::string_view where,
              std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.items()) {
    bool ok = false;
    for (auto key : keys) ok = ok || k == key;
    if (!ok) fail(fmt::format("{}: unknown key \"{}\"", where, k));
  }
}

// The key must be present: at() throws a JSON exception for a missing one, which ParseConfig does
// not turn into an error text. Callers therefore test contains() first.
std::string text(const json& obj, const char* key, std::string_view where) {
  const json& v = obj.at(key);
  if (!v.is_string()) fail(fmt::format("{}: \"{}\" must be a string", where, key));
  return v.get<std::string>();
}

std::int64_t integer(const json& obj, const char* key, std::string_view where, std::int64_t lo,
                     std::int64_t hi) {
  // A number written with a fraction or exponent, even 1000.0, is stored as floating point and
  // refused here.
  const json& v = obj.at(key);
  if (!v.is_number_integer()) fail(fmt::format("{}: \"{}\" must be a whole number", where, key));
  auto n = v.get<std::int64_t>();
  if (n < lo || n > hi)
    fail(fmt::format("{}: \"{}\" must lie between {} and {}", where, key, lo, hi));
  return n;
}

std::chrono::milliseconds period(const json& obj, const char* key, std::string_view where,
                                 std::chrono::milliseconds def) {
  if (!obj.contains(key)) return def;
  // Below 1 ms the timer would spin; a day is far beyond any use.
  return std::chrono::milliseconds(integer(obj, key, where, 1, 86'400'000));
}

// A missing key gives an empty list; the first bad entry fails the whole list.
std::vector<Endpoint> endpoints(const json& root, const char* key) {
  std::vector<Endpoint> out;
  if (!root.contains(key)) return out;
  const json& list = root.at(key);
  if (!list.is_array()) fail(fmt::format("\"{}\" must be a list of \"host:port\" texts", key));
  for (const json& e : list) {
    if (!e.is_string()) fail(fmt::format("\"{}\" must be a list of \"host:port\" texts", key));
    auto r = ParseEndpoint(e.get<std::string>());
    if (auto* err = std::get_if<std::string>(&r)) fail(fmt::format("\"{}\": {}", key, *err));
    out.push_back(std::get<Endpoint>(r));
  }
  return out;
}

DeviceConfig device(const json& d, std::size_t index) {
  std::string where = fmt::format("device {}", index + 1);
  if (!d.is_object()) fail(where + ": must be an object");
  if (!d.contains("device")) fail(where + ": \"device\" is missing");
  if (!d.contains("route")) fail(where + ": \"route\" is missing");
  DeviceConfig desc;
  desc.route = text(d, "route", where);
  if (auto err = RouteError(desc.route); !err.empty()) fail(where + ": " + err);
  std::string kind = text(d, "device", where);
  if (kind == "echo") {
    // The allowed keys depend on the kind, so period_ms is accepted for readings but is an unknown
    // key for echo.
    onlyKeys(d, where, {"device", "route"});
    desc.kind = EchoConfig{};
  } else if (kind == "readings") {
    onlyKeys(d, where, {"device", "route", "format", "period_ms", "name"});
    ReadingsConfig r;
    if (d.contains("format")) {
      std::string f = text(d, "format", where);
      if (f == "text")
        r.format = Format::Text;
      else if (f == "senml_json")
        r.format = Format::SenmlJson;
      else if (f == "cbor")
        r.format = Format::Cbor;
      else if (f == "senml_cbor")
        r.format = Format::SenmlCbor;
      else
        fail(where + ": \"format\" must be text, senml_json, cbor or senml_cbor");
    }
    // Passing the field's initial value as the default keeps the 1000 ms of ReadingsConfig when
    // the key is absent.
    r.period = period(d, "period_ms", where, r.period);
    if (d.contains("name")) r.name = text(d, "name", where);
    desc.kind = r;
  } else if (kind == "coap") {
    onlyKeys(d, where, {"device", "route", "temp_format", "observe_ms"});
    CoapConfig c;
    if (d.contains("temp_format")) {
      c.tempFormat = static_cast<int>(integer(d, "temp_format", where, 0, 65535));
      if (c.tempFormat != 0 && c.tempFormat != 50)
        fail(where + ": \"temp_format\" must be 0 (text/plain) or 50 (application/json)");
    }
    c.observePeriod = period(d, "observe_ms", where, c.observePeriod);
    desc.kind = c;
  } else {
    fail(fmt::format("{}: unknown device \"{}\" (echo, readings or coap)", where, kind));
  }
  return desc;
}

}  // namespace

std::string_view FormatLabel(Format f) {
  switch (f) {
    case Format::Text:
      return "text";
    case Format::SenmlJson:
      return "senml_json";
    case Format::Cbor:
      return "cbor";
    case Format::SenmlCbor:
      return "senml_cbor";
  }
  return "raw";
}

Config DefaultConfig() {
  Config c;
  c.listen = {{"127.0.0.1", 3000}, {"127.0.0.1", 3001}};
  c.devices = {
      {"2", EchoConfig{}},
      {"4", ReadingsConfig{Format::Text, std::chrono::milliseconds(1000), ""}},
      {"5", ReadingsConfig{Format::SenmlJson, std::chrono::milliseconds(2000), ""}},
      {"6", ReadingsConfig{Format::Cbor, std::chrono::milliseconds(5000), ""}},
      {"1.3.4", CoapConfig{0, std::chrono::milliseconds(1000)}},
  };
  return c;
}

std::variant<Config, std::string> ParseConfig(std::string_view input) {
  json root;
  try {
    root = json::parse(input);
  } catch (const json::parse_error& e) {
    return fmt::format("not valid JSON: {}", e.what());
  }
  try {
    if (!root.is_object()) fail("the file must hold one JSON object");
    onlyKeys(root, "configuration", {"listen", "connect", "devices"});
    Config c;
    c.listen = endpoints(root, "listen");
    c.connect = endpoints(root, "connect");
    if (root.contains("devices")) {
      const json& list = root.at("devices");
      if (!list.is_array()) fail("\"devices\" must be a list");
      std::set<std::string> routes;
      for (std::size_t i = 0; i < list.size(); ++i) {
        DeviceConfig d = device(list[i], i);
        // insert() reports false when the route is already there, so the error names the later of
        // the two devices. Comparing text is enough because RouteError refuses leading zeros: "2"
        // and "02" cannot both get this far.
        if (!routes.insert(d.route).second)
          fail(fmt::format("device {}: route {} is taken by another device", i + 1, d.route));
        c.devices.push_back(std::move(d));
      }
    }
    return c;
  } catch (const ConfigError& e) {
    return e.text;
  }
}

std::variant<Config, std::string> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("cannot open {}", path);
  // One byte more than the limit tells a file that fits from one that is too long: 1048576 bytes
  // leave the last place unused and pass, while a longer file fills all 1048577 and is refused
  // without reading the rest.
  std::string data(maxConfigSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case, so only
  // badbit counts as a read error. gcount() then gives the true length.
  if (in.bad()) return fmt::format("cannot read {}", path);
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > maxConfigSize)
    return fmt::format("{} is larger than {} bytes", path, maxConfigSize);
  auto r = ParseConfig(data);
  if (auto* err = std::get_if<std::string>(&r)) return fmt::format("{}: {}", path, *err);
  return r;
}

std::variant<Endpoint, std::string> ParseEndpoint(std::string_view s) {
  auto split = vek::SplitHostPort(s);
  if (!split)
    return fmt::format("\"{}\" is not {}", s, s.starts_with('[') ? "[host]:port" : "host:port");
  const std::string_view host = split->host, port = split->port;
  if (host.empty()) return fmt::format("\"{}\" has no host", s);
  unsigned value = 0;
  // from_chars takes no sign or leading space and stops at the first non-digit, so for "8x" p
  // falls short of the end. The unsigned type lets 70000 be read and then refused by the range
  // test. Port 0 passes.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return fmt::format("\"{}\" has no valid port", s);
  return Endpoint{std::string(host), static_cast<std::uint16_t>(value)};
}

// A host with a colon gets its brackets back so that ParseEndpoint can split the result again:
// "::1" and 4001 give "[::1]:4001".
std::string ToString(const Endpoint& e) {
  if (e.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", e.host, e.port);
  return fmt::format("{}:{}", e.host, e.port);
}

// Walks the route one part at a time. For "1.3" the first pass takes "1" and moves start to 2; the
// second takes "3", finds no further dot and returns the empty text. After a trailing dot, as in
// "1.", start equals the length, so the part is empty and refused.
std::string RouteError(std::string_view route) {
  if (route.empty()) return "the route is empty";
  std::size_t start = 0;
  for (;;) {
    auto dot = route.find('.', start);
    auto part = route.substr(start, dot == std::string_view::npos ? route.npos : dot - start);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // A leading zero would never match: routes arrive from the bus in canonical form.
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() ||
        (part.size() > 1 && part[0] == '0'))
      return fmt::format("route \"{}\" is not channel numbers joined by dots", route);
    // At most three digits get here, so n is 999 at most: "128" is reported as out of range, while
    // "1234" was already refused as malformed.
    if (n > 127) return fmt::format("route \"{}\": channel {} is above 127", route, n);
    if (dot == std::string_view::npos) return "";
    start = dot + 1;
  }
}

}  // namespace veksim
