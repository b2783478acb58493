// Fuzzes COBS decoding (never reads or writes past its buffers) and the encode/decode round trip.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vek/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // Exact-size output: a write past the decoded bytes' bound is caught by the sanitizer.
  std::vector<std::uint8_t> out(size);
  std::size_t n = vek::CobsDecodeInto(in, out.data());
  auto decoded = vek::CobsDecode(in);
  if ((n != 0) != decoded.has_value()) std::abort();
  if (decoded) {
    if (decoded->size() != n || std::memcmp(decoded->data(), out.data(), n) != 0) std::abort();
    auto again = vek::CobsDecode(vek::CobsEncode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  if (size > 0) {
    auto frame = vek::CobsEncode(in);
    if (frame.size() > vek::CobsMaxEncoded(size) || frame.back() != 0 ||
        std::memchr(frame.data(), 0, frame.size() - 1) != nullptr)
      std::abort();
    auto back = vek::CobsDecode(frame);
    if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size)
      std::abort();
  }
  return 0;
}
