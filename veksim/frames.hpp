// Frames the simulator makes beyond single records: malformed frames for soak tests, batches of
// load frames with sequence numbers, and the counter that checks such a stream on arrival.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vek/frames.hpp"

namespace veksim {

// Kinds of malformed frame. Each is one frame ending in its zero byte, so the frame after it
// stays intact.
enum class BadKind { Crc, Cobs, Short, Empty, Route };
inline constexpr std::array<BadKind, 5> allBadKinds = {BadKind::Crc, BadKind::Cobs, BadKind::Short,
                                                       BadKind::Empty, BadKind::Route};
std::string_view BadKindName(BadKind k);

// crc: a record whose CRC is wrong; cobs: a block that claims more bytes than the frame holds;
// short: a packet of 3 bytes; empty: a lone zero byte; route: a packet whose route never ends.
std::vector<std::uint8_t> BadFrame(BadKind k);

// Decides, frame by frame, whether a malformed frame goes before it: with probability `rate`,
// kinds in turn. Seeded, so a run can be repeated.
class Injector {
 public:
  explicit Injector(double rate, std::uint64_t seed = 1) : rate_(rate), rng_(seed) {}
  bool Active() const { return rate_ > 0; }
  // The malformed frame to write now, or empty.
  const std::vector<std::uint8_t>* Next();
  std::uint64_t Injected() const { return injected_; }

 private:
  double rate_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
  std::size_t kind_ = 0;
  std::uint64_t injected_ = 0;
  std::vector<std::uint8_t> frame_;
};

// Load frames: one route and type, payloads of a fixed size whose first (up to 8) bytes carry a
// little-endian sequence number, the rest a fixed pattern.
class LoadEncoder {
 public:
  LoadEncoder(std::string_view route, std::uint8_t typeCode, std::size_t payloadSize);
  // Appends whole frames to out while they fit in `room` more bytes, at most `limit` of them;
  // returns how many. An injector, if active, adds malformed frames between them.
  std::size_t Fill(std::vector<std::uint8_t>& out, std::size_t room, std::uint64_t limit,
                   Injector* injector = nullptr);
  std::uint64_t Next() const { return seq_; }
  std::size_t MaxFrame() const { return maxFrame_; }

 private:
  std::vector<std::uint8_t> packet_;  // route, type, payload, CRC
  std::size_t prefix_;                // route and type bytes
  std::size_t payloadSize_;
  std::uint16_t prefixCrc_;
  std::size_t maxFrame_;
  std::uint64_t seq_ = 0;
};

// Counts the frames of a stream and checks them: valid COBS, CRC, and (for load frames) the
// sequence numbers in order from 0.
class FrameCounter {
 public:
  void Feed(std::span<const std::uint8_t> bytes);
  std::uint64_t Good() const { return good_; }
  std::uint64_t Bad() const { return bad_; }
  std::uint64_t OutOfOrder() const { return outOfOrder_; }
  std::uint64_t PayloadBytes() const { return payloadBytes_; }

 private:
  void frame(std::span<const std::uint8_t> f);

  vek::FrameSplitter split_;
  std::vector<std::uint8_t> packet_;
  std::uint64_t good_ = 0, bad_ = 0, outOfOrder_ = 0, payloadBytes_ = 0;
  std::uint64_t expect_ = 0;
};

}  // namespace veksim
