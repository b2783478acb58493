// Encoding a record once for many links.
#include "vek/shared_frame.hpp"

#include "vek/codec.hpp"
#include "vek/link.hpp"
#include "vek/types.hpp"

namespace vek {

SharedFrame SharedFrame::Encode(const Data& td, const LabelTable& labels) {
  auto f = std::make_shared<Frame>();
  std::vector<std::uint8_t> packet;
  ReportInvalidRoute(td.Ch, EncodeFrame(td, labels, packet, f->bytes));
  f->record.Ch = td.Ch;
  f->record.Typ = td.Typ;
  // Verbose is read once, here: switching it on later adds no payload to this frame.
  if (Verbose.load(std::memory_order_relaxed)) f->record.Payload = td.Payload;
  SharedFrame s;
  // Handles see the Frame as const, so every field is filled in before this move.
  s.f_ = std::move(f);
  return s;
}

SharedFrame SharedFrame::Encode(std::span<const Data> tds, const LabelTable& labels) {
  if (tds.size() == 1) return Encode(tds.front(), labels);
  auto f = std::make_shared<Frame>();
  std::vector<std::uint8_t> packet;
  for (const Data& td : tds) ReportInvalidRoute(td.Ch, AppendFrame(td, labels, packet, f->bytes));
  f->count = tds.size();
  // An empty run has no back() to read; its handle still owns a Frame, so empty() is false while
  // Count() is 0.
  if (!tds.empty()) {
    f->record.Ch = tds.back().Ch;
    f->record.Typ = tds.back().Typ;
    if (Verbose.load(std::memory_order_relaxed)) f->record.Payload = tds.back().Payload;
  }
  SharedFrame s;
  s.f_ = std::move(f);
  return s;
}

const Data& SharedFrame::Record() const {
  // Static, so the reference returned for an empty handle outlives the call.
  static const Data none;
  return f_ ? f_->record : none;
}

}  // namespace vek
