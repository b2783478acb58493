// Simulated sensor values and their payloads: text, SenML JSON, CBOR and SenML CBOR.
#include "veksim/readings.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

namespace veksim {
namespace {

// FNV-1a: a stable phase per route.
std::uint32_t routeHash(std::string_view route) {
  // The hash relies on unsigned overflow wrapping modulo 2^32. The cast keeps characters from 0x80
  // up from being sign-extended before the XOR.
  std::uint32_t h = 2166136261u;
  for (char c : route) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

// Moves the wanted decimals in front of the point, rounds and moves them back: 21.534 with 2
// decimals becomes 2153.4, then 2153, then 21.53.
double round(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

}  // namespace

Sample MakeSample(std::string_view route, std::uint64_t seq, double unixTime) {
  // The hash picks one of 1000 evenly spaced phases on the circle, so routes with the same
  // remainder would give the same signal.
  double phase = (routeHash(route) % 1000) / 1000.0 * 2 * std::numbers::pi;
  // Each sample advances x by 1/30 radian, so the main temperature wave repeats after about 188
  // samples.
  double x = static_cast<double>(seq) / 30.0 + phase;
  Sample s;
  s.seq = seq;
  s.time = unixTime;
  // The amplitudes add up to 2.8, which keeps the temperature between 18.2 and 23.8.
  s.temperature = round(21.0 + 2.5 * std::sin(x) + 0.3 * std::sin(7.3 * x), 2);
  s.humidity = round(45.0 + 8.0 * std::cos(x * 0.7), 1);
  return s;
}

std::string TextReading(const Sample& s) {
  return fmt::format("temp={:.2f}C hum={:.1f}%", s.temperature, s.humidity);
}

std::string SenmlJsonReading(const Sample& s, std::string_view baseName) {
  nlohmann::json pack = nlohmann::json::array();
  pack.push_back({{"bn", std::string(baseName)},
                  {"bt", static_cast<std::int64_t>(s.time)},
                  {"n", "temperature"},
                  {"u", "Cel"},
                  {"v", s.temperature}});
  // Carries no base name or time: in SenML those of the first record apply to the records after
  // it.
  pack.push_back({{"n", "humidity"}, {"u", "%RH"}, {"v", s.humidity}});
  return pack.dump();
}

std::vector<std::uint8_t> CborReading(const Sample& s) {
  CborWriter w;
  // The head states the number of pairs, and the writer does not check it, so it must be changed
  // together with the entries below.
  w.Map(3);
  w.Text("seq");
  w.Unsigned(s.seq);
  w.Text("temp");
  w.Double(s.temperature);
  w.Text("hum");
  w.Double(s.humidity);
  return w.Take();
}

std::vector<std::uint8_t> SenmlCborReading(const Sample& s, std::string_view baseName) {
  // SenML CBOR labels: bn -2, bt -3, n 0, u 1, v 2.
  CborWriter w;
  w.Array(2);
  // Five pairs here and three in the second map; the base name and base time appear only in the
  // first.
  w.Map(5);
  w.Int(-2);
  w.Text(baseName);
  w.Int(-3);
  w.Int(static_cast<std::int64_t>(s.time));
  w.Int(0);
  w.Text("temperature");
  w.Int(1);
  w.Text("Cel");
  w.Int(2);
  w.Double(s.temperature);
  w.Map(3);
  w.Int(0);
  w.Text("humidity");
  w.Int(1);
  w.Text("%RH");
  w.Int(2);
  w.Double(s.humidity);
  return w.Take();
}

std::vector<std::uint8_t> Reading(Format f, const Sample& s, std::string_view baseName) {
  auto bytes = [](const std::string& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  switch (f) {
    case Format::Text:
      return bytes(TextReading(s));
    case Format::SenmlJson:
      return bytes(SenmlJsonReading(s, baseName));
    case Format::Cbor:
      return CborReading(s);
    case Format::SenmlCbor:
      return SenmlCborReading(s, baseName);
  }
  // Reached only for a value outside the enum; the caller then gets an empty payload.
  return {};
}

// The major type fills the top three bits. The low five hold a value below 24 directly, or 24 to
// 27 to say that 1, 2, 4 or 8 bytes follow, highest first. Unsigned(500) gives 19 01 f4.
void CborWriter::head(std::uint8_t major, std::uint64_t v) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  auto big = [this](std::uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  if (v < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v <= 0xff) {
    out_.push_back(m | 24);
    big(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(m | 25);
    big(v, 2);
  } else if (v <= 0xffffffff) {
    out_.push_back(m | 26);
    big(v, 4);
  } else {
    out_.push_back(m | 27);
    big(v, 8);
  }
}

// A negative number is stored as -1 - v under major type 1: -25 becomes 24 and is written as 38
// 18. The subtraction cannot overflow, even for the smallest value.
void CborWriter::Int(std::int64_t v) {
  if (v >= 0)
    head(0, static_cast<std::uint64_t>(v));
  else
    head(1, static_cast<std::uint64_t>(-1 - v));
}

// The length in the head counts bytes, not characters.
void CborWriter::Text(std::string_view s) {
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void CborWriter::Bytes(const std::vector<std::uint8_t>& b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// Always written as eight bytes, highest first, even when a shorter float would hold the value
// exactly.
void CborWriter::Double(double v) {
  out_.push_back(0xfb);
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace veksim
