// Link reader and writer over an in-memory stream and real loopback TCP: records, messages,
// read boundaries, back-pressure, the end of the stream and write failures.
#include "vek/link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vek/capture.hpp"
#include "vek/memstream.hpp"
#include "vek/run_ready.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using B = std::vector<std::uint8_t>;

const LabelTable full = LabelTable::Full();
const LabelTable compact = LabelTable::Compact();

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

B withCrc(B p) {
  auto crc = checkSum(p);
  p.push_back(crc & 0xFF);
  p.push_back(crc >> 8);
  return p;
}

Data rec(std::string ch, std::string typ, std::string_view payload) {
  return {std::move(ch), std::move(typ), Bytes::Copy(payload)};
}

// Receives records until the link has ended (then drains what is left) or nothing happens for
// 5 s; the writer is let go at the end.
asio::awaitable<void> collect(Link l, std::vector<Data>* out, std::optional<LinkEnded>* end) {
  for (;;) {
    auto r = co_await Select(5s, l.In(), l.Done());
    if (std::holds_alternative<Closed>(r)) {
      *end = l.End();
      while (auto td = l.In().TryReceive()) out->push_back(std::move(*td));
      break;
    }
    if (r.index() != 1) break;
    out->push_back(std::move(std::get<1>(r)));
  }
  l.Out().Close();
}

struct ReadResult {
  std::vector<Data> records;
  std::optional<LinkEnded> end;
  bool done = false;  // the link ended as the stream did
  std::string out, log;
};

// Runs one reader over the chunks (one read each), then the end of the stream.
ReadResult readAll(const std::vector<B>& chunks, LabelTable labels = full) {
  ReadResult r;
  FdCapture out(STDOUT_FILENO), log(STDERR_FILENO);
  {
    asio::io_context io;
    auto s = std::make_shared<MemStream>(io.get_executor());
    for (const auto& c : chunks) s->Push(c);
    s->End();
    asio::co_spawn(io, collect(Link(s, labels), &r.records, &r.end), asio::detached);
    io.run_for(10s);
  }
  r.done = r.end && r.end->how == LinkEnd::PeerClosed && r.end->ec == asio::error::eof;
  r.out = out.Text();
  r.log = StripStamps(log.Text());
  return r;
}

class Reader : public ::testing::Test {
 protected:
  void TearDown() override { Verbose = false; }
};

const Data recA = rec("1.3", "text", "hi");
const Data recB = rec("2", "coap", std::string_view("\x00\x01\x00", 3));
const Data recC = rec("4", "", "\x10");  // type code 3 has no label

const B badCrc = {0x08, 0x81, 0x03, 0x02, 0x68, 0x69, 0x74, 0x56, 0x00};
const B shortLayout = CobsEncode(B{0x81, 0x82, 0x83, 0x04});

// Good frames mixed with every kind of bad one.
const B mixed = cat({Frame(recA, full),
                     {0x00},
                     {0x04, 0x01, 0x02, 0x03, 0x00},
                     {0x03, 0x41, 0x00},
                     badCrc,
                     CobsEncode(withCrc({0x04, 0x03, 0x10})),
                     {0x01, 0x00},
                     shortLayout,
                     Frame(recB, full)});

const std::string mixedLog =
    "vek read crc error! packet= 81 03 02 68 69 74 56, crc= 7456\n"
    "vek read short packet! packet= 81 82 83 04\n";

std::string mixedOut(LabelTable::Kind v, bool verbose) {
  using enum LabelTable::Kind;
  const std::string bad = v == Full ? "Invalid cobs format!" : "Empty or wrong packet!";
  std::string out;
  if (verbose)
    out += v == Full ? "VEK-Read:\t       1.3\tTyp: text(0x2)\tPayload 0x68 69\n"
                     : "VEK-Read:\t       1.3\tTyp: text\tPayload 0x68 69\n";
  out += "VEK-Read: " + bad + " buf= 00\n";
  out += "VEK-Read: Empty or wrong packet! buf= 04 01 02 03 00\n";
  out += "VEK-Read: " + bad + " buf= 03 41 00\n";
  if (verbose)
    out += v == Full ? "VEK-Read:\t         4\tTyp: (0x3)\tPayload 0x10\n"
                     : "VEK-Read:\t         4\tTyp: \tPayload 0x10\n";
  out += "VEK-Read: " + bad + " buf= 01 00\n";
  if (verbose)
    out += v == Full ? "VEK-Read:\t         2\tTyp: coap(0x21)\tPayload 0x00 01 00\n"
                     : "VEK-Read:\t         2\tTyp: coap\tPayload 0x00 01 00\n";
  return out;
}

TEST_F(Reader, BadFramesReportedAndSkipped) {
  for (LabelTable labels : {full, compact})
    for (bool verbose : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (labels == full ? "full" : "compact") << " verbose " << verbose);
      Verbose = verbose;
      auto r = readAll({mixed}, labels);
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.records, (std::vector<Data>{recA, recC, recB}));
      EXPECT_EQ(r.out, mixedOut(labels.kind(), verbose));
      EXPECT_EQ(r.log, mixedLog);
    }
}

// Every way a frame can fail: the codec's code for it under each table, and the line the reader
// prints for that code (standard output or the process log), byte for byte.
TEST_F(Reader, EveryCodecErrorAndItsLine) {
  using enum CodecErrc;
  using metrics::InvalidFrame;
  const B longFrame(maxFrameSize + 10, 0x41);
  struct Case {
    const char* what;
    B frame;
    CodecErrc full, compact;
    std::string out, log;  // the printed line with the full table
    InvalidFrame counted;
  } cases[] = {
      {"lone zero",
       {0x00},
       invalidCobs,
       emptyPacket,
       "VEK-Read: Invalid cobs format! buf= 00\n",
       "",
       InvalidFrame::cobs},
      {"empty block",
       {0x01, 0x00},
       invalidCobs,
       emptyPacket,
       "VEK-Read: Invalid cobs format! buf= 01 00\n",
       "",
       InvalidFrame::cobs},
      {"block past the end",
       {0x03, 0x41, 0x00},
       invalidCobs,
       emptyPacket,
       "VEK-Read: Invalid cobs format! buf= 03 41 00\n",
       "",
       InvalidFrame::cobs},
      {"three bytes",
       {0x04, 0x01, 0x02, 0x03, 0x00},
       emptyPacket,
       emptyPacket,
       "VEK-Read: Empty or wrong packet! buf= 04 01 02 03 00\n",
       "",
       InvalidFrame::shortPacket},
      {"route only", shortLayout, shortPacket, shortPacket, "",
       "vek read short packet! packet= 81 82 83 04\n", InvalidFrame::shortPacket},
      {"route never ends", CobsEncode(B{0x81, 0x82, 0x83, 0x84, 0x85}), shortPacket, shortPacket,
       "", "vek read short packet! packet= 81 82 83 84 85\n", InvalidFrame::shortPacket},
      {"crc swapped", badCrc, crcMismatch, crcMismatch, "",
       "vek read crc error! packet= 81 03 02 68 69 74 56, crc= 7456\n", InvalidFrame::crc},
      {"crc without leading zeros",
       CobsEncode(B{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x00, 0x00}), crcMismatch,
       crcMismatch, "", "vek read crc error! packet= 31 32 33 34 35 36 37 38 39 00 00, crc= 4B37\n",
       InvalidFrame::crc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (LabelTable labels : {full, compact}) {
      const CodecErrc want = labels == full ? c.full : c.compact;
      B out(c.frame.size());
      Data td;
      std::span<const std::uint8_t> packet;
      error_code ec = DecodeFrame(c.frame, nullptr, out.data(), labels, td, packet);
      EXPECT_EQ(ec, want);
      EXPECT_EQ(&ec.category(), &codecCategory());
      EXPECT_FALSE(ec.message().empty());
    }
    // The reader over the same frame: nothing delivered, the line, the count.
    for (LabelTable labels : {full, compact}) {
      FdCapture out(STDOUT_FILENO), log(STDERR_FILENO);
      detail::PacketBuffers bufs;
      metrics::LinkCounters counters;
      EXPECT_FALSE(detail::decodeFrame(c.frame, bufs, labels, counters));
      std::string wantOut = c.out;
      if (labels == compact && c.full == invalidCobs)
        wantOut.replace(wantOut.find("Invalid cobs format!"), 20, "Empty or wrong packet!");
      EXPECT_EQ(out.Text(), wantOut);
      EXPECT_EQ(StripStamps(log.Text()), c.log);
      const auto counted = labels == compact && c.counted == InvalidFrame::cobs
                               ? InvalidFrame::shortPacket
                               : c.counted;
      EXPECT_EQ(counters.invalid[static_cast<std::size_t>(counted)], 1u);
      EXPECT_EQ(counters.framesIn, 0u);
    }
  }
  // A frame over the bound is the splitter's finding; its line shows the first bytes.
  FdCapture out(STDOUT_FILENO);
  detail::reportReadError(frameTooLong, std::span(longFrame).first(16), {});
  EXPECT_EQ(out.Text(),
            fmt::format("VEK-Read: Frame too long! More than {} bytes, dropped up to the "
                        "next zero. buf= 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 "
                        "41 ...\n",
                        maxFrameSize));
}

// With Verbose on the reader prints a line for every record, with the type code only under the
// full table; the codec itself prints nothing.
TEST_F(Reader, VerboseReadLines) {
  struct Case {
    B packet;
    std::string full, compact;
  } cases[] = {
      {withCrc({0x01, 0x7F}), "VEK-Read:\t         1\tTyp: error(0x7f)\tPayload 0x\n",
       "VEK-Read:\t         1\tTyp: error\tPayload 0x\n"},
      {{0x81, 0x03, 0x02, 0x68, 0x69, 0x56, 0x74},
       "VEK-Read:\t       1.3\tTyp: text(0x2)\tPayload 0x68 69\n",
       "VEK-Read:\t       1.3\tTyp: text\tPayload 0x68 69\n"},
      {withCrc({0x81, 0x82, 0x83, 0x84, 0x85, 0x06, 0x03, 0x0A}),
       "VEK-Read:\t1.2.3.4.5.6\tTyp: (0x3)\tPayload 0x0A\n",
       "VEK-Read:\t1.2.3.4.5.6\tTyp: \tPayload 0x0A\n"},
      {withCrc({0x00, 0xFF}), "VEK-Read:\t         0\tTyp: unknown(0xff)\tPayload 0x\n",
       "VEK-Read:\t         0\tTyp: \tPayload 0x\n"},
  };
  for (const auto& c : cases) {
    const B frame = CobsEncode(c.packet);
    for (LabelTable labels : {full, compact}) {
      detail::PacketBuffers bufs;
      FdCapture out(STDOUT_FILENO);
      Verbose = true;
      EXPECT_TRUE(detail::decodeFrame(frame, bufs, labels));
      auto [td, err] = TDecode(Bytes::Copy(std::span<const std::uint8_t>(c.packet)), labels);
      Verbose = false;
      EXPECT_FALSE(err);
      EXPECT_EQ(out.Text(), labels == full ? c.full : c.compact);
    }
    detail::PacketBuffers bufs;
    FdCapture quiet(STDOUT_FILENO);
    EXPECT_TRUE(detail::decodeFrame(frame, bufs, full));
    EXPECT_EQ(quiet.Text(), "") << "silent with Verbose off";
  }
}

// The same bytes give the same records and messages however the reads cut them.
TEST_F(Reader, SameResultAtEverySplitPoint) {
  auto whole = readAll({mixed});
  ASSERT_EQ(whole.records.size(), 3u);
  for (std::size_t k = 0; k <= mixed.size(); ++k) {
    auto r = readAll({B(mixed.begin(), mixed.begin() + k), B(mixed.begin() + k, mixed.end())});
    ASSERT_TRUE(r.done) << k;
    ASSERT_EQ(r.records, whole.records) << k;
    ASSERT_EQ(r.out, whole.out) << k;
    ASSERT_EQ(r.log, whole.log) << k;
  }
  std::vector<B> bytewise;
  for (auto b : mixed) bytewise.push_back({b});
  auto r = readAll(bytewise);
  EXPECT_EQ(r.records, whole.records);
  EXPECT_EQ(r.out, whole.out);
  EXPECT_EQ(r.log, whole.log);
}

TEST_F(Reader, FramesAndReads) {
  const B a = Frame(recA, full), b = Frame(recB, full);
  struct Case {
    std::string name;
    std::vector<B> chunks;
    std::vector<Data> want;
  } cases[] = {
      {"two frames in one read", {cat({a, b})}, {recA, recB}},
      {"one frame in three reads",
       {B(a.begin(), a.begin() + 2), B(a.begin() + 2, a.begin() + 5), B(a.begin() + 5, a.end())},
       {recA}},
      {"ends mid-frame", {cat({a, B(b.begin(), b.end() - 1)})}, {recA}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = readAll(c.chunks);
    EXPECT_TRUE(r.done) << c.name;
    EXPECT_EQ(r.records, c.want) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.log, "") << c.name;
  }
}

// Small payloads share the reader's buffers and large ones get their own; bytes a record refers to
// are never written again: not by later frames, nor by bad frames decoded right after it, across
// reads and several shared buffers.
TEST_F(Reader, PayloadsStayIntactWhileTheReaderGoesOn) {
  std::vector<B> chunks;
  std::vector<Data> want;
  for (int i = 0; i < 400; ++i) {
    Data d = rec(i % 2 ? "1.3" : "2", "text", "payload " + std::to_string(i));
    chunks.push_back(cat({Frame(d, full), badCrc}));
    want.push_back(d);
  }
  const Data big = rec("2", "coap", std::string(600, 'x'));
  chunks.push_back(Frame(big, full));
  want.push_back(big);

  auto r = readAll(chunks);
  ASSERT_EQ(r.records, want);
  EXPECT_EQ(r.records[0].Payload.owner(), r.records[1].Payload.owner());
  EXPECT_NE(r.records[0].Payload.owner(), r.records[399].Payload.owner());
  EXPECT_EQ(r.records.back().Payload.owner().use_count(), 1);
  std::vector<std::span<const std::uint8_t>> spans;
  for (const Data& d : r.records) spans.push_back(d.Payload.span());
  std::sort(spans.begin(), spans.end(), [](auto a, auto b) { return a.data() < b.data(); });
  for (std::size_t i = 1; i < spans.size(); ++i)
    ASSERT_LE(spans[i - 1].data() + spans[i - 1].size(), spans[i].data()) << "payloads overlap";
}

TEST_F(Reader, FrameOverTheBoundIsDroppedAndReaderResynchronises) {
  B junk(300'000, 0x55);
  auto r = readAll({junk, junk, junk, junk, cat({junk, {0x00}, Frame(recA, full)})});
  EXPECT_EQ(r.records, std::vector<Data>{recA});
  EXPECT_EQ(r.out, "VEK-Read: Frame too long! More than " + std::to_string(maxFrameSize) +
                       " bytes, dropped up to the next zero. buf= " + Hex(B(16, 0x55)) + " ...\n");
}

// How the stream ended is what the link reports, once, after every record read before it.
TEST_F(Reader, EndOfStreamReportedAndQueueLeftOpen) {
  struct Case {
    error_code ec;
    LinkEnd how;
  } cases[] = {{asio::error::eof, LinkEnd::PeerClosed},
               {asio::error::connection_reset, LinkEnd::ReadError},
               {asio::error::operation_aborted, LinkEnd::ReadError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    asio::io_context io;
    auto s = std::make_shared<MemStream>(io.get_executor());
    Link l(s, full);
    s->Push(cat({Frame(recA, full), B{0x05, 0x06}}));
    RunReady(io);
    EXPECT_EQ(l.In().size(), 1u);
    EXPECT_FALSE(l.End()) << "no end before the end";
    EXPECT_FALSE(l.Done().closed());
    s->End(c.ec);
    RunReady(io);
    ASSERT_TRUE(l.End());
    EXPECT_EQ(l.End()->how, c.how);
    EXPECT_EQ(l.End()->ec, c.ec);
    EXPECT_TRUE(l.Done().closed());
    EXPECT_EQ(l.In().TryReceive(), recA);
    EXPECT_FALSE(l.In().closed());
    EXPECT_EQ(l.In().size(), 0u);
    l.Close();
    EXPECT_EQ(l.End()->how, c.how) << "the first end stands";
    RunReady(io);
    EXPECT_TRUE(io.stopped()) << "both tasks have ended";
  }
}

// Every task that waits for the end learns it, also one that starts waiting after it.
TEST_F(Reader, EndedWakesEveryWaiter) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  Link l(s, full);
  std::vector<LinkEnded> seen;
  struct W {
    static asio::awaitable<void> run(Link l, std::vector<LinkEnded>* seen) {
      seen->push_back(co_await l.Ended());
    }
  };
  asio::co_spawn(io, W::run(l, &seen), asio::detached);
  asio::co_spawn(io, W::run(l, &seen), asio::detached);
  RunReady(io);
  EXPECT_TRUE(seen.empty());
  s->End();
  RunReady(io);
  asio::co_spawn(io, W::run(l, &seen), asio::detached);
  RunReady(io);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& e : seen) EXPECT_EQ(e.how, LinkEnd::PeerClosed);
  EXPECT_EQ(EndText(seen[0]), "peer closed");
  l.Close();
  RunReady(io);
}

TEST_F(Reader, BackPressureAtTen) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  Link l(s, full);
  EXPECT_EQ(l.In().capacity(), 10u);
  std::vector<Data> sent;
  B first, second;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(rec(std::to_string(i), "raw", std::to_string(i)));
    auto f = Frame(sent.back(), full);
    (i < 11 ? first : second).insert((i < 11 ? first : second).end(), f.begin(), f.end());
  }
  s->Push(first);
  s->Push(second);
  RunReady(io);
  EXPECT_EQ(l.In().size(), 10u);
  EXPECT_EQ(s->Reads(), 1u) << "the reader waits at the 11th frame and reads nothing more";
  EXPECT_FALSE(s->ReadPending());
  std::vector<Data> got;
  got.push_back(*l.In().TryReceive());
  RunReady(io);
  EXPECT_EQ(s->Reads(), 2u);
  EXPECT_EQ(l.In().size(), 10u) << "11th queued, 12th waits";
  while (got.size() < 12) {
    auto td = l.In().TryReceive();
    ASSERT_TRUE(td);
    got.push_back(std::move(*td));
    RunReady(io);
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(s->ReadPending());
  s->End();
  l.Close();
  RunReady(io);
  EXPECT_TRUE(io.stopped());
}

// Nobody need wait for the end: the reader lets go of the stream and its buffers at once.
TEST_F(Reader, LetsGoOfTheStreamAtTheEnd) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  std::weak_ptr<MemStream> weak = s;
  Link l(s, full);
  s->Push(Frame(recA, full));
  s->End();
  s.reset();
  l.Out().Close();
  RunReady(io);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(l.In().TryReceive(), recA);
  EXPECT_TRUE(io.stopped()) << "both tasks have ended";
}

TEST_F(Reader, ClosedQueueStopsReading) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  Link l(s, full);
  B eleven;
  for (int i = 0; i < 11; ++i) {
    auto f = Frame(recA, full);
    eleven.insert(eleven.end(), f.begin(), f.end());
  }
  s->Push(eleven);
  s->Push(Frame(recB, full));
  RunReady(io);
  l.Close();
  RunReady(io);
  EXPECT_EQ(s->Reads(), 1u) << "the reader stopped at the record it could not queue";
  ASSERT_TRUE(l.End());
  EXPECT_EQ(l.End()->how, LinkEnd::Closed);
  s->End();
  RunReady(io);
  EXPECT_TRUE(io.stopped()) << "both tasks have ended";
}

class Writer : public Reader {};

// A link whose writer is under test: its reader reads a stream of its own, which ends with
// Finish().
struct WriterLink {
  template <class Stream>
  WriterLink(asio::io_context& io, std::shared_ptr<Stream> out, LabelTable labels = full)
      : in(std::make_shared<MemStream>(io.get_executor())), link(in, std::move(out), labels) {}
  Chan<Data> Out() const { return link.Out(); }
  void Finish() {
    link.Close();
    in->End();
  }
  std::shared_ptr<MemStream> in;
  Link link;
};

// Splits everything written into frames.
std::vector<B> framesOf(const std::vector<B>& writes) {
  B all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  std::vector<B> frames;
  auto from = all.begin();
  for (auto z = std::find(from, all.end(), 0); z != all.end(); z = std::find(from, all.end(), 0)) {
    frames.emplace_back(from, z + 1);
    from = z + 1;
  }
  EXPECT_TRUE(from == all.end()) << "bytes after the last frame";
  return frames;
}

TEST_F(Writer, WholeFramesInOrderFromSeveralProducers) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  WriterLink w(io, s);
  auto c = w.Out();
  EXPECT_EQ(c.capacity(), 10u);
  EXPECT_EQ(w.link.Frames().capacity(), 10u);
  constexpr int producers = 3, each = 40;
  struct P {
    static asio::awaitable<void> run(Chan<Data> c, int id) {
      for (int i = 0; i < each; ++i)
        co_await c.Send(
            rec(std::to_string(id) + "." + std::to_string(i), "raw", std::string(i, 'x')));
    }
  };
  for (int p = 0; p < producers; ++p) asio::co_spawn(io, P::run(c, p), asio::detached);
  RunReady(io);
  const auto frames = framesOf(s->writes);
  ASSERT_EQ(frames.size(), std::size_t{producers * each});
  EXPECT_LT(s->writes.size(), frames.size()) << "queued frames share a write";
  for (const auto& w : s->writes) EXPECT_EQ(w.back(), 0) << "a write ends with a whole frame";
  std::vector<int> next(producers, 0);
  for (const auto& f : frames) {
    auto packet = CobsDecode(f);
    ASSERT_TRUE(packet);
    auto [td, err] = TDecode(Bytes::Copy(std::span<const std::uint8_t>(*packet)), full);
    ASSERT_FALSE(err);
    int id = td.Ch[0] - '0';
    EXPECT_EQ(td.Ch, std::to_string(id) + "." + std::to_string(next[id]));
    EXPECT_EQ(td.Payload.size(), std::size_t(next[id]));
    ++next[id];
  }
  w.Finish();
  RunReady(io);
}

// A batch is bounded in bytes: large records still go out whole, in order, over several writes.
TEST_F(Writer, LargeRecordsSplitIntoSeveralWrites) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  WriterLink w(io, s);
  auto c = w.Out();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(c.TrySend(rec(std::to_string(i), "raw", std::string(40'000, char('a' + i)))));
  RunReady(io);
  const auto frames = framesOf(s->writes);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_GE(s->writes.size(), 5u);
  for (int i = 0; i < 10; ++i) {
    auto packet = CobsDecode(frames[i]);
    ASSERT_TRUE(packet);
    auto [td, err] = TDecode(Bytes::Copy(std::span<const std::uint8_t>(*packet)), full);
    EXPECT_EQ(td.Ch, std::to_string(i));
    EXPECT_EQ(td.Payload.size(), 40'000u);
  }
  w.Finish();
  RunReady(io);
}

TEST_F(Writer, EmptyRouteAndUnknownLabel) {
  for (auto [labels, code] : {std::pair{full, 127}, std::pair{compact, 255}}) {
    asio::io_context io;
    auto s = std::make_shared<MemStream>(io.get_executor());
    WriterLink w(io, s, labels);
    auto c = w.Out();
    ASSERT_TRUE(c.TrySend(rec("", "bogus", "")));
    RunReady(io);
    ASSERT_EQ(s->writes.size(), 1u);
    EXPECT_EQ(s->writes[0], CobsEncode(withCrc({0x00, static_cast<std::uint8_t>(code)})));
    w.Finish();
    RunReady(io);
  }
}

// A route part that does not parse is written as 0 and reported by the writer, one line for each
// such part, the whole route in every line; good routes give no line.
TEST_F(Writer, EachRoutePartThatDoesNotParseIsReported) {
  struct Case {
    std::string ch;
    B route;
    int lines;
  };
  const Case cases[] = {
      {"1.3", {0x81, 0x03}, 0}, {"1..x", {0x81, 0x80, 0x00}, 2}, {"abc", {0x00}, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ch);
    asio::io_context io;
    auto s = std::make_shared<MemStream>(io.get_executor());
    WriterLink w(io, s);
    FdCapture log(STDERR_FILENO);
    ASSERT_TRUE(w.Out().TrySend(rec(k.ch, "raw", "p")));
    RunReady(io);
    std::string want;
    for (int i = 0; i < k.lines; ++i) want += "Invalid channel string: " + k.ch + "\n";
    EXPECT_EQ(StripStamps(log.Text()), want);
    B packet = k.route;
    packet.insert(packet.end(), {0x01, 'p'});
    ASSERT_EQ(s->writes.size(), 1u);
    EXPECT_EQ(s->writes[0], CobsEncode(withCrc(packet)));
    w.Finish();
    RunReady(io);
  }
}

TEST_F(Writer, VerboseLineAfterEachWrite) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  WriterLink w(io, s);
  auto c = w.Out();
  FdCapture out(STDOUT_FILENO);
  c.TrySend(rec("1.3", "text", "hi"));
  RunReady(io);
  Verbose = true;
  c.TrySend(rec("1.3", "text", "hi"));
  c.TrySend(rec("", "bogus", ""));
  RunReady(io);
  EXPECT_EQ(out.Text(),
            "VEK-Write: Ch: 1.3, Typ: text, Payload 0x68 69\n"
            "VEK-Write: Ch: , Typ: bogus, Payload 0x\n");
  EXPECT_EQ(framesOf(s->writes).size(), 3u);
  w.Finish();
  RunReady(io);
}

TEST_F(Writer, EndsWhenQueueClosedAndReleasesStream) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  std::weak_ptr<MemStream> weak = s;
  WriterLink w(io, s);
  auto c = w.Out();
  s.reset();
  c.TrySend(Data(recA));
  c.Close();
  RunReady(io);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(w.link.End()) << "closing the writer's queue alone does not end the link";
  w.in->End();
  RunReady(io);
  EXPECT_TRUE(io.stopped());
}

// A failed write ends the link with its error, after the verbose lines of the failed batch. The
// writer lets go of the stream and drops what comes after, so producers never wait on a dead link;
// nothing more is written and nothing else is printed.
TEST_F(Writer, FailedWriteEndsTheLinkWithItsError) {
  asio::io_context io;
  auto s = std::make_shared<MemStream>(io.get_executor());
  std::weak_ptr<MemStream> weak = s;
  s->FailWritesAfter(1);
  WriterLink w(io, s);
  auto c = w.Out();
  FdCapture out(STDOUT_FILENO), log(STDERR_FILENO);
  Verbose = true;
  c.TrySend(Data(recA));
  RunReady(io);
  EXPECT_FALSE(w.link.End());
  c.TrySend(Data(recB));
  RunReady(io);
  ASSERT_TRUE(w.link.End());
  EXPECT_EQ(w.link.End()->how, LinkEnd::WriteError);
  EXPECT_EQ(w.link.End()->ec, asio::error::broken_pipe);
  EXPECT_EQ(EndText(*w.link.End()), "write error: Broken pipe");
  EXPECT_TRUE(w.link.Done().closed());
  ASSERT_EQ(s->writes.size(), 1u);
  s.reset();
  EXPECT_TRUE(weak.expired()) << "the writer let go of the stream";
  for (int i = 0; i < 3 * int(linkQueueSize); ++i) {
    ASSERT_TRUE(c.TrySend(Data(recC))) << i;
    RunReady(io);
  }
  EXPECT_EQ(c.size(), 0u) << "dropped, not left waiting";
  EXPECT_EQ(out.Text(),
            "VEK-Write: Ch: 1.3, Typ: text, Payload 0x68 69\n"
            "VEK-Write: Ch: 2, Typ: coap, Payload 0x00 01 00\n");
  EXPECT_EQ(log.Text(), "") << "the library prints no end";
  w.in->End();
  RunReady(io);
  EXPECT_EQ(w.link.End()->how, LinkEnd::WriteError) << "the first end stands";
  w.Finish();
  RunReady(io);
  EXPECT_TRUE(io.stopped());
}

// A real loopback connection whose peer has gone: the writer's next writes fail and the link
// reports it. (The reader reads a stream of its own, so that it does not see the end first.)
TEST(LinkTcp, WriteToClosedConnectionEndsTheLink) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto sock = std::make_shared<tcp::socket>(io);
  sock->connect(acc.local_endpoint());
  acc.accept().close();
  WriterLink w(io, sock);
  struct Feed {
    static asio::awaitable<void> run(Link l) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && !l.End(); ++i) {
        co_await l.Out().Send(recA);
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  };
  asio::co_spawn(io, Feed::run(w.link), asio::detached);
  for (int i = 0; i < 1000 && !w.link.End(); ++i) io.run_one_for(10ms);
  ASSERT_TRUE(w.link.End());
  EXPECT_EQ(w.link.End()->how, LinkEnd::WriteError);
  EXPECT_TRUE(w.link.End()->ec == asio::error::broken_pipe ||
              w.link.End()->ec == asio::error::connection_reset)
      << w.link.End()->ec.message();
  w.Finish();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());
}

// Reader over a real loopback connection: frames written in odd pieces, then the peer closes.
TEST(LinkTcp, ReaderOverLoopback) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto sock = std::make_shared<tcp::socket>(io);
  sock->connect(acc.local_endpoint());
  tcp::socket peer = acc.accept();
  B bytes;
  std::vector<Data> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(rec("1." + std::to_string(i), "text", std::string(i * 37, 'a' + i % 26)));
    auto f = Frame(sent.back(), full);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  std::thread writer([&] {
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 97 + 1)
      asio::write(peer, asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)));
    peer.close();
  });
  std::vector<Data> got;
  std::optional<LinkEnded> end;
  asio::co_spawn(io, collect(Link(sock, full), &got, &end), asio::detached);
  io.run_for(10s);
  writer.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, LinkEnd::PeerClosed);
  EXPECT_EQ(got, sent);
}

// Loopback connections of one io_context, each a socket and the peer that feeds it.
struct Loopback {
  explicit Loopback(asio::io_context& io)
      : acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::pair<std::shared_ptr<asio::ip::tcp::socket>, asio::ip::tcp::socket> Open() {
    auto s = std::make_shared<asio::ip::tcp::socket>(acc.get_executor());
    s->connect(acc.local_endpoint());
    return {s, acc.accept()};
  }
  asio::ip::tcp::acceptor acc;
};

B framesOf(const std::vector<Data>& records) {
  B bytes;
  for (const Data& d : records) {
    auto f = Frame(d, full);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  return bytes;
}

// Readers on one thread share their read buffer. One whose queue is full keeps the frames it has
// read but not split yet, while another reader reads over the buffer meanwhile.
TEST(LinkTcp, ReaderWaitingForRoomKeepsItsUnreadFrames) {
  asio::io_context io;
  Loopback lo(io);
  auto [sa, pa] = lo.Open();
  auto [sb, pb] = lo.Open();
  std::vector<Data> sentA, sentB;
  for (int i = 0; i < 25; ++i) sentA.push_back(rec("1", "text", "a" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) sentB.push_back(rec("2", "raw", std::string(300, 'b' + i)));
  asio::write(pa, asio::buffer(framesOf(sentA)));  // there before the reader: one read takes all
  Link la(sa, full);
  RunReady(io);
  ASSERT_EQ(la.In().size(), 10u) << "the reader waits with 15 frames read";
  Link lb(sb, full);
  asio::write(pb, asio::buffer(framesOf(sentB)));
  for (int i = 0; i < 500 && lb.In().size() < sentB.size(); ++i) io.run_one_for(10ms);
  std::vector<Data> gotA, gotB;
  for (int i = 0; i < 100 && gotA.size() < sentA.size(); ++i) {
    while (auto td = la.In().TryReceive()) gotA.push_back(std::move(*td));
    RunReady(io);
  }
  while (auto td = lb.In().TryReceive()) gotB.push_back(std::move(*td));
  EXPECT_EQ(gotA, sentA);
  EXPECT_EQ(gotB, sentB);
  pa.close();
  pb.close();
  for (int i = 0; i < 500 && !(la.End() && lb.End()); ++i) io.run_one_for(10ms);
  ASSERT_TRUE(la.End() && lb.End());
  EXPECT_EQ(la.End()->how, LinkEnd::PeerClosed);
  EXPECT_EQ(lb.End()->how, LinkEnd::PeerClosed);
  la.Close();
  lb.Close();
  RunReady(io);
  EXPECT_TRUE(io.stopped());
}

// A reader with nothing more to read holds no packet slab: the records read so far are all that
// keep theirs, and the next frames get a new one.
TEST(LinkTcp, IdleReaderHoldsNoSlab) {
  asio::io_context io;
  Loopback lo(io);
  auto [s, peer] = lo.Open();
  Link l(s, full);
  RunReady(io);
  const std::vector<Data> sent = {recA, recB, rec("3", "raw", "xyz")};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    asio::write(peer, asio::buffer(framesOf(sent)));
    for (int i = 0; i < 500 && l.In().size() < sent.size(); ++i) io.run_one_for(10ms);
    RunReady(io);
    std::vector<Data> got;
    while (auto td = l.In().TryReceive()) got.push_back(std::move(*td));
    ASSERT_EQ(got, sent);
    EXPECT_EQ(got[0].Payload.owner(), got[2].Payload.owner()) << "one read, one slab";
    EXPECT_EQ(got[0].Payload.owner().use_count(), 3);
  }
  peer.close();
  for (int i = 0; i < 500 && !l.End(); ++i) io.run_one_for(10ms);
  l.Close();
  RunReady(io);
  EXPECT_TRUE(io.stopped());
}

// A stream that says when it is readable and is then read without waiting: one pushed chunk (or
// as much of it as fits) per read, would_block when none is there, the end of the stream after
// End(). Each read and each tick of another task goes into one log.
struct ReadyStream {
  using executor_type = asio::any_io_executor;
  enum WaitType { wait_read };
  explicit ReadyStream(executor_type e, std::vector<std::string>* l) : ex(std::move(e)), log(l) {}
  executor_type get_executor() { return ex; }
  void non_blocking(bool, error_code&) {}
  std::size_t read_some(asio::mutable_buffer b, error_code& ec) {
    if (chunks.empty()) {
      ec = ended ? error_code(asio::error::eof) : error_code(asio::error::would_block);
      return 0;
    }
    B& c = chunks.front();
    const std::size_t n = std::min(c.size(), b.size());
    std::memcpy(b.data(), c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks.pop_front();
    log->push_back("read");
    return n;
  }
  // Readable while a chunk or the end is there.
  template <class Token>
  auto async_wait(WaitType, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto h) {
          waiter.emplace(std::move(h));
          if (!chunks.empty() || ended) wake();
        },
        token);
  }
  void Push(B c) {
    chunks.push_back(std::move(c));
    wake();
  }
  void End() {
    ended = true;
    wake();
  }
  void wake() {
    if (!waiter) return;
    asio::post(ex, [h = std::move(*waiter)]() mutable { std::move(h)(error_code{}); });
    waiter.reset();
  }
  executor_type ex;
  std::vector<std::string>* log;
  std::deque<B> chunks;
  bool ended = false;
  std::optional<asio::any_completion_handler<void(error_code)>> waiter;
};

// A peer that never lets the stream run dry, with bytes that give no record, does not keep the
// thread's other tasks from running: they get a turn between any two reads, whether a read
// filled the read buffer or not.
TEST(LinkReadyStream, OtherTasksRunBetweenReads) {
  asio::io_context io;
  std::vector<std::string> log;
  auto r = std::make_shared<ReadyStream>(io.get_executor(), &log);
  FdCapture out(STDOUT_FILENO);
  for (int i = 0; i < 5; ++i) r->Push(cat({{0x03, 0x41, 0x00}, Frame(recA, full)}));
  r->Push(B(2 * readBufferSize + 10, 0x01));  // one overlong frame: three reads, no record
  r->End();
  Link l(r, std::make_shared<MemStream>(io.get_executor()), full);
  struct Ticker {
    static asio::awaitable<void> run(Link l, std::vector<std::string>* log) {
      for (int i = 0; i < 100 && !l.End(); ++i) {
        log->push_back("tick");
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  };
  asio::co_spawn(io, Ticker::run(l, &log), asio::detached);
  for (int i = 0; i < 100 && !l.End(); ++i) RunReady(io);
  ASSERT_TRUE(l.End());
  EXPECT_EQ(l.End()->how, LinkEnd::PeerClosed);
  EXPECT_EQ(l.In().size(), 5u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "read"), 8);
  for (std::size_t i = 1; i < log.size(); ++i)
    EXPECT_FALSE(log[i - 1] == "read" && log[i] == "read") << "two reads in a row at " << i;
  l.Close();
  RunReady(io);
}

}  // namespace
}  // namespace vek
