// The link reader's handling of one frame and its reports.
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

}  // namespace vek::detail
