// Frame splitting at zero bytes, with a bound on the bytes held of one frame.
#include "vek/frames.hpp"

#include <algorithm>
#include <cstring>

namespace vek {

namespace {
// Above this the accumulator gives its memory back after a frame, so one large frame does not
// pin a megabyte per link.
constexpr std::size_t keepCapacity = 64 * 1024;
}  // namespace

void FrameSplitter::releaseFrame() {
  acc_.clear();
  if (acc_.capacity() > keepCapacity) acc_.shrink_to_fit();
}

FrameSplitter::Event FrameSplitter::tooLong(const std::uint8_t* p, std::size_t n) {
  std::size_t k = std::min(acc_.size(), prefixSize);
  std::copy_n(acc_.begin(), k, prefix_.begin());
  std::size_t more = std::min(n, prefixSize - k);
  std::copy_n(p, more, prefix_.begin() + k);
  releaseFrame();
  return {Event::TooLong, {prefix_.data(), k + more}};
}

std::optional<FrameSplitter::Event> FrameSplitter::Next() {
  if (accFrame_) {
    releaseFrame();
    accFrame_ = false;
  }
  while (pos_ < end_) {
    const std::size_t avail = static_cast<std::size_t>(end_ - pos_);
    auto* z = static_cast<const std::uint8_t*>(std::memchr(pos_, 0, avail));
    if (discarding_) {
      if (!z) {
        pos_ = end_;
        return std::nullopt;
      }
      pos_ = z + 1;
      discarding_ = false;
      continue;
    }
    if (!z) {
      if (acc_.size() + avail > max_) {
        Event e = tooLong(pos_, avail);
        discarding_ = true;
        pos_ = end_;
        return e;
      }
      acc_.insert(acc_.end(), pos_, end_);
      pos_ = end_;
      return std::nullopt;
    }
    const std::size_t len = static_cast<std::size_t>(z + 1 - pos_);
    const std::uint8_t* start = pos_;
    pos_ = z + 1;
    if (acc_.size() + len > max_) return tooLong(start, len);
    if (acc_.empty()) return Event{Event::Frame, {start, len}};
    acc_.insert(acc_.end(), start, start + len);
    accFrame_ = true;
    return Event{Event::Frame, {acc_.data(), acc_.size()}};
  }
  return std::nullopt;
}

void FrameSplitter::Reset() {
  releaseFrame();
  accFrame_ = false;
  discarding_ = false;
  pos_ = end_ = nullptr;
}

}  // namespace vek
