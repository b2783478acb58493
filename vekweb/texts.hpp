// The printed forms of values in the gateway's diagnostic lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vekweb {

// Bytes as decimal values in square brackets: "hi" gives [104 105], nothing gives [].
std::string ByteList(std::span<const std::uint8_t> bytes);
// Bytes as two upper-case hexadecimal digits each, no separators: 81 83 04 gives 818304.
std::string HexRun(std::span<const std::uint8_t> bytes);
// A client record "{0x.. 0x.. 0x..}" from the addresses of its hub, connection and queue.
std::string ClientForm(const void* hub, const void* conn, const void* send);
// The error text of a close message received from a browser: "websocket: close 1000 (normal)",
// with ": reason" when the browser gave one. Code 0 (no status in the frame) reads as 1005.
std::string CloseText(std::uint16_t code, std::string_view reason);

}  // namespace vekweb
