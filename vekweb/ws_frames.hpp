// Server-to-browser WebSocket frames (RFC 6455, unmasked), gathered into one write per batch, and
// the handshake answer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vekweb {

inline constexpr std::uint8_t opText = 0x1;
inline constexpr std::uint8_t opBinary = 0x2;
inline constexpr std::uint8_t opClose = 0x8;
inline constexpr std::uint8_t opPing = 0x9;
inline constexpr std::uint8_t opPong = 0xA;

// The answer that completes the handshake for a request with this Sec-WebSocket-Key.
std::string UpgradeAnswer(std::string_view key);

// Appends a frame header: FIN bit, opcode, payload length in the shortest form.
void AppendFrameHeader(std::string& out, bool fin, std::uint8_t opcode, std::uint64_t length);

// The frames of one message (`prefix` then `payload`) as one run of bytes, the same bytes that
// FrameBatch::AddMessage writes for it.
std::string FrameMessage(bool binary, std::string_view prefix,
                         std::span<const std::uint8_t> payload);

// The frames of several messages for one write. Headers, prefixes and small payloads are copied
// into the batch; larger payloads are referred to and must stay alive until the write is done.
class FrameBatch {
 public:
  // Frames of one message carry at most this many payload bytes (the write buffer size).
  static constexpr std::size_t fragmentSize = 2048;
  // Payloads up to this size are copied: one buffer beats one more entry in the gather list.
  static constexpr std::size_t copyBelow = 256;

  void Clear();
  bool Empty() const { return pieces_.empty(); }
  std::size_t Bytes() const { return bytes_; }

  // One message: `prefix` then `payload`, as one text or binary message (several frames when it
  // is longer than fragmentSize).
  void AddMessage(bool binary, std::string_view prefix, std::span<const std::uint8_t> payload);
  // A control frame with an empty body.
  void AddControl(std::uint8_t opcode);

  // The gather list for the write; valid until the next change of the batch.
  const std::vector<boost::asio::const_buffer>& Buffers();

 private:
  struct Piece {
    const std::uint8_t* ptr;  // null: [off, off+len) of the arena
    std::size_t off;
    std::size_t len;
  };
  void addArena(std::string_view bytes);
  void addRef(std::span<const std::uint8_t> bytes);

  std::string arena_;
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t bytes_ = 0;
};

}  // namespace vekweb
