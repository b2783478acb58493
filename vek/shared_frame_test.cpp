// Shared frames: encoded once, written by every link as they are, never copied per link.
#include "vek/shared_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "vek/capture.hpp"
#include "vek/codec.hpp"
#include "vek/link.hpp"
#include "vek/memstream.hpp"
#include "vek/run_ready.hpp"
#include "vek/types.hpp"

namespace vek {
namespace {

using B = std::vector<std::uint8_t>;

Data rec(std::string ch, std::string typ, const std::string& payload) {
  return {std::move(ch), std::move(typ), Bytes::Copy(payload)};
}

const LabelTable full = LabelTable::Full();

class SharedFrames : public ::testing::Test {
 protected:
  void TearDown() override { Verbose = false; }
};

TEST_F(SharedFrames, TheFrameOfTheRecord) {
  for (const Data& td : {rec("1.3.4", "text", "hi"), rec("", "bogus", ""),
                         rec("2", "coap", std::string(70'000, '\0'))}) {
    const SharedFrame f = SharedFrame::Encode(td, full);
    EXPECT_EQ(B(f.bytes().begin(), f.bytes().end()), Frame(td, full)) << td.Ch;
    EXPECT_EQ(f.buffer().data(), f.bytes().data());
    EXPECT_EQ(f.buffer().size(), f.bytes().size());
    EXPECT_EQ(f.Record().Ch, td.Ch);
    EXPECT_EQ(f.Record().Typ, td.Typ);
  }
  EXPECT_TRUE(SharedFrame().empty());
  EXPECT_TRUE(SharedFrame().bytes().empty());
  const Data bogus = rec("", "bogus", "");
  const SharedFrame compact = SharedFrame::Encode(bogus, LabelTable::Compact());
  EXPECT_EQ(B(compact.bytes().begin(), compact.bytes().end()), Frame(bogus, LabelTable::Compact()))
      << "the table handed in codes the label";
}

// A run of records is their frames one after the other, in order, counted as that many frames;
// a run of one is the record's own frame, and the run keeps the last record's route and label.
TEST_F(SharedFrames, ARunOfRecordsIsTheirFramesInOrder) {
  const std::vector<Data> run = {rec("1", "text", "a"), rec("", "bogus", ""),
                                 rec("2.5", "raw", std::string(300, '\0'))};
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(n);
    const SharedFrame f = SharedFrame::Encode(std::span(run).first(n), full);
    B want;
    for (std::size_t i = 0; i < n; ++i) {
      const B one = Frame(run[i], full);
      want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_EQ(B(f.bytes().begin(), f.bytes().end()), want);
    EXPECT_EQ(f.Count(), n);
    EXPECT_EQ(f.Record().Ch, run[n - 1].Ch);
    EXPECT_EQ(f.Record().Typ, run[n - 1].Typ);
  }
  EXPECT_EQ(SharedFrame().Count(), 0u);
  EXPECT_EQ(SharedFrame::Encode(run[0], full).Count(), 1u);
}

// A shared frame is encoded once, so its route's bad parts are reported once, not per link.
TEST_F(SharedFrames, BadRoutePartsReportedOnceWhenEncoded) {
  FdCapture log(STDERR_FILENO);
  const SharedFrame one = SharedFrame::Encode(rec("1.x", "raw", "a"), full);
  const std::vector<Data> run = {rec("y", "raw", "b"), rec("2", "raw", "c")};
  const SharedFrame two = SharedFrame::Encode(std::span(run), full);
  EXPECT_EQ(StripStamps(log.Text()), "Invalid channel string: 1.x\nInvalid channel string: y\n");
  EXPECT_EQ(B(one.bytes().begin(), one.bytes().end()), Frame(rec("1.0", "raw", "a"), full));
}

// The frame keeps the record's payload buffer alive only when the writers will print it.
TEST_F(SharedFrames, PayloadKeptOnlyForTheVerboseLine) {
  const Data td = rec("1", "raw", "abc");
  EXPECT_TRUE(SharedFrame::Encode(td, full).Record().Payload.empty());
  EXPECT_EQ(td.Payload.owner().use_count(), 1);
  Verbose = true;
  const SharedFrame f = SharedFrame::Encode(td, full);
  EXPECT_EQ(f.Record().Payload, td.Payload);
  EXPECT_EQ(td.Payload.owner().use_count(), 2) << "shared, not copied";
}

// Links whose writers are under test; each reader reads a stream of its own that stays open.
struct Fan {
  explicit Fan(asio::io_context& io, int n) {
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_shared<MemStream>(io.get_executor()));
      in.push_back(std::make_shared<MemStream>(io.get_executor()));
      links.emplace_back(in.back(), out.back(), full);
    }
  }
  void Finish() {
    for (auto& l : links) l.Close();
    for (auto& s : in) s->End();
  }
  std::vector<std::shared_ptr<MemStream>> in, out;
  std::vector<Link> links;
};

// Every byte a writer hands to its stream for a shared frame lies in the frame itself.
bool insideFrame(const asio::const_buffer& b, const SharedFrame& f) {
  auto* p = static_cast<const std::uint8_t*>(b.data());
  return p >= f.bytes().data() && p + b.size() <= f.bytes().data() + f.bytes().size();
}

// One frame to many links: every link writes exactly the frame, from the frame's own bytes, small
// or large (a large one goes out in several write calls, still from the frame).
TEST_F(SharedFrames, EveryLinkWritesTheFrameItselfNeverACopy) {
  for (std::size_t size : {std::size_t{5}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    asio::io_context io;
    Fan fan(io, 20);
    const SharedFrame f = SharedFrame::Encode(rec("1.3", "text", std::string(size, 'x')), full);
    const B want(f.bytes().begin(), f.bytes().end());
    for (auto& l : fan.links) ASSERT_TRUE(l.Frames().TrySend(SharedFrame(f)));
    RunReady(io);
    for (auto& s : fan.out) {
      B got;
      for (const auto& w : s->writes) got.insert(got.end(), w.begin(), w.end());
      EXPECT_EQ(got, want);
      ASSERT_FALSE(s->writeBuffers.empty());
      for (const auto& call : s->writeBuffers)
        for (const auto& b : call) EXPECT_TRUE(insideFrame(b, f)) << "a copy was written";
    }
    EXPECT_EQ(f.Users(), 1) << "every writer has let go of the frame";
    fan.Finish();
    RunReady(io);
    EXPECT_TRUE(io.stopped());
  }
}

// Records and shared frames queued together go out in one gather write: the records' frames from
// the writer's own buffer, the shared frames from theirs, each queue in its order.
TEST_F(SharedFrames, BatchedWithRecordsInOneWrite) {
  asio::io_context io;
  Fan fan(io, 1);
  Link& l = fan.links[0];
  const Data a = rec("1", "text", "a"), b = rec("2", "text", "b");
  const SharedFrame f1 = SharedFrame::Encode(rec("3", "raw", "one"), full);
  const SharedFrame f2 = SharedFrame::Encode(rec("4", "raw", "two"), full);
  ASSERT_TRUE(l.Out().TrySend(Data(a)));
  ASSERT_TRUE(l.Frames().TrySend(SharedFrame(f1)));
  ASSERT_TRUE(l.Out().TrySend(Data(b)));
  ASSERT_TRUE(l.Frames().TrySend(SharedFrame(f2)));
  RunReady(io);
  auto& s = *fan.out[0];
  ASSERT_EQ(s.writes.size(), 1u);
  B want = Frame(a, full);
  for (const B& part : {Frame(b, full), B(f1.bytes().begin(), f1.bytes().end()),
                        B(f2.bytes().begin(), f2.bytes().end())})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(s.writes[0], want);
  ASSERT_EQ(s.writeBuffers[0].size(), 3u);
  EXPECT_EQ(s.writeBuffers[0][1].data(), f1.bytes().data());
  EXPECT_EQ(s.writeBuffers[0][2].data(), f2.bytes().data());
  fan.Finish();
  RunReady(io);
}

// The writer counts every frame of a run it wrote, beside the records it encoded itself.
TEST_F(SharedFrames, WrittenFramesCountedOneByOne) {
  asio::io_context io;
  Fan fan(io, 1);
  Link& l = fan.links[0];
  const std::vector<Data> run = {rec("1", "text", "a"), rec("2", "text", "b"),
                                 rec("3", "text", "c")};
  ASSERT_TRUE(l.Frames().TrySend(SharedFrame::Encode(run, full)));
  ASSERT_TRUE(l.Out().TrySend(rec("4", "raw", "d")));
  RunReady(io);
  EXPECT_EQ(l.Counters().framesOut, 4u);
  fan.Finish();
  RunReady(io);
}

// A link whose write failed drops the frames it is given; the other links write them all.
TEST_F(SharedFrames, ADeadLinkHoldsNobodyUp) {
  asio::io_context io;
  Fan fan(io, 3);
  fan.out[1]->FailWritesAfter(0);
  std::vector<SharedFrame> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(SharedFrame::Encode(rec("1", "raw", "x"), full));
  for (const auto& f : frames) {
    for (auto& l : fan.links) ASSERT_TRUE(l.Frames().TrySend(SharedFrame(f)));
    RunReady(io);
  }
  ASSERT_TRUE(fan.links[1].End());
  EXPECT_EQ(fan.links[1].End()->how, LinkEnd::WriteError);
  EXPECT_FALSE(fan.links[0].End());
  for (int i : {0, 2}) {
    B got;
    for (const auto& w : fan.out[i]->writes) got.insert(got.end(), w.begin(), w.end());
    EXPECT_EQ(got.size(), 30 * frames[0].bytes().size());
  }
  for (const auto& f : frames) EXPECT_EQ(f.Users(), 1);
  fan.Finish();
  RunReady(io);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace vek
