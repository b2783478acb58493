// The link reader's handling of one frame and its reports; the end of a link.
#include "vek/link.hpp"

namespace vek::detail {

PacketBuffers::Room PacketBuffers::Get(std::size_t n) {
  inSlab_ = n <= ownAbove;
  if (!inSlab_) {
    auto own = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* p = own.get();
    return {std::move(own), p};
  }
  if (!slab_ || slabSize - used_ < n) {
    slab_ = std::make_shared_for_overwrite<std::uint8_t[]>(slabSize);
    used_ = 0;
  }
  return {slab_, slab_.get() + used_};
}

std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame, PacketBuffers& bufs) {
  // A packet is never longer than its frame.
  auto [buf, p] = bufs.Get(frame.size());
  std::size_t n = CobsDecodeInto(frame, p);
  if (n == 0 && CurrentVariant() == Variant::Full) {
    Printf("VEK-Read: Invalid cobs format! buf= {}\n", Hex(frame));
    return std::nullopt;
  }
  if (n < 4) {
    Printf("VEK-Read: Empty or wrong packet! buf= {}\n", Hex(frame));
    return std::nullopt;
  }
  std::optional<Data> td(std::in_place);
  std::string err;
  if (!DecodePacket(std::move(buf), {p, n}, *td, err)) {
    Log(err);
    td.reset();
  } else {
    bufs.Keep(n);
  }
  return td;
}

void reportTooLong(std::span<const std::uint8_t> prefix) {
  Printf("VEK-Read: Frame too long! More than {} bytes, dropped up to the next zero. buf= {} ...\n",
         maxFrameSize, Hex(prefix));
}

bool LinkState::Report(LinkEnded e) {
  {
    std::lock_guard lk(m_);
    if (end_) return false;
    end_ = e;
  }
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

std::optional<LinkEnded> Link::End() const {
  return st_->End();
}

asio::awaitable<LinkEnded> Link::Ended() const {
  // Keeps the state alive while it waits, whatever happens to this handle.
  std::shared_ptr<detail::LinkState> st = st_;
  Chan<Signal> done = st->done;
  co_await done.AsyncReceive(asio::as_tuple(asio::use_awaitable));
  co_return *st->End();
}

void Link::Close() const {
  st_->Report({LinkEnd::Closed, {}});
  st_->in.Close();
  st_->out.Close();
  st_->frames.Close();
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
