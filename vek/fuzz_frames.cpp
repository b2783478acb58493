// Fuzzes the reader's path from bytes to records: frame splitting with a small bound, fed in
// chunks chosen by the input, must give the same frames as one feed, and every frame decodes
// safely into the reader's packet buffers, where no later frame changes what a record refers to.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vek/codec.hpp"
#include "vek/frames.hpp"
#include "vek/link.hpp"

namespace {

struct Ev {
  bool tooLong;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Ev&) const = default;
};

std::vector<Ev> run(std::span<const std::uint8_t> in, std::size_t max, std::size_t chunk) {
  vek::FrameSplitter s(max);
  std::vector<Ev> evs;
  for (std::size_t at = 0; at < in.size(); at += chunk) {
    s.Feed(in.subspan(at, std::min(chunk, in.size() - at)));
    while (auto e = s.Next()) {
      evs.push_back(
          {e->kind == vek::FrameSplitter::Event::TooLong, {e->bytes.begin(), e->bytes.end()}});
      if (!evs.back().tooLong &&
          (e->bytes.empty() || e->bytes.back() != 0 || e->bytes.size() > max))
        std::abort();
    }
  }
  if (s.Pending() > max) std::abort();
  return evs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = data[0] % 64 + 1;
  const std::size_t chunk = data[1] % 17 + 1;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  auto whole = run(in, max, in.size() + 1);
  auto chunked = run(in, max, chunk);
  auto unbounded = run(in, vek::maxFrameSize, chunk);
  // Reports of overlong frames carry as many bytes as were at hand when the bound was passed.
  for (auto* evs : {&whole, &chunked})
    for (auto& e : *evs)
      if (e.tooLong) e.bytes.clear();
  if (whole != chunked) std::abort();
  vek::detail::PacketBuffers bufs;
  std::vector<std::pair<vek::Data, std::vector<std::uint8_t>>> kept;  // records, their payloads
  for (const auto& e : unbounded) {
    auto [owner, p] = bufs.Get(e.bytes.size());
    vek::Data td;
    std::span<const std::uint8_t> packet;
    if (vek::DecodeFrame(e.bytes, std::move(owner), p, vek::LabelTable::Full(), td, packet)) {
      if (packet.size() > e.bytes.size()) std::abort();
      continue;
    }
    const std::size_t n = packet.size();
    if (n < 4 || td.Payload.size() + 3 > n) std::abort();
    bufs.Keep(n);
    std::vector<std::uint8_t> copy(td.Payload.begin(), td.Payload.end());
    kept.emplace_back(std::move(td), std::move(copy));
  }
  for (const auto& [td, copy] : kept)
    if (!std::equal(td.Payload.begin(), td.Payload.end(), copy.begin(), copy.end())) std::abort();
  return 0;
}
