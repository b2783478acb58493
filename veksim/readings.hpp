// Simulated sensor values and their payloads: text, SenML JSON, CBOR and SenML CBOR.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veksim/config.hpp"

namespace veksim {

struct Sample {
  std::uint64_t seq = 0;
  double time = 0;         // Unix time in seconds
  double temperature = 0;  // degrees Celsius, two decimals
  double humidity = 0;     // percent relative humidity, one decimal
};

// A smooth, repeatable signal: the same route, sequence number and time give the same values,
// and devices on different routes drift apart.
Sample MakeSample(std::string_view route, std::uint64_t seq, double unixTime);

// temp=21.53C hum=45.2%
std::string TextReading(const Sample& s);
// [{"bn":"<name>","bt":<time>,"n":"temperature","u":"Cel","v":21.53},{"n":"humidity","u":"%RH","v":45.2}]
std::string SenmlJsonReading(const Sample& s, std::string_view baseName);
// {"seq": n, "temp": t, "hum": h}
std::vector<std::uint8_t> CborReading(const Sample& s);
// The SenML JSON pack with the integer keys of SenML CBOR.
std::vector<std::uint8_t> SenmlCborReading(const Sample& s, std::string_view baseName);

std::vector<std::uint8_t> Reading(Format f, const Sample& s, std::string_view baseName);

// Minimal CBOR writer for the payloads above (definite lengths, shortest heads).
class CborWriter {
 public:
  void Unsigned(std::uint64_t v) { head(0, v); }
  void Int(std::int64_t v);
  void Text(std::string_view s);
  void Bytes(const std::vector<std::uint8_t>& b);
  void Array(std::size_t n) { head(4, n); }
  void Map(std::size_t n) { head(5, n); }
  void Double(double v);
  void Bool(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t v);
  std::vector<std::uint8_t> out_;
};

}  // namespace veksim
