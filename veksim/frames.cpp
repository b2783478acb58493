// Frames beyond single records: malformed frames and batches.
#include "veksim/frames.hpp"

#include <algorithm>
#include <cstring>

#include "vek/codec.hpp"
#include "vek/link.hpp"

namespace veksim {
namespace {

// Builds malformed frames, fills buffers with numbered load frames and checks such a stream on
// arrival. LoadEncoder reuses one packet, rewriting its sequence number and CRC per frame, and
// lets an Injector put a malformed frame in front. FrameCounter decodes each frame and compares
// its number with the last good one. Both sides rely on the same layout: route, type, payload, CRC
// with the low byte first.
constexpr std::uint8_t pattern = 0x5a;

std::uint16_t crcStep(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>((crc >> 8) ^ vek::crcTable[(crc ^ b) & 0xff]);
}

std::vector<std::uint8_t> cobs(const std::vector<std::uint8_t>& packet) {
  return vek::CobsEncode(packet);
}

}  // namespace

std::string_view BadKindName(BadKind k) {
  switch (k) {
    case BadKind::Crc:
      return "crc";
    case BadKind::Cobs:
      return "cobs";
    case BadKind::Short:
      return "short";
    case BadKind::Empty:
      return "empty";
    case BadKind::Route:
      return "route";
  }
  return "?";
}

std::vector<std::uint8_t> BadFrame(BadKind k) {
  switch (k) {
    case BadKind::Crc: {
      vek::Data td{"1", "text", vek::Bytes::Copy(std::string_view("bad crc"))};
      auto packet = vek::TEncode(td, vek::LabelTable::Full());
      // Done before the COBS step, so the frame still decodes and only the CRC check rejects it.
      packet.back() ^= 0x5a;
      return cobs(packet);
    }
    case BadKind::Cobs:
      // 0x05 announces four data bytes, but only two precede the zero.
      return {0x05, 0x41, 0x42, 0x00};
    case BadKind::Short:
      return cobs({0x01, 0x02, 0x03});
    case BadKind::Empty:
      return {0x00};
    case BadKind::Route:
      // The top bit is set in all six bytes, so FrameCounter's route scan runs to the end and 6 +
      // 4 > 6 rejects it.
      return cobs({0x81, 0x82, 0x83, 0x84, 0x85, 0x86});
  }
  return {0x00};
}

const std::vector<std::uint8_t>* Injector::Next() {
  // Draws lie in [0, 1), so a rate of 1 injects before every frame. The returned pointer refers to
  // frame_, which the next injection overwrites.
  if (rate_ <= 0 || dist_(rng_) >= rate_) return nullptr;
  frame_ = BadFrame(allBadKinds[kind_]);
  kind_ = (kind_ + 1) % allBadKinds.size();
  ++injected_;
  return &frame_;
}

LoadEncoder::LoadEncoder(std::string_view route, std::uint8_t typeCode, std::size_t payloadSize)
    : payloadSize_(payloadSize) {
  std::size_t invalid = 0;
  packet_ = vek::Channel2Bytes(route, &invalid);
  vek::ReportInvalidRoute(route, invalid);
  packet_.push_back(typeCode);
  prefix_ = packet_.size();
  prefixCrc_ = 0xffff;
  for (auto b : packet_) prefixCrc_ = crcStep(prefixCrc_, b);
  packet_.resize(prefix_ + payloadSize_ + 2, pattern);
  maxFrame_ = vek::CobsMaxEncoded(packet_.size());
}

std::size_t LoadEncoder::Fill(std::vector<std::uint8_t>& out, std::size_t room, std::uint64_t limit,
                              Injector* injector) {
  std::size_t n = 0;
  const std::size_t start = out.size();
  // Reserved even without an injector; every frame from BadFrame must fit in it.
  const std::size_t badMax = 16;
  while (n < limit && out.size() - start + maxFrame_ + badMax <= room) {
    std::uint8_t* payload = packet_.data() + prefix_;
    std::uint64_t seq = seq_;
    // A payload under 8 bytes carries only the low bytes: with 1 byte, number 256 is sent as 0.
    for (std::size_t i = 0; i < std::min<std::size_t>(8, payloadSize_); ++i) {
      payload[i] = static_cast<std::uint8_t>(seq);
      seq >>= 8;
    }
    std::uint16_t crc = prefixCrc_;
    for (std::size_t i = 0; i < payloadSize_; ++i) crc = crcStep(crc, payload[i]);
    packet_[prefix_ + payloadSize_] = static_cast<std::uint8_t>(crc & 0xff);
    packet_[prefix_ + payloadSize_ + 1] = static_cast<std::uint8_t>(crc >> 8);
    if (injector) {
      if (auto* bad = injector->Next()) out.insert(out.end(), bad->begin(), bad->end());
    }
    std::size_t at = out.size();
    // Grows to the worst case for encoding in place, then cuts to the real length.
    out.resize(at + maxFrame_);
    out.resize(at + vek::CobsEncodeInto(packet_, out.data() + at));
    ++seq_;
    ++n;
  }
  return n;
}

void FrameCounter::Feed(std::span<const std::uint8_t> bytes) {
  split_.Feed(bytes);
  while (auto ev = split_.Next()) {
    if (ev->kind == vek::FrameSplitter::Event::TooLong) {
      ++bad_;
      continue;
    }
    frame(ev->bytes);
  }
}

void FrameCounter::frame(std::span<const std::uint8_t> f) {
  if (packet_.size() < f.size()) packet_.resize(f.size());
  std::size_t n = vek::CobsDecodeInto(f, packet_.data());
  if (n < 4) {
    ++bad_;
    return;
  }
  std::span<const std::uint8_t> p(packet_.data(), n);
  std::size_t route = 0;
  while (route < n && (p[route] & 0x80)) ++route;
  // The route's last byte, the type byte and the CRC must fit.
  if (route + 4 > n) {
    ++bad_;
    return;
  }
  std::uint16_t crc = vek::checkSum(p.first(n - 2));
  if (p[n - 2] != (crc & 0xff) || p[n - 1] != (crc >> 8)) {
    ++bad_;
    return;
  }
  // With n = 20 and route = 1, the payload starts at 3 and has 15 bytes.
  auto payload = p.subspan(route + 2, n - route - 4);
  ++good_;
  payloadBytes_ += payload.size();
  std::uint64_t seq = 0;
  std::size_t k = std::min<std::size_t>(8, payload.size());
  for (std::size_t i = 0; i < k; ++i) seq |= std::uint64_t{payload[i]} << (8 * i);
  // Shifting by 64 would be undefined, hence the case for k = 8. An empty payload gives mask 0 and
  // never counts as out of order.
  std::uint64_t mask = k >= 8 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (8 * k)) - 1);
  if (seq != (expect_ & mask)) ++outOfOrder_;
  // Resumes from the number received, so a gap counts once: 5 instead of 3 adds one, then 6 is
  // expected.
  expect_ = seq + 1;
}

}  // namespace veksim
