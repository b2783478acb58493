// Frame splitting: the same frames whatever the read boundaries, and the bound on frame length.
#include "vek/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vek {
namespace {

using B = std::vector<std::uint8_t>;

// An owned copy of one splitter event. The span in an event is only good until the next call of
// Next or Feed, so split copies the bytes out, and the tests can then compare whole lists and
// print them in hex on a mismatch.
struct Ev {
  bool tooLong;
  B bytes;
  friend bool operator==(const Ev&, const Ev&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Ev& e) {
    return o << (e.tooLong ? "TooLong " : "Frame ") << Hex(e.bytes);
  }
};

// Drains Next after each Feed, since Feed replaces the unread range and would lose what is left of
// it. The splitter belongs to the caller, so a partial frame carries over to the next call.
std::vector<Ev> split(FrameSplitter& s, const std::vector<B>& chunks) {
  std::vector<Ev> out;
  for (const auto& c : chunks) {
    s.Feed(c);
    while (auto e = s.Next())
      out.push_back(
          {e->kind == FrameSplitter::Event::TooLong, B(e->bytes.begin(), e->bytes.end())});
  }
  return out;
}

// Uses a fresh splitter, so a partial frame at the end disappears with it and is not in the
// result.
std::vector<Ev> split(const std::vector<B>& chunks, std::size_t max = maxFrameSize) {
  FrameSplitter s(max);
  return split(s, chunks);
}

// Cuts at n points into n + 1 chunks. Points must not decrease or pass the end; equal points give
// an empty chunk, so five bytes cut at {2, 2} become chunks of 2, 0 and 3 bytes.
std::vector<B> cutAt(const B& all, std::vector<std::size_t> points) {
  std::vector<B> out;
  std::size_t from = 0;
  for (auto p : points) {
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(from),
                     all.begin() + static_cast<std::ptrdiff_t>(p));
    from = p;
  }
  out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  return out;
}

const B stream = {0x08, 0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74, 0x00,  // frame
                  0x00,                                                  // empty frame
                  0x04, 0x01, 0x02, 0x03, 0x00,                          // short packet
                  0x03, 0x41, 0x00,                                      // bad COBS
                  0x02, 0x41, 0x00,                                      // frame
                  0x05, 0x06};                                           // partial frame

// The splitter looks only for zero bytes, so the empty, short and badly encoded frames come out
// like the others. The trailing 0x05, 0x06 has no zero and is missing here.
const std::vector<Ev> streamFrames = {
    {false, {0x08, 0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74, 0x00}},
    {false, {0x00}},
    {false, {0x04, 0x01, 0x02, 0x03, 0x00}},
    {false, {0x03, 0x41, 0x00}},
    {false, {0x02, 0x41, 0x00}},
};

TEST(FrameSplitter, SameFramesAtEverySplitPoint) {
  EXPECT_EQ(split({stream}), streamFrames);
  // The cuts at 0 and at the full size add an empty feed before or after the stream.
  for (std::size_t k = 0; k <= stream.size(); ++k)
    EXPECT_EQ(split(cutAt(stream, {k})), streamFrames) << k;
  // Three chunks for each pair of cuts; i == j makes the middle one empty.
  for (std::size_t i = 0; i <= stream.size(); ++i)
    for (std::size_t j = i; j <= stream.size(); ++j)
      ASSERT_EQ(split(cutAt(stream, {i, j})), streamFrames) << i << " " << j;
  // Cuts at 1 to 22 of the 23 bytes, so each feed holds a single byte.
  std::vector<std::size_t> every;
  for (std::size_t k = 1; k < stream.size(); ++k) every.push_back(k);
  EXPECT_EQ(split(cutAt(stream, every)), streamFrames);
}

TEST(FrameSplitter, KeepsPartialFrameUntilReset) {
  FrameSplitter s;
  EXPECT_EQ(split(s, {stream}), streamFrames);
  EXPECT_EQ(s.Pending(), 2u);
  EXPECT_EQ(split(s, {{0x07, 0x00}}), (std::vector<Ev>{{false, {0x05, 0x06, 0x07, 0x00}}}));
  // A joined frame stays in the accumulator while the caller uses it; the extra Next that ends
  // split's loop is what releases it.
  EXPECT_EQ(s.Pending(), 0u);
  split(s, {{0x05, 0x06}});
  // Without this the next frame would come out with 0x05, 0x06 in front.
  s.Reset();
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(split(s, {{0x02, 0x41, 0x00}}), (std::vector<Ev>{{false, {0x02, 0x41, 0x00}}}));
}

// A caller that cannot keep its bytes where they are feeds what Next has not looked at yet again
// from a copy, after any frame: the same frames, and the partial frame still held.
TEST(FrameSplitter, UnreadBytesFedAgainFromACopy) {
  // From nothing taken, where the whole stream is fed again, to all five frames taken, where only
  // the two bytes of the partial frame are.
  for (std::size_t k = 0; k <= streamFrames.size(); ++k) {
    SCOPED_TRACE(k);
    FrameSplitter s;
    B first = stream;
    s.Feed(first);
    std::vector<Ev> got;
    for (std::size_t i = 0; i < k; ++i) {
      auto e = s.Next();
      ASSERT_TRUE(e);
      got.push_back(
          {e->kind == FrameSplitter::Event::TooLong, B(e->bytes.begin(), e->bytes.end())});
    }
    // Points into first, so it has to be copied before first is overwritten below.
    std::span<const std::uint8_t> rest = s.Unread();
    B copy(rest.begin(), rest.end());
    std::fill(first.begin(), first.end(), 0xEE);  // the first buffer is someone else's now
    for (const Ev& e : split(s, {copy})) got.push_back(e);
    EXPECT_EQ(got, streamFrames);
    EXPECT_EQ(s.Pending(), 2u);
    EXPECT_TRUE(s.Unread().empty());
  }
}

TEST(FrameSplitter, NoInputNoFrames) {
  // Empty chunks may feed null pointers; the range is empty, so Next returns nothing without
  // reading.
  EXPECT_EQ(split({{}, {}}), std::vector<Ev>{});
  EXPECT_EQ(split({{0x01, 0x02, 0x03}}), std::vector<Ev>{});
}

// Frames of the bound pass; one byte more is reported once, dropped up to its zero byte, and the
// next frame is delivered, however the bytes arrive.
TEST(FrameSplitter, BoundOnFrameLength) {
  constexpr std::size_t max = 8;
  const B atBound = {1, 2, 3, 4, 5, 6, 7, 0};
  const B over = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const B next = {0x02, 0x41, 0x00};
  B all;
  for (const auto* p : {&atBound, &over, &next}) all.insert(all.end(), p->begin(), p->end());
  // Fed whole, the long frame is in hand up to its zero, and its 10 bytes fit the 16-byte prefix,
  // so the report carries all of them.
  const std::vector<Ev> want = {{false, atBound}, {true, over}, {false, next}};
  // Cuts change how much of a long frame is at hand when it passes the bound. A cut at 17 leaves 9
  // of its bytes in the first chunk, so the report has 9 bytes instead of 10.
  auto prefixAgnostic = [](std::vector<Ev> evs) {
    for (auto& e : evs)
      if (e.tooLong) e.bytes.clear();
    return evs;
  };
  EXPECT_EQ(split({all}, max), want);
  for (std::size_t i = 0; i <= all.size(); ++i)
    for (std::size_t j = i; j <= all.size(); ++j)
      ASSERT_EQ(prefixAgnostic(split(cutAt(all, {i, j}), max)), prefixAgnostic(want))
          << i << " " << j;
}

TEST(FrameSplitter, OverlongFrameWithoutZeroIsDroppedAcrossFeeds) {
  FrameSplitter s(100);
  std::vector<Ev> got;
  B junk(60, 0x55);
  // The first 60 bytes are held; the second feed makes 120, over 100, and gives the one report.
  // Later feeds are dropped without being stored.
  for (int i = 0; i < 1000; ++i) {
    auto evs = split(s, {junk});
    got.insert(got.end(), evs.begin(), evs.end());
    EXPECT_LE(s.Pending(), 100u);
  }
  ASSERT_EQ(got.size(), 1u) << "reported once";
  EXPECT_TRUE(got[0].tooLong);
  EXPECT_EQ(got[0].bytes, B(FrameSplitter::prefixSize, 0x55));
  // The first zero only ends the dropped frame; splitting starts again after it.
  EXPECT_EQ(split(s, {{0x55, 0x00, 0x02, 0x41, 0x00}}),
            (std::vector<Ev>{{false, {0x02, 0x41, 0x00}}}));
}

TEST(FrameSplitter, DefaultBoundHoldsLargestPacket) {
  std::mt19937 rng(3);
  B packet(maxPacketSize);
  for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
  B frame = CobsEncode(packet);
  EXPECT_LE(frame.size(), maxFrameSize);
  std::vector<B> chunks;
  // The frame is a little over a million bytes, so it arrives in eleven chunks and must be joined
  // in the accumulator.
  for (std::size_t at = 0; at < frame.size(); at += 100'000)
    chunks.emplace_back(
        frame.begin() + static_cast<std::ptrdiff_t>(at),
        frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + 100'000)));
  auto got = split(chunks);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].tooLong);
  EXPECT_EQ(got[0].bytes, frame);
}

// Random frames cut at random points come out whole and in order.
TEST(FrameSplitter, RandomCuts) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    B all;
    std::vector<Ev> want;
    for (int f = rng() % 20; f > 0; --f) {
      B frame(rng() % 600);
      // Gives 1 to 255, so the only zero is the one appended below. A length of 0 makes an empty
      // frame.
      for (auto& b : frame) b = static_cast<std::uint8_t>(rng() % 255 + 1);
      frame.push_back(0);
      all.insert(all.end(), frame.begin(), frame.end());
      want.push_back({false, frame});
    }
    std::vector<std::size_t> points;
    // Steps of 1 to 700 against frames of at most 600 bytes: a chunk may hold part of a frame or
    // several. The first point is 0, so the first feed is empty.
    for (std::size_t p = 0; p < all.size(); p += rng() % 700 + 1) points.push_back(p);
    ASSERT_EQ(split(cutAt(all, points)), want);
  }
}

}  // namespace
}  // namespace vek
