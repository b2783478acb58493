// The link reader's handling of one frame and its reports.
#include "vek/link.hpp"

namespace vek::detail {

std::optional<Data> decodeFrame(std::span<const std::uint8_t> frame) {
  auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(frame.size());
  const std::uint8_t* p = buf.get();
  std::size_t n = CobsDecodeInto(frame, buf.get());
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
  }
  return td;
}

void reportTooLong(std::span<const std::uint8_t> prefix) {
  Printf("VEK-Read: Frame too long! More than {} bytes, dropped up to the next zero. buf= {} ...\n",
         maxFrameSize, Hex(prefix));
}

}  // namespace vek::detail
