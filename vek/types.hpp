// Type codes, their labels and ports, the library's published constants and the Verbose switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vek {

// The two label tables of the library. Full (vekmqtt) knows all 19 labels and maps unknown labels
// to TypError; Compact (vekweb, vekcoap) knows 16 and maps unknown labels to 255. Compact also
// changes two reader messages (see link.hpp and codec.hpp). Chosen once at start-up.
enum class Variant { Full, Compact };
void UseVariant(Variant v);
Variant CurrentVariant();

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

// Label of a code in the current variant's table; empty when the code has none.
std::string_view TypLabel(std::uint8_t code);
// Code whose label equals typname exactly; TypError (Full) or 255 (Compact) when none does.
std::uint8_t GetTyp(std::string_view typname);
// Port of a code; absent for codes without one.
std::optional<std::int16_t> TypPort(std::uint8_t code);

// Process-wide diagnostic switch, false at start.
inline std::atomic<bool> Verbose{false};

}  // namespace vek
