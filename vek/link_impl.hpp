// Link reader and writer coroutines behind GetData and PutData (included by link.hpp).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vek/chan.hpp"
#include "vek/codec.hpp"
#include "vek/data.hpp"
#include "vek/frames.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"

namespace vek {

inline constexpr std::size_t readBufferSize = 1'000'000;

namespace detail {

// Where a reader decodes its packets. Small packets go one after the other into a shared slab, so
// that a record costs no allocation of its own; a record keeps at most its slab alive, and bytes
// a record refers to are never written again. Larger packets get a buffer each.
class PacketBuffers {
 public:
  static constexpr std::size_t slabSize = 4096;
  static constexpr std::size_t ownAbove = 512;  // packets longer than this get their own buffer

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

 private:
  std::shared_ptr<std::uint8_t[]> slab_;
  std::size_t used_ = 0;
  bool inSlab_ = false;  // the last room is in the slab
};

// One frame to its record, or its report (standard output or process log) and nothing.
std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame, PacketBuffers& bufs);

void reportTooLong(std::span<const std::uint8_t> prefix);

inline constexpr FatalOnException linkTaskFailed{"link task failed"};

template <class Stream>
asio::awaitable<void> linkReader(std::shared_ptr<Stream> r, Chan<Data> c, Chan<Signal> done) {
  {
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[readBufferSize]);
    FrameSplitter split;
    PacketBuffers packets;
    bool wanted = true;  // false once the caller has closed c
    while (wanted) {
      error_code ec;
      std::size_t n = co_await r->async_read_some(asio::buffer(buf.get(), readBufferSize),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // end of stream or error; bytes delivered with it are dropped
      split.Feed({buf.get(), n});
      while (auto ev = split.Next()) {
        if (ev->kind == FrameSplitter::Event::TooLong) {
          reportTooLong(ev->bytes);
          continue;
        }
        std::optional<Data> td = decodeFrame(ev->bytes, packets);
        if (!td || c.TrySend(*td)) continue;
        bool closed = false;
        try {
          co_await c.Send(std::move(*td));
        } catch (const boost::system::system_error&) {
          closed = true;
        }
        if (closed) {
          wanted = false;
          break;
        }
      }
    }
  }
  // Wait for the hand-over holding neither the buffers nor the stream: a caller that never takes
  // `done` (nor closes it) then keeps only this small frame alive.
  r.reset();
  try {
    co_await done.Send(Signal{});
  } catch (const boost::system::system_error&) {
    // The caller closed `done`: nobody wants the signal.
  }
}

// Records already queued when the writer wakes go out in one write: the same frames, in order,
// with one system call instead of one per frame. A batch stops at writeBatchBytes.
inline constexpr std::size_t writeBatchBytes = 64 * 1024;
inline constexpr std::size_t writeBatchRecords = 64;

template <class Stream>
asio::awaitable<void> linkWriter(std::shared_ptr<Stream> w, Chan<Data> c) {
  std::vector<std::uint8_t> packet, frames;
  std::vector<Data> batch;
  for (;;) {
    std::optional<Data> td = c.TryReceive();
    if (!td) {
      try {
        td.emplace(co_await c.Receive());
      } catch (const boost::system::system_error&) {
        // Closed by the caller: the writer ends and lets go of the stream.
      }
      if (!td) co_return;
    }
    frames.clear();
    batch.clear();
    AppendFrame(*td, packet, frames);
    batch.push_back(std::move(*td));
    while (frames.size() < writeBatchBytes && batch.size() < writeBatchRecords) {
      td = c.TryReceive();
      if (!td) break;
      AppendFrame(*td, packet, frames);
      batch.push_back(std::move(*td));
    }
    error_code ec;
    co_await asio::async_write(*w, asio::buffer(frames),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (Verbose.load(std::memory_order_relaxed))
      for (const Data& d : batch)
        Printf("VEK-Write: Ch: {}, Typ: {}, Payload 0x{}\n", d.Ch, d.Typ, Hex(d.Payload.span()));
    if (ec) {
      Log(ec.message());
      Exit(1);
    }
    batch.clear();  // payloads are shared: let them go before waiting again
    if (frames.capacity() > 4 * writeBatchBytes) frames = {};
  }
}

}  // namespace detail

template <class AsyncReadStream>
Link GetData(std::shared_ptr<AsyncReadStream> r) {
  Link l{Chan<Data>(linkQueueSize), Chan<Signal>(0)};
  auto ex = r->get_executor();
  asio::co_spawn(ex, detail::linkReader(std::move(r), l.c, l.done), detail::linkTaskFailed);
  return l;
}

template <class AsyncWriteStream>
Chan<Data> PutData(std::shared_ptr<AsyncWriteStream> w) {
  Chan<Data> c(linkQueueSize);
  auto ex = w->get_executor();
  asio::co_spawn(ex, detail::linkWriter(std::move(w), c), detail::linkTaskFailed);
  return c;
}

}  // namespace vek
