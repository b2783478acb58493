// Throughput of the bus library: CRC, COBS, packet codec and the whole link reader path, with
// memcpy beside them as the machine's yardstick.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <random>
#include <vector>

#include "vek/codec.hpp"
#include "vek/frames.hpp"
#include "vek/link.hpp"
#include "vek/shared_frame.hpp"

namespace {

// The benchmarks code and read labels with the full table.
const vek::LabelTable labels = vek::LabelTable::Full();

using B = std::vector<std::uint8_t>;
namespace asio = boost::asio;

B randomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  B b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

vek::Data record(std::size_t payload) {
  return {"1.3", "text", vek::Bytes::Copy(std::span<const std::uint8_t>(randomBytes(payload)))};
}

void setBytes(benchmark::State& st, std::size_t perOp) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * perOp));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

void BM_Memcpy(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  B src = randomBytes(n), dst(n);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  setBytes(st, n);
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(1024)->Arg(1'000'000)->Arg(16'000'000);

// The other yardstick: a system call that does nothing, and the look at the event poll that the
// io_context makes between two rounds of ready handlers (epoll_wait that does not wait). Every
// task switch pays the second and every read and write the first; on a virtual machine they can
// cost ten times what they cost on bare metal.
void BM_SystemCall(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(::syscall(SYS_getppid));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_SystemCall);

void BM_EpollPoll(benchmark::State& st) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event events[16];
  for (auto _ : st) benchmark::DoNotOptimize(::epoll_wait(ep, events, 16, 0));
  ::close(ep);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_EpollPoll);

void BM_CheckSum(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  B d = randomBytes(n);
  for (auto _ : st) benchmark::DoNotOptimize(vek::checkSum(d));
  setBytes(st, n);
}
BENCHMARK(BM_CheckSum)->Arg(16)->Arg(1024)->Arg(1'000'000);

void BM_CobsEncode(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  B p = vek::TEncode(record(n), labels);
  B out(vek::CobsMaxEncoded(p.size()));
  for (auto _ : st) benchmark::DoNotOptimize(vek::CobsEncodeInto(p, out.data()));
  setBytes(st, p.size());
}
BENCHMARK(BM_CobsEncode)->Arg(16)->Arg(1024);

void BM_CobsDecode(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  B f = vek::Frame(record(n), labels);
  B out(f.size());
  for (auto _ : st) benchmark::DoNotOptimize(vek::CobsDecodeInto(f, out.data()));
  setBytes(st, f.size());
}
BENCHMARK(BM_CobsDecode)->Arg(16)->Arg(1024);

void BM_TEncode(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  vek::Data td = record(n);
  std::size_t size = 0;
  for (auto _ : st) {
    auto p = vek::TEncode(td, labels);
    size = p.size();
    benchmark::DoNotOptimize(p.data());
  }
  setBytes(st, size);
}
BENCHMARK(BM_TEncode)->Arg(16)->Arg(1024);

// The writer's encoding: packet and frame into reused buffers.
void BM_EncodeFrame(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  vek::Data td = record(n);
  B packet, frame;
  for (auto _ : st) {
    vek::EncodeFrame(td, labels, packet, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  setBytes(st, frame.size());
}
BENCHMARK(BM_EncodeFrame)->Arg(16)->Arg(1024);

void BM_TDecode(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  vek::Bytes packet =
      vek::Bytes::Copy(std::span<const std::uint8_t>(vek::TEncode(record(n), labels)));
  for (auto _ : st) benchmark::DoNotOptimize(vek::TDecode(packet, labels));
  setBytes(st, packet.size());
}
BENCHMARK(BM_TDecode)->Arg(16)->Arg(1024);

// Frames of one record repeated to about 4 MB.
B frameBlock(std::size_t payload, std::size_t* frames) {
  B f = vek::Frame(record(payload), labels), block;
  *frames = 0;
  while (block.size() < 4'000'000) {
    block.insert(block.end(), f.begin(), f.end());
    ++*frames;
  }
  return block;
}

// Splitting and decoding alone, without the task and the queue.
void BM_SplitDecode(benchmark::State& st) {
  std::size_t frames;
  B block = frameBlock(static_cast<std::size_t>(st.range(0)), &frames);
  for (auto _ : st) {
    vek::FrameSplitter s;
    vek::detail::PacketBuffers bufs;
    for (std::size_t at = 0; at < block.size(); at += vek::readBufferSize) {
      s.Feed(std::span(block).subspan(at, std::min(vek::readBufferSize, block.size() - at)));
      while (auto e = s.Next())
        benchmark::DoNotOptimize(vek::detail::decodeFrame(e->bytes, bufs, labels));
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * block.size()));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * frames));
}
BENCHMARK(BM_SplitDecode)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

// A stream that delivers one block of bytes `repeats` times, then its end; each read copies as
// much as fits, as a socket read would.
class RepeatStream {
 public:
  using executor_type = asio::any_io_executor;
  RepeatStream(executor_type ex, const B* block, std::size_t repeats)
      : ex_(std::move(ex)), block_(block), left_(repeats) {}
  executor_type get_executor() { return ex_; }

  // The link's writer is idle here; a write would be taken whole.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, std::size_t n) {
          asio::post(ex_, [h = std::move(h), n]() mutable { std::move(h)({}, n); });
        },
        token, asio::buffer_size(bufs));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer b) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (left_ == 0) {
            ec = asio::error::eof;
          } else {
            n = std::min(b.size(), block_->size() - off_);
            std::memcpy(b.data(), block_->data() + off_, n);
            off_ += n;
            if (off_ == block_->size()) {
              off_ = 0;
              --left_;
            }
          }
          asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, asio::buffer(*asio::buffer_sequence_begin(bufs)));
  }

 private:
  executor_type ex_;
  const B* block_;
  std::size_t left_;
  std::size_t off_ = 0;
};

// The gateway side of a link: takes every record; the queue is closed once `done` has come.
asio::awaitable<void> drain(vek::Chan<vek::Data> c, std::size_t* records, std::size_t* bytes) {
  while (std::optional<vek::Data> td = co_await c.Receive()) {
    ++*records;
    *bytes += td->Payload.size();
  }
}

asio::awaitable<void> closeWhenDone(vek::Link l) {
  co_await l.Ended();
  l.Close();
}

// Bytes in, records out: an in-memory stream through the real reader task and its queue to a
// consumer task, all on one thread. Rates are per CPU second of the one thread that runs the
// reader and the consumer.
template <class Consumer>
void readerPath(benchmark::State& st, Consumer consume) {
  std::size_t frames;
  B block = frameBlock(static_cast<std::size_t>(st.range(0)), &frames);
  constexpr std::size_t repeats = 4;
  for (auto _ : st) {
    asio::io_context io(1);
    auto s = std::make_shared<RepeatStream>(io.get_executor(), &block, repeats);
    std::size_t records = 0, bytes = 0;
    vek::Link l(s, labels);
    asio::co_spawn(io, consume(l.In(), &records, &bytes), asio::detached);
    asio::co_spawn(io, closeWhenDone(l), asio::detached);
    io.run();
    if (records != frames * repeats) st.SkipWithError("records lost");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * block.size() * repeats));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * frames * repeats));
}

// A consumer that takes every record with Receive.
void BM_ReaderPath(benchmark::State& st) {
  readerPath(st, drain);
}
BENCHMARK(BM_ReaderPath)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

asio::awaitable<void> produceCopies(vek::Chan<vek::Data> c, vek::Data tmpl, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    vek::Data td = tmpl;
    if (!c.TrySend(td)) co_await c.Send(std::move(td));
  }
  c.Close();
}

// The queue alone, as the reader and a consumer use it: copies of one record through a queue of
// 10 between two tasks, for comparison with the reader path; and through a queue of 1000, which
// shows what the two task switches per ten records cost.
void BM_QueueHandOff(benchmark::State& st) {
  constexpr std::size_t n = 1'000'000;
  const vek::Data tmpl = record(16);
  for (auto _ : st) {
    asio::io_context io(1);
    vek::Chan<vek::Data> c(static_cast<std::size_t>(st.range(0)));
    std::size_t records = 0, bytes = 0;
    asio::co_spawn(io, produceCopies(c, tmpl, n), asio::detached);
    asio::co_spawn(io, drain(c, &records, &bytes), asio::detached);
    io.run();
    if (records != n) st.SkipWithError("records lost");
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_QueueHandOff)->Arg(vek::linkQueueSize)->Arg(1000)->Unit(benchmark::kMillisecond);

// The consumer above with TryReceive before each Receive: what the awaitable frame of a Receive
// that finds an item at once costs, per item.
asio::awaitable<void> drainTryFirst(vek::Chan<vek::Data> c, std::size_t* records,
                                    std::size_t* bytes) {
  for (;;) {
    std::optional<vek::Data> td = c.TryReceive();
    if (!td) td = co_await c.Receive();
    if (!td) co_return;
    ++*records;
    *bytes += td->Payload.size();
  }
}
void BM_QueueHandOffTryFirst(benchmark::State& st) {
  constexpr std::size_t n = 1'000'000;
  const vek::Data tmpl = record(16);
  for (auto _ : st) {
    asio::io_context io(1);
    vek::Chan<vek::Data> c(static_cast<std::size_t>(st.range(0)));
    std::size_t records = 0, bytes = 0;
    asio::co_spawn(io, produceCopies(c, tmpl, n), asio::detached);
    asio::co_spawn(io, drainTryFirst(c, &records, &bytes), asio::detached);
    io.run();
    if (records != n) st.SkipWithError("records lost");
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_QueueHandOffTryFirst)
    ->Arg(vek::linkQueueSize)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

// The reader path with that consumer, which takes ready records as the gateways' consumers of a
// link do (vekweb's hub, vekcoap's reply router, vekmqtt's forwarder): the difference to
// BM_ReaderPath is what one Receive's awaitable frame costs a record.
void BM_ReaderPathTryFirst(benchmark::State& st) {
  readerPath(st, drainTryFirst);
}
BENCHMARK(BM_ReaderPathTryFirst)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

// What one task switch costs in the runtime itself: a coroutine that reschedules itself.
asio::awaitable<void> yieldLoop(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}
void BM_Yield(benchmark::State& st) {
  for (auto _ : st) {
    asio::io_context io(1);
    asio::co_spawn(io, yieldLoop(1'000'000), asio::detached);
    io.run();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * 1'000'000));
}
BENCHMARK(BM_Yield)->Unit(benchmark::kMillisecond);

// Two tasks passing an item back and forth over hand-over queues: every item is a park and a wake.
asio::awaitable<void> pingPong(vek::Chan<int> a, vek::Chan<int> b, std::size_t n, bool first) {
  for (std::size_t i = 0; i < n; ++i) {
    if (first) {
      co_await a.Send(1);
      co_await b.Receive();
    } else {
      co_await a.Receive();
      co_await b.Send(1);
    }
  }
}
void BM_HandOver0(benchmark::State& st) {
  for (auto _ : st) {
    asio::io_context io(1);
    vek::Chan<int> a(0), b(0);
    asio::co_spawn(io, pingPong(a, b, 100'000, true), asio::detached);
    asio::co_spawn(io, pingPong(a, b, 100'000, false), asio::detached);
    io.run();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * 200'000));
}
BENCHMARK(BM_HandOver0)->Unit(benchmark::kMillisecond);

// A link's stream in the fan-out benchmark: its read side has ended, its writes are counted and
// completed as a socket with room would complete them, without touching the bytes.
class SinkStream {
 public:
  using executor_type = asio::any_io_executor;
  SinkStream(executor_type ex, std::size_t* written) : ex_(std::move(ex)), written_(written) {}
  executor_type get_executor() { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers&, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h) {
          asio::post(ex_, [h = std::move(h)]() mutable {
            std::move(h)(boost::system::error_code(asio::error::eof), 0);
          });
        },
        token);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, std::size_t n) {
          *written_ += n;
          asio::post(ex_, [h = std::move(h), n]() mutable { std::move(h)({}, n); });
        },
        token, asio::buffer_size(bufs));
  }

 private:
  executor_type ex_;
  std::size_t* written_;
};

// Heap in use: small chunks and the ones mapped for large blocks.
std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// One message to every link: each writer encodes the record itself (records), or the message is
// encoded once and every writer writes the one frame (shared).
asio::awaitable<void> fanOut(std::vector<vek::Link> links, vek::Data td, bool shared,
                             std::size_t messages) {
  for (std::size_t i = 0; i < messages; ++i) {
    if (shared) {
      const vek::SharedFrame frame = vek::SharedFrame::Encode(td, labels);
      for (auto& l : links) {
        vek::SharedFrame f = frame;
        if (!l.Frames().TrySend(f)) co_await l.Frames().Send(std::move(f));
      }
    } else {
      for (auto& l : links) {
        vek::Data copy = td;
        if (!l.Out().TrySend(copy)) co_await l.Out().Send(std::move(copy));
      }
    }
  }
}

// Fan-out of one record to 100 links over in-memory streams, until every link has written every
// message: per message, and the peak of heap in use above the start (peak_heap_MB).
void BM_FanOut(benchmark::State& st) {
  const bool shared = st.range(0) != 0;
  const auto size = static_cast<std::size_t>(st.range(1));
  constexpr std::size_t links = 100;
  const std::size_t messages = size >= (1u << 20) ? 2 : 100;
  asio::io_context io(1);
  std::size_t written = 0;
  std::vector<vek::Link> ls;
  for (std::size_t i = 0; i < links; ++i)
    ls.emplace_back(std::make_shared<SinkStream>(io.get_executor(), &written), labels);
  io.poll();
  const vek::Data td = record(size);
  const std::size_t total = vek::Frame(td, labels).size() * links * messages;
  std::size_t peak = 0;
  const bool sample = size >= (1u << 16);
  for (auto _ : st) {
    written = 0;
    const std::size_t base = sample ? heapInUse() : 0;
    asio::co_spawn(io, fanOut(ls, td, shared, messages), asio::detached);
    while (written < total && io.run_one() > 0)
      if (sample) peak = std::max(peak, heapInUse() - std::min(base, heapInUse()));
  }
  for (auto& l : ls) l.Close();
  io.poll();
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * messages));
  if (sample) st.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
// Arguments: shared frame (0: each link encodes), payload bytes. Items are messages, each to all
// 100 links.
BENCHMARK(BM_FanOut)->ArgsProduct({{0, 1}, {64, 1024, 1 << 20}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
