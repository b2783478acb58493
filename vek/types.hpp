// Type codes, their labels and ports, the library's published constants and the Verbose switch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vek {

inline constexpr std::uint8_t TypUnused = 0;
inline constexpr std::uint8_t TypRaw = 1;
inline constexpr std::uint8_t TypText = 2;
inline constexpr std::uint8_t TypEnvelope = 5;
inline constexpr std::uint8_t TypBline = 17;
inline constexpr std::uint8_t TypBline2 = 18;
inline constexpr std::uint8_t TypHci = 21;
inline constexpr std::uint8_t TypCWB = 22;
inline constexpr std::uint8_t TypCoap = 33;
inline constexpr std::uint8_t TypCbor = 60;
inline constexpr std::uint8_t TypCan = 65;
inline constexpr std::uint8_t TypSenmlJSON = 110;
inline constexpr std::uint8_t TypSensmlJSON = 111;
inline constexpr std::uint8_t TypSenmlCbor = 112;
inline constexpr std::uint8_t TypSensmlCbor = 113;
inline constexpr std::uint8_t TypSenmlExi = 114;
inline constexpr std::uint8_t TypSensmlExi = 115;
inline constexpr std::uint8_t TypInflux = 117;
inline constexpr std::uint8_t TypError = 127;
inline constexpr std::uint8_t TypUnknown = 255;

inline constexpr int LogChannel = 0;
inline constexpr int ErrorChannel = 1;
inline constexpr int ChannelPerNode = 5;
inline constexpr int SlineOffset = 0;
inline constexpr int HostAOffset = 1;
inline constexpr int HostBOffset = 2;
inline constexpr int HostCOffset = 3;
inline constexpr int HOSTDOffset = 4;
inline constexpr int MaxNodes = 40;
inline constexpr int MaxSlineChannels = 205;
inline constexpr int Buflen = 1000;

// A label table: the labels of the type codes and the code for a label it does not hold. A small
// value that a program picks once and hands to the codec and to its links; tables do not share
// state, so two of them can be used side by side.
//
// Full knows all 19 labels and gives TypError for a label it does not hold. Compact knows 16 (not
// bline2, CWB, unknown) and gives TypUnknown; with it the link reader also reports a frame that is
// not COBS as an empty packet, and its verbose read line leaves out the type code.
class LabelTable {
 public:
  enum class Kind { Full, Compact };
  static LabelTable Full();
  static LabelTable Compact();

  Kind kind() const { return kind_; }
  // Label of a code; empty when the code has none.
  std::string_view Label(std::uint8_t code) const { return (*labels_)[code]; }
  // Code whose label equals typname exactly; TypError (Full) or TypUnknown (Compact) when none
  // does.
  std::uint8_t Code(std::string_view typname) const;

  friend bool operator==(const LabelTable& a, const LabelTable& b) { return a.kind_ == b.kind_; }

 private:
  using Labels = std::array<std::string_view, 256>;
  LabelTable(Kind k, const Labels* l) : kind_(k), labels_(l) {}
  Kind kind_;
  const Labels* labels_;
};

// Label of a code in table t; empty when the code has none.
inline std::string_view TypLabel(const LabelTable& t, std::uint8_t code) {
  return t.Label(code);
}
// Code of a label in table t (see LabelTable::Code).
inline std::uint8_t GetTyp(const LabelTable& t, std::string_view typname) {
  return t.Code(typname);
}
// Port of a code; absent for codes without one.
std::optional<std::int16_t> TypPort(std::uint8_t code);

// Process-wide diagnostic switch, false at start.
inline std::atomic<bool> Verbose{false};

}  // namespace vek
