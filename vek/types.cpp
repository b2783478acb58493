// Label and port tables of the type codes: the full and the compact label table.
#include "vek/types.hpp"

#include <array>
#include <string_view>

namespace vek {
namespace {

// Builds the label tables and the port table at compile time, so going from a code to its label or
// port is one array access. Going from a label to its code walks the entry list instead. A
// LabelTable only points at one of the two static arrays, so copying it is cheap and the pointer
// stays good for the whole run.
struct Entry {
  std::uint8_t code;
  std::string_view label;
  bool fullOnly;  // absent from the Compact table
};

constexpr Entry entries[] = {
    {TypRaw, "raw", false},
    {TypText, "text", false},
    {TypEnvelope, "envelope", false},
    {TypBline, "bline", false},
    {TypBline2, "bline2", true},
    {TypHci, "hci", false},
    {TypCWB, "CWB", true},
    {TypCoap, "coap", false},
    {TypCbor, "cbor", false},
    {TypCan, "can", false},
    {TypSenmlJSON, "senml_json", false},
    {TypSensmlJSON, "sensml_json", false},
    {TypSenmlCbor, "senml_cbor", false},
    {TypSensmlCbor, "sensml_cbor", false},
    {TypSenmlExi, "senml_exi", false},
    {TypSensmlExi, "sensml_exi", false},
    {TypInflux, "influx", false},
    {TypError, "error", false},
    {TypUnknown, "unknown", true},
};

using Labels = std::array<std::string_view, 256>;

constexpr Labels makeLabels(bool full) {
  // Slots that no entry fills stay empty, which is how a code without a label reads.
  Labels t{};
  for (const auto& e : entries)
    if (full || !e.fullOnly) t[e.code] = e.label;
  return t;
}

constexpr Labels fullLabels = makeLabels(true);
constexpr Labels compactLabels = makeLabels(false);

// Codes 0..117 with a port, in order; each gets 250 more than the one before.
constexpr std::uint8_t portCodes[] = {TypUnused,     TypRaw,       TypText,       TypEnvelope,
                                      TypBline,      TypHci,       TypCoap,       TypCbor,
                                      TypCan,        TypSenmlJSON, TypSensmlJSON, TypSenmlCbor,
                                      TypSensmlCbor, TypSenmlExi,  TypSensmlExi,  TypInflux};

constexpr std::array<std::int32_t, 256> makePorts() {
  std::array<std::int32_t, 256> t{};
  // -1 marks a code without a port, because 0 is the value TypUnused gets.
  for (auto& p : t) p = -1;
  std::int32_t port = 5000;
  for (auto c : portCodes) {
    // TypUnused does not advance the port, so raw gets 5000, text 5250 and influx, the fifteenth,
    // 8500. Inserting a code midway shifts the ports after it.
    t[c] = c == TypUnused ? 0 : port;
    if (c != TypUnused) port += 250;
  }
  t[TypError] = 9000;
  return t;
}

constexpr auto ports = makePorts();

}  // namespace

LabelTable LabelTable::Full() {
  return {Kind::Full, &fullLabels};
}
LabelTable LabelTable::Compact() {
  return {Kind::Compact, &compactLabels};
}

std::uint8_t LabelTable::Code(std::string_view typname) const {
  const bool full = kind_ == Kind::Full;
  for (const auto& e : entries)
    if (e.label == typname && (full || !e.fullOnly)) return e.code;
  return full ? TypError : TypUnknown;
}

std::optional<std::int16_t> TypPort(std::uint8_t code) {
  if (ports[code] < 0) return std::nullopt;
  // The largest port is 9000, so the cast loses nothing.
  return static_cast<std::int16_t>(ports[code]);
}

}  // namespace vek
