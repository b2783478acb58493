// The link reader's handling of one frame and its reports; the end of a link.
#include "vek/link.hpp"

#include <algorithm>

namespace vek::detail {

// One uninitialised buffer per thread, allocated on the first call and freed when the thread ends.
// Everything on a thread gets the same bytes, so what was read must be used or copied before
// another task there reads into it.
std::uint8_t* sharedReadBuffer() {
  thread_local const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[readBufferSize]);
  return buf.get();
}

// Does not move used_: two calls in a row can return the same bytes unless Keep comes between
// them.
PacketBuffers::Room PacketBuffers::Get(std::size_t n) {
  inSlab_ = n <= ownAbove;
  if (!inSlab_) {
    auto own = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* p = own.get();
    return {std::move(own), p};
  }
  // Records that still refer to the old slab share its ownership, so replacing it here does not
  // free their bytes.
  if (!slab_ || size_ - used_ < n) {
    // At least n, whatever is expected: n = 300 with expect_ = 100 gives 300.
    size_ = std::max(n, std::min(expect_, slabSize));
    slab_ = std::make_shared_for_overwrite<std::uint8_t[]>(size_);
    used_ = 0;
  }
  return {slab_, slab_.get() + used_};
}

namespace {

metrics::InvalidFrame reason(error_code ec) {
  switch (static_cast<CodecErrc>(ec.value())) {
    case CodecErrc::invalidCobs:
      return metrics::InvalidFrame::cobs;
    case CodecErrc::crcMismatch:
      return metrics::InvalidFrame::crc;
    case CodecErrc::frameTooLong:
      return metrics::InvalidFrame::tooLong;
    case CodecErrc::emptyPacket:
    case CodecErrc::shortPacket:
      break;
  }
  return metrics::InvalidFrame::shortPacket;
}

}  // namespace

// Reports like the other overload, but its counts go to a throwaway object.
std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame, PacketBuffers& bufs,
                                const LabelTable& labels) {
  metrics::LinkCounters ignored;
  return decodeFrame(frame, bufs, labels, ignored);
}

std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame, PacketBuffers& bufs,
                                const LabelTable& labels, metrics::LinkCounters& counters) {
  // A packet is never longer than its frame.
  auto [buf, p] = bufs.Get(frame.size());
  std::optional<Data> td(std::in_place);
  std::span<const std::uint8_t> packet;
  if (error_code ec = DecodeFrame(frame, std::move(buf), p, labels, *td, packet)) {
    reportReadError(ec, frame, packet);
    counters.Invalid(reason(ec));
    td.reset();
    return td;
  }
  // Claims the decoded length, not the longer frame size asked of Get, and only on success, before
  // another Get could hand out bytes the record refers to.
  bufs.Keep(packet.size());
  ++counters.framesIn;
  if (Verbose.load(std::memory_order_relaxed)) reportRead(*td, packet, labels);
  return td;
}

void reportReadError(error_code ec, std::span<const std::uint8_t> frame,
                     std::span<const std::uint8_t> packet) {
  // Another category's values could coincide with codec codes and print the wrong report.
  if (ec.category() != codecCategory()) return;
  switch (static_cast<CodecErrc>(ec.value())) {
    case CodecErrc::invalidCobs:
      Printf("VEK-Read: Invalid cobs format! buf= {}\n", Hex(frame));
      return;
    case CodecErrc::emptyPacket:
      Printf("VEK-Read: Empty or wrong packet! buf= {}\n", Hex(frame));
      return;
    case CodecErrc::shortPacket:
      Logf("vek read short packet! packet= {}", Hex(packet));
      return;
    case CodecErrc::crcMismatch:
      // The sum shown is computed over all but the last two bytes, so a 10-byte packet is summed
      // over 8. The packet must hold at least two bytes or the subtraction wraps.
      Logf("vek read crc error! packet= {}, crc= {:X}", Hex(packet),
           checkSum(packet.first(packet.size() - 2)));
      return;
    case CodecErrc::frameTooLong:
      Printf(
          "VEK-Read: Frame too long! More than {} bytes, dropped up to the next zero. buf= {} "
          "...\n",
          maxFrameSize, Hex(frame));
      return;
  }
}

void reportRead(const Data& td, std::span<const std::uint8_t> packet, const LabelTable& labels) {
  if (labels.kind() == LabelTable::Kind::Full)
    Printf("VEK-Read:\t{:>10}\tTyp: {}(0x{:x})\tPayload 0x{}\n", td.Ch, td.Typ, PacketType(packet),
           Hex(td.Payload.span()));
  else
    Printf("VEK-Read:\t{:>10}\tTyp: {}\tPayload 0x{}\n", td.Ch, td.Typ, Hex(td.Payload.span()));
}

void reportWrite(const Data& td) {
  Printf("VEK-Write: Ch: {}, Typ: {}, Payload 0x{}\n", td.Ch, td.Typ, Hex(td.Payload.span()));
}

// The first end wins: later calls change nothing and return false.
bool LinkState::Report(LinkEnded e) {
  {
    std::lock_guard lk(m_);
    if (end_) return false;
    end_ = e;
  }
  // Closed after end_ is set, so a task woken by it finds the end, and outside m_, which End()
  // also takes.
  done.Close();
  return true;
}

std::optional<LinkEnded> LinkState::End() const {
  std::lock_guard lk(m_);
  return end_;
}

}  // namespace vek::detail

namespace vek {

Chan<Data> Link::In() const {
  return st_->in;
}
Chan<Data> Link::Out() const {
  return st_->out;
}
Chan<SharedFrame> Link::Frames() const {
  return st_->frames;
}
Chan<Signal> Link::Done() const {
  return st_->done;
}

// The reference points into the shared state and is valid only while something keeps that state
// alive.
const metrics::LinkCounters& Link::Counters() const {
  return st_->counters;
}

std::optional<LinkEnded> Link::End() const {
  return st_->End();
}

asio::awaitable<LinkEnded> Link::Ended() const {
  // Keeps the state alive while it waits, whatever happens to this handle.
  std::shared_ptr<detail::LinkState> st = st_;
  Chan<Signal> done = st->done;
  // The close of done is the wake-up; as_tuple delivers its error as a value instead of throwing,
  // and the result is ignored.
  co_await done.AsyncReceive(asio::as_tuple(asio::use_awaitable));
  co_return *st->End();
}

void Link::Close() const {
  // Recorded before the queues close, so an end reported in consequence comes second and is
  // ignored. If the link had already ended, the earlier reason stays and the queues are still
  // closed.
  st_->Report({LinkEnd::Closed, {}});
  st_->in.Close();
  st_->out.Close();
  st_->frames.Close();
}

void ReportInvalidRoute(std::string_view ch, std::size_t parts) {
  // Repeats the same line once per part: three parts log it three times, zero log nothing.
  for (std::size_t i = 0; i < parts; ++i) Logf("Invalid channel string: {}", ch);
}

std::string EndText(const LinkEnded& e) {
  switch (e.how) {
    case LinkEnd::PeerClosed:
      return "peer closed";
    case LinkEnd::ReadError:
      return "read error: " + e.ec.message();
    case LinkEnd::WriteError:
      return "write error: " + e.ec.message();
    case LinkEnd::Closed:
      break;
  }
  return "closed";
}

}  // namespace vek
