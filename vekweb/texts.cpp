// Printed forms of byte sequences, clients and close messages.
#include "vekweb/texts.hpp"

#include <fmt/format.h>

namespace vekweb {

// The space goes before each value but the first, so a single byte has no separator and an empty
// span leaves just the brackets.
std::string ByteList(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string HexRun(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high four bits come first and a leading zero is kept: 0x04 gives "04", so the text is
  // twice as long as the input.
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Doubled braces in the format print as one. The addresses are only printed, never followed, so
// they need not point to live objects.
std::string ClientForm(const void* hub, const void* conn, const void* send) {
  return fmt::format("{{{} {} {}}}", fmt::ptr(hub), fmt::ptr(conn), fmt::ptr(send));
}

std::string CloseText(std::uint16_t code, std::string_view reason) {
  if (code == 0) code = 1005;
  // Stays empty for codes not listed below, so an application's code prints as the bare number:
  // 4000 with "app" gives "websocket: close 4000: app".
  const char* name = "";
  switch (code) {
    case 1000:
      name = " (normal)";
      break;
    case 1001:
      name = " (going away)";
      break;
    case 1002:
      name = " (protocol error)";
      break;
    case 1003:
      name = " (unsupported data)";
      break;
    case 1005:
      name = " (no status)";
      break;
    case 1006:
      name = " (abnormal closure)";
      break;
    case 1007:
      name = " (invalid payload data)";
      break;
    case 1008:
      name = " (policy violation)";
      break;
    case 1009:
      name = " (message too big)";
      break;
    case 1010:
      name = " (mandatory extension missing)";
      break;
    case 1011:
      name = " (internal server error)";
      break;
    case 1015:
      name = " (TLS handshake error)";
      break;
    default:
      break;
  }
  std::string out = fmt::format("websocket: close {}{}", code, name);
  // Without a reason the colon is left out too.
  if (!reason.empty()) out += fmt::format(": {}", reason);
  return out;
}

}  // namespace vekweb
