// Frame headers and batches of frames.
#include "vekweb/ws_frames.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace vekweb {

// The accept value is the Base64 form of the SHA-1 digest of key and GUID joined. The key is
// hashed exactly as given, so a stray space around it would change the answer.
std::string UpgradeAnswer(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + guid.size());
  in.append(key).append(guid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // 20 digest bytes give 4 * 7 = 28 Base64 characters, and EVP_EncodeBlock adds a NUL. The NUL is
  // what lets the array be appended as a C string below.
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: ") +
         reinterpret_cast<const char*>(accept) + "\r\n\r\n";
}

// `opcode` has to fit the low four bits, or it would spill into the reserved bits and FIN.
void AppendFrameHeader(std::string& out, bool fin, std::uint8_t opcode, std::uint64_t length) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    // The length follows high byte first: 300 becomes 126, 0x01, 0x2C.
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
}

std::string FrameMessage(bool binary, std::string_view prefix,
                         std::span<const std::uint8_t> payload) {
  FrameBatch batch;
  batch.AddMessage(binary, prefix, payload);
  std::string out;
  out.reserve(batch.Bytes());
  // The buffers point into the batch and into `payload`; both are still alive while the bytes are
  // copied out.
  for (const auto& b : batch.Buffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

// Pieces hold offsets into the arena, so the two must be emptied together.
void FrameBatch::Clear() {
  pieces_.clear();
  buffers_.clear();
  bytes_ = 0;
  // Keep a moderate buffer for the next batch, but give back what a burst of big messages took.
  if (arena_.capacity() > 8 * 1024) std::string().swap(arena_);
  arena_.clear();
}

void FrameBatch::addArena(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t off = arena_.size();
  arena_.append(bytes);
  // Grows the last piece when it ends where the new bytes begin: a 2-byte header at 0 and "hello"
  // at 2 become one piece of 7. After a referred payload a new piece starts, which keeps the bytes
  // in order.
  if (!pieces_.empty() && !pieces_.back().ptr && pieces_.back().off + pieces_.back().len == off)
    pieces_.back().len += bytes.size();
  else
    pieces_.push_back({nullptr, off, bytes.size()});
  bytes_ += bytes.size();
}

void FrameBatch::addRef(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Applies to each frame's share, not to the whole payload: 2100 bytes without a prefix are sent
  // as 2048 referred to and 52 copied. Exactly 256 bytes are referred to.
  if (bytes.size() < copyBelow) {
    addArena({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return;
  }
  pieces_.push_back({bytes.data(), 0, bytes.size()});
  bytes_ += bytes.size();
}

void FrameBatch::AddMessage(bool binary, std::string_view prefix,
                            std::span<const std::uint8_t> payload) {
  const std::uint64_t total = prefix.size() + payload.size();
  std::uint64_t done = 0;
  bool first = true;
  std::string header;
  // The body runs before the test, so an empty message still gives one frame, of length 0 with FIN
  // set.
  do {
    const std::uint64_t n = std::min<std::uint64_t>(fragmentSize, total - done);
    header.clear();
    // Only the first frame names the type, later ones carry opcode 0, and FIN is set on the frame
    // that reaches `total`.
    AppendFrameHeader(header, done + n == total, first ? (binary ? opBinary : opText) : 0, n);
    addArena(header);
    // This frame's bytes: the part of prefix, then of payload, in [done, done + n).
    std::uint64_t from = done, to = done + n;
    if (from < prefix.size()) {
      std::uint64_t end = std::min<std::uint64_t>(to, prefix.size());
      addArena(prefix.substr(from, end - from));
      from = end;
    }
    // Payload offsets are message offsets less the prefix: with a 3-byte prefix and 5000 bytes,
    // the frames take payload from 0, 2045 and 4093.
    if (from < to) addRef(payload.subspan(from - prefix.size(), to - from));
    done += n;
    first = false;
  } while (done < total);
}

void FrameBatch::AddControl(std::uint8_t opcode) {
  std::string header;
  AppendFrameHeader(header, true, opcode, 0);
  addArena(header);
}

// Pointers into the arena are made only here, because appending can move it; until then pieces
// keep offsets.
const std::vector<boost::asio::const_buffer>& FrameBatch::Buffers() {
  buffers_.clear();
  for (const auto& p : pieces_) {
    if (p.ptr)
      buffers_.emplace_back(p.ptr, p.len);
    else
      buffers_.emplace_back(arena_.data() + p.off, p.len);
  }
  return buffers_;
}

}  // namespace vekweb
