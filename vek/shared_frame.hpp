// A record encoded once into an immutable frame that any number of link writers write as it is:
// the fan-out of one record to many links costs one encoding and one buffer, not one per link.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vek/data.hpp"
#include "vek/types.hpp"

namespace vek {

class SharedFrame {
 public:
  SharedFrame() = default;

  // The frame of td (CobsEncode of TEncode with `labels`), made once. The record's route and label
  // are kept for the writers' verbose line, its payload only when Verbose is on: otherwise the
  // frame does not hold the record's payload buffer alive.
  static SharedFrame Encode(const Data& td, const LabelTable& labels);
  // The frames of several records one after the other, in order, as one buffer: a writer writes
  // them all as one piece. The kept record is the last one's.
  static SharedFrame Encode(std::span<const Data> tds, const LabelTable& labels);

  bool empty() const { return !f_; }
  std::span<const std::uint8_t> bytes() const {
    return f_ ? std::span<const std::uint8_t>(f_->bytes) : std::span<const std::uint8_t>{};
  }
  // The shared bytes themselves, for a gather write (no copy).
  boost::asio::const_buffer buffer() const {
    return f_ ? boost::asio::buffer(f_->bytes) : boost::asio::const_buffer{};
  }
  // The frames it holds (0 for an empty frame).
  std::size_t Count() const { return f_ ? f_->count : 0; }
  // The record as far as it was kept (see Encode).
  const Data& Record() const;
  // Handles that share this frame, this one included (0 for an empty frame).
  long Users() const { return f_.use_count(); }

  friend bool operator==(const SharedFrame& a, const SharedFrame& b) { return a.f_ == b.f_; }

 private:
  struct Frame {
    std::vector<std::uint8_t> bytes;
    Data record;
    std::size_t count = 1;
  };
  std::shared_ptr<const Frame> f_;
};

}  // namespace vek
