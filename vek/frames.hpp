// Splits a byte stream into frames at zero bytes: bytes in, frames out, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vek/codec.hpp"

namespace vek {

// Longest packet a reader accepts: a payload of 1 MiB with room for a long route, type and CRC.
inline constexpr std::size_t maxPacketSize = (std::size_t{1} << 20) + 64;
// Longest frame a reader accepts, its zero byte included.
inline constexpr std::size_t maxFrameSize = CobsMaxEncoded(maxPacketSize);

class FrameSplitter {
 public:
  struct Event {
    enum Kind { Frame, TooLong } kind;
    // Frame: the whole frame, its zero byte included; valid until the next call of Next or Feed.
    // TooLong: the first bytes of a frame that passed the bound (at most prefixSize of them).
    std::span<const std::uint8_t> bytes;
  };
  static constexpr std::size_t prefixSize = 16;

  explicit FrameSplitter(std::size_t maxFrame = maxFrameSize) : max_(maxFrame) {}

  // Hands over the next bytes of the stream; they must stay valid until Next returns nothing.
  void Feed(std::span<const std::uint8_t> in) {
    pos_ = in.data();
    end_ = in.data() + in.size();
  }

  // The next frame of the bytes fed so far, or nothing when they hold no more complete frame (the
  // rest is kept for the next Feed). A frame that passes the bound is reported once as TooLong,
  // as soon as it does; its bytes up to and including the next zero byte are dropped.
  std::optional<Event> Next();

  // Drops a partial frame (the stream has ended).
  void Reset();

  // Bytes held of a frame that is not complete yet.
  std::size_t Pending() const { return acc_.size(); }

  // The bytes fed that Next has not looked at yet (to be fed again from elsewhere when the
  // caller cannot keep them where they are).
  std::span<const std::uint8_t> Unread() const { return {pos_, end_}; }

 private:
  Event tooLong(const std::uint8_t* p, std::size_t n);
  void releaseFrame();

  std::size_t max_;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::vector<std::uint8_t> acc_;  // the start of a frame that spans reads
  bool accFrame_ = false;          // acc_ holds a frame already handed out
  bool discarding_ = false;        // dropping an overlong frame up to its zero byte
  std::array<std::uint8_t, prefixSize> prefix_{};
};

}  // namespace vek
