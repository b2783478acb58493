// The link reader and writer coroutines (included by link.hpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vek/chan.hpp"
#include "vek/codec.hpp"
#include "vek/data.hpp"
#include "vek/frames.hpp"
#include "vek/log.hpp"
#include "vek/metrics.hpp"
#include "vek/types.hpp"

namespace vek {

inline constexpr std::size_t readBufferSize = 1'000'000;

namespace detail {

// Where a reader decodes its packets. Small packets go one after the other into a shared slab, so
// that a record costs no allocation of its own; a record keeps at most its slab alive, and bytes
// a record refers to are never written again. Larger packets get a buffer each. A reader that
// knows how much it read asks for slabs no larger than that (Expect), so that a link that carries
// little holds little.
class PacketBuffers {
 public:
  static constexpr std::size_t slabSize = 4096;
  static constexpr std::size_t ownAbove = 512;  // packets longer than this get their own buffer

  // The packets to come are decoded from about `bytes` bytes of frames: the size of the next slab
  // (slabSize until told).
  void Expect(std::size_t bytes) { expect_ = bytes; }

  // Room for up to n bytes, and the buffer that keeps it alive.
  struct Room {
    std::shared_ptr<std::uint8_t[]> owner;
    std::uint8_t* data;
  };
  Room Get(std::size_t n);
  // The first n bytes of the last room are in use by a record now.
  void Keep(std::size_t n) {
    if (inSlab_) used_ += n;
  }
  // Lets go of the slab (the reader is about to wait): it lives on only while records use it.
  void Release() {
    slab_.reset();
    used_ = 0;
    inSlab_ = false;
  }

 private:
  std::shared_ptr<std::uint8_t[]> slab_;
  std::size_t size_ = 0;  // of slab_
  std::size_t used_ = 0;
  std::size_t expect_ = slabSize;
  bool inSlab_ = false;  // the last room is in the slab
};

// One frame to its record, or its report (standard output or process log) and nothing.
std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame, PacketBuffers& bufs,
                                const LabelTable& labels);
// The same, counting a dropped frame under its reason.
std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame, PacketBuffers& bufs,
                                const LabelTable& labels, metrics::LinkCounters& counters);

// The reader's line for a frame that gives no record: `frame` is the whole frame (for
// frameTooLong its first bytes), `packet` what it decoded to.
void reportReadError(error_code ec, std::span<const std::uint8_t> frame,
                     std::span<const std::uint8_t> packet);
// The reader's line for a record, printed while Verbose is on.
void reportRead(const Data& td, std::span<const std::uint8_t> packet, const LabelTable& labels);
// The writer's line for a record, printed while Verbose is on.
void reportWrite(const Data& td);

inline constexpr FatalOnException linkTaskFailed{"link task failed"};

// Streams that can wait until they are readable without a buffer and then read without waiting
// (sockets, descriptors). Their readers share one read buffer per thread and hold none while they
// wait, so an idle link costs no buffer; other streams get a buffer of their own.
template <class Stream>
concept WaitReadable = requires(Stream& s, error_code& ec) {
  s.non_blocking(true, ec);
  s.read_some(asio::mutable_buffer(), ec);
  s.async_wait(Stream::wait_read, asio::use_awaitable);
};

// The read buffer (readBufferSize bytes) of the readers of WaitReadable streams on this thread. A
// reader fills it and splits what it read before it waits again; what it has not split when it
// must wait for room in its queue it copies out first.
std::uint8_t* sharedReadBuffer();

// What the reader, the writer and every copy of a Link share.
struct LinkState {
  explicit LinkState(LabelTable l) : labels(l) {}

  const LabelTable labels;
  // Used by the tasks of the thread that runs the link's streams only (see Link).
  Chan<Data> in{linkQueueSize, QueueUse::oneThread};
  Chan<Data> out{linkQueueSize, QueueUse::oneThread};
  Chan<SharedFrame> frames{linkQueueSize, QueueUse::oneThread};
  Chan<Signal> done{0, QueueUse::oneThread};  // closed once the link has ended
  // Counted by the reader (in) and the writer (out), each on its own executor: plain integers,
  // read by the owner on that executor (the programs run both on their one thread).
  metrics::LinkCounters counters;

  // Records how the link ended, unless it had ended before; true when this was the end.
  bool Report(LinkEnded e);
  std::optional<LinkEnded> End() const;

 private:
  mutable std::mutex m_;
  std::optional<LinkEnded> end_;
};

template <class Stream>
asio::awaitable<void> linkReader(std::shared_ptr<Stream> r, std::shared_ptr<LinkState> st) {
  Chan<Data> c = st->in;
  FrameSplitter split;
  PacketBuffers packets;
  std::unique_ptr<std::uint8_t[]> own;  // the read buffer of a stream that is not WaitReadable
  std::vector<std::uint8_t> unread;     // bytes read but not split while the reader waits
  bool spilled = false;                 // split is fed from `unread`
  bool ready = true;                    // read before waiting: the last read filled the buffer
  if constexpr (WaitReadable<Stream>) {
    error_code ignored;  // fails only on a closed stream, and then so does the read
    r->non_blocking(true, ignored);
  } else {
    own.reset(new std::uint8_t[readBufferSize]);
  }
  for (;;) {
    error_code ec;
    std::uint8_t* buf;
    std::size_t n = 0;
    if constexpr (WaitReadable<Stream>) {
      if (!ready) {
        // Idle: the slab goes with the records that use it, the spill buffer goes.
        packets.Release();
        unread = {};
        co_await r->async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      }
      buf = sharedReadBuffer();
      if (!ec) n = r->read_some(asio::buffer(buf, readBufferSize), ec);
      if (ec == asio::error::would_block) {
        ready = false;
        continue;
      }
      // A read that did not fill the buffer has emptied the stream: wait before the next one, as
      // the stream's own asynchronous read would.
      ready = n == readBufferSize;
    } else {
      buf = own.get();
      n = co_await r->async_read_some(asio::buffer(buf, readBufferSize),
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Bytes delivered with the error are dropped; every record read before is queued by now.
      st->Report({ec == asio::error::eof ? LinkEnd::PeerClosed : LinkEnd::ReadError, ec});
      co_return;
    }
    st->counters.bytesIn += n;
    if constexpr (WaitReadable<Stream>) packets.Expect(split.Pending() + n);
    split.Feed({buf, n});
    spilled = false;
    while (auto ev = split.Next()) {
      if (ev->kind == FrameSplitter::Event::TooLong) {
        reportReadError(CodecErrc::frameTooLong, ev->bytes, {});
        st->counters.Invalid(metrics::InvalidFrame::tooLong);
        continue;
      }
      std::optional<Data> td = decodeFrame(ev->bytes, packets, st->labels, st->counters);
      if (!td || c.TrySend(*td)) continue;
      if constexpr (WaitReadable<Stream>) {
        // Other readers fill the shared buffer while this one waits: the rest of the read moves
        // out of it, once.
        if (!spilled) {
          std::span<const std::uint8_t> rest = split.Unread();
          unread.assign(rest.begin(), rest.end());
          split.Feed(unread);
          spilled = true;
        }
      }
      auto [sec] = co_await c.AsyncSend(std::move(*td), asio::as_tuple(asio::use_awaitable));
      if (sec) co_return;  // the owner closed the link
    }
    if constexpr (WaitReadable<Stream>) {
      // The next read of a busy stream only after the other tasks' turn: a peer that never lets
      // the stream run dry must not keep them from running.
      if (ready) co_await asio::post(r->get_executor(), asio::use_awaitable);
    }
  }
}

// Records already queued when the writer wakes go out in one write: the same frames, in order,
// with one system call instead of one per frame; shared frames join the write as buffers of their
// own. A batch stops at writeBatchBytes or writeBatchRecords.
inline constexpr std::size_t writeBatchBytes = 64 * 1024;
inline constexpr std::size_t writeBatchRecords = 64;

template <class Stream>
asio::awaitable<void> linkWriter(std::shared_ptr<Stream> w, std::shared_ptr<LinkState> st) {
  Chan<Data> records = st->out;
  Chan<SharedFrame> shared = st->frames;
  std::vector<std::uint8_t> packet, encoded;
  std::vector<Data> batch;
  std::vector<SharedFrame> held;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    std::optional<Data> td = records.TryReceive();
    std::optional<SharedFrame> sf;
    if (!td) sf = shared.TryReceive();
    if (!td && !sf) {
      auto r = co_await Select(std::nullopt, records, shared);
      if (std::holds_alternative<Closed>(r))
        co_return;  // closed by the owner: the writer ends and lets go of the stream
      if (r.index() == 1)
        td.emplace(std::move(std::get<1>(r)));
      else
        sf.emplace(std::move(std::get<2>(r)));
    }
    if (!w) continue;  // a write failed before: dropped, so that no producer waits for ever
    encoded.clear();
    batch.clear();
    held.clear();
    std::size_t bytes = 0;
    std::size_t frames = 0;  // in the shared frames held
    auto full = [&] {
      return bytes >= writeBatchBytes || batch.size() + held.size() >= writeBatchRecords;
    };
    auto addRecord = [&](Data&& d) {
      const std::size_t before = encoded.size();
      ReportInvalidRoute(d.Ch, AppendFrame(d, st->labels, packet, encoded));
      bytes += encoded.size() - before;
      batch.push_back(std::move(d));
    };
    auto addFrame = [&](SharedFrame&& f) {
      bytes += f.bytes().size();
      frames += f.Count();
      held.push_back(std::move(f));
    };
    if (td) addRecord(std::move(*td));
    if (sf) addFrame(std::move(*sf));
    while (!full()) {
      if (td = records.TryReceive(); td) {
        addRecord(std::move(*td));
      } else if (sf = shared.TryReceive(); sf) {
        addFrame(std::move(*sf));
      } else {
        break;
      }
    }
    bufs.clear();
    if (!encoded.empty()) bufs.push_back(asio::buffer(encoded));
    for (const SharedFrame& f : held) bufs.push_back(f.buffer());
    error_code ec;
    co_await asio::async_write(*w, bufs, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      st->counters.framesOut += batch.size() + frames;
      st->counters.bytesOut += bytes;
    }
    if (Verbose.load(std::memory_order_relaxed)) {
      for (const Data& d : batch) reportWrite(d);
      for (const SharedFrame& f : held) reportWrite(f.Record());
    }
    // Payloads and frames are shared: let them go before waiting again.
    batch.clear();
    held.clear();
    if (encoded.capacity() > 4 * writeBatchBytes) encoded = {};
    if (ec) {
      st->Report({LinkEnd::WriteError, ec});
      w.reset();
    }
  }
}

}  // namespace detail

template <class ReadStream, class WriteStream>
Link::Link(std::shared_ptr<ReadStream> r, std::shared_ptr<WriteStream> w, LabelTable labels)
    : st_(std::make_shared<detail::LinkState>(labels)) {
  auto rex = r->get_executor();
  auto wex = w->get_executor();
  asio::co_spawn(rex, detail::linkReader(std::move(r), st_), detail::linkTaskFailed);
  asio::co_spawn(wex, detail::linkWriter(std::move(w), st_), detail::linkTaskFailed);
}

}  // namespace vek
