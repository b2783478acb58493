// Tests of the simulator's malformed frames and batches.
#include "veksim/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vek/codec.hpp"
#include "vek/types.hpp"

namespace veksim {
namespace {

// Checks malformed frames, load frames and the stream counter against the codec library and
// against each other. The payload rebuilt here, a little-endian number over a fixed pattern, lets
// LoadEncoder's output be compared byte for byte with vek::Frame. The FrameCounter tests then use
// LoadEncoder as their source, cut or reorder its stream and compare the totals.
std::vector<std::uint8_t> loadPayload(std::uint64_t seq, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x5a);
  for (std::size_t i = 0; i < std::min<std::size_t>(8, size); ++i)
    p[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return p;
}

TEST(BadFrame, EachIsOneFrameTheReaderRejects) {
  for (BadKind k : allBadKinds) {
    auto f = BadFrame(k);
    SCOPED_TRACE(std::string(BadKindName(k)));
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), 0);
    // A single zero, at the end, means that a splitter sees exactly one frame and the damage
    // cannot reach the next one.
    EXPECT_EQ(std::count(f.begin(), f.end(), 0), 1);
    auto packet = vek::CobsDecode(f);
    // The kinds fail at different stages: Cobs and Empty do not decode at all, Short decodes to
    // too few bytes, and Crc and Route are refused only when the record itself is parsed.
    switch (k) {
      case BadKind::Cobs:
      case BadKind::Empty:
        EXPECT_FALSE(packet);
        break;
      case BadKind::Short:
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->size(), 3u);
        break;
      case BadKind::Crc:
      case BadKind::Route: {
        ASSERT_TRUE(packet);
        EXPECT_GE(packet->size(), 4u);
        auto [td, err] = vek::TDecode(vek::Bytes::Copy(*packet), vek::LabelTable::Full());
        EXPECT_TRUE(err);
        break;
      }
    }
  }
}

TEST(Injector, Rates) {
  Injector never(0);
  EXPECT_FALSE(never.Active());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(never.Next(), nullptr);

  Injector always(1);
  // Two full rounds, so the step from the last kind back to the first is covered too.
  for (std::size_t i = 0; i < 2 * allBadKinds.size(); ++i) {
    auto* f = always.Next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*f, BadFrame(allBadKinds[i % allBadKinds.size()]));  // kinds in turn
  }
  EXPECT_EQ(always.Injected(), 2 * allBadKinds.size());

  Injector tenth(0.1, 42);
  int n = 0;
  for (int i = 0; i < 10000; ++i) n += tenth.Next() != nullptr;
  // The expected count is 1000 with a standard deviation of 30, so the bounds lie more than six
  // deviations away on either side.
  EXPECT_GT(n, 800);
  EXPECT_LT(n, 1200);
  // The same seed gives the same choices.
  Injector a(0.3, 7), b(0.3, 7);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(a.Next() != nullptr, b.Next() != nullptr);
}

TEST(LoadEncoder, FramesEqualTheLibrarysFrames) {
  struct Case {
    const char* route;
    const char* label;
    std::size_t size;
  };
  // 300 bytes cross a COBS block; payloads under 8 bytes carry part of the sequence number.
  const Case cases[] = {{"1", "raw", 16}, {"1.3.4", "text", 0}, {"127", "cbor", 1},
                        {"5", "raw", 8},  {"0.1", "raw", 300},  {"2", "coap", 254}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + std::string(" ") + c.label + " " + std::to_string(c.size));
    LoadEncoder enc(c.route, vek::LabelTable::Full().Code(c.label), c.size);
    std::vector<std::uint8_t> out;
    // Sequence numbers whose bytes include zeros and 0xff.
    std::size_t n = enc.Fill(out, 1 << 20, 300);
    ASSERT_EQ(n, 300u);
    std::vector<std::uint8_t> want;
    for (std::uint64_t seq = 0; seq < 300; ++seq) {
      auto f = vek::Frame({c.route, c.label, vek::Bytes::Copy(loadPayload(seq, c.size))},
                          vek::LabelTable::Full());
      want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(enc.Next(), 300u);
  }
}

TEST(LoadEncoder, FillKeepsToRoomAndLimit) {
  LoadEncoder enc("1", vek::TypRaw, 16);
  std::vector<std::uint8_t> out = {1, 2, 3};  // appended to, not replaced
  std::size_t n = enc.Fill(out, 1000, 5);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(out[0], 1);
  // The payloads have equal size and fit in one COBS block, so the five frames have the same
  // length and the division is exact.
  std::size_t frame = (out.size() - 3) / 5;
  out.clear();
  // The limit is the largest 64-bit value, so here it is the room that stops Fill. It stops
  // somewhat early, because it reserves the worst case for the next frame.
  n = enc.Fill(out, 10 * frame + 100, ~std::uint64_t{0});
  EXPECT_LE(out.size(), 10 * frame + 100);
  EXPECT_GE(n, 9u);
  out.clear();
  EXPECT_EQ(enc.Fill(out, 10, 100), 0u);  // no room for one frame
  EXPECT_TRUE(out.empty());
}

TEST(FrameCounter, CountsAndChecksAStreamSplitAnywhere) {
  LoadEncoder enc("1.2", vek::TypRaw, 16);
  Injector bad(1);
  std::vector<std::uint8_t> stream;
  enc.Fill(stream, 1 << 20, 20, &bad);  // a malformed frame before each good one
  // Tries each cut position from 0 to the full length, so empty feeds, cuts inside a frame and
  // cuts just before an ending zero all occur.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameCounter c;
    c.Feed({stream.data(), cut});
    c.Feed({stream.data() + cut, stream.size() - cut});
    ASSERT_EQ(c.Good(), 20u) << cut;
    // Of the kinds in turn, every one but "short" (a 3-byte packet the counter also rejects) is
    // bad.
    ASSERT_EQ(c.Bad(), 20u) << cut;
    // Malformed frames are counted before the sequence check is reached, so they do not disturb
    // the expected number.
    ASSERT_EQ(c.OutOfOrder(), 0u) << cut;
    ASSERT_EQ(c.PayloadBytes(), 20u * 16) << cut;
  }
}

TEST(FrameCounter, NoticesAGapAndALateFrame) {
  LoadEncoder enc("1", vek::TypRaw, 16);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> f;
    // The encoder carries its number from call to call, so a limit of 1 puts the frames numbered 0
    // to 5 into separate vectors.
    enc.Fill(f, 1000, 1);
    frames.push_back(f);
  }
  FrameCounter c;
  // After each good frame the counter expects the one following it. So 4 after 3 costs nothing,
  // while the late 2 costs two counts: its own and that of the 5 behind it.
  for (int i : {0, 1, 3, 4, 2, 5}) c.Feed(frames[i]);
  EXPECT_EQ(c.Good(), 6u);
  EXPECT_EQ(c.OutOfOrder(), 3u);  // 3 after 1, 2 after 4, 5 after 2
}

}  // namespace
}  // namespace veksim
