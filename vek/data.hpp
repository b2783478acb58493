// The bus record and its payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vek {

// Immutable bytes, shared instead of copied: the link reader decodes each packet into a buffer
// that no later packet overwrites (small packets share one) and every record, queue and client
// that receives the payload refers to it. Whoever wants to change the bytes makes a copy.
class Bytes {
 public:
  Bytes() = default;
  // Refers to [data, data + size) inside a buffer kept alive by owner.
  Bytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  static Bytes Copy(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    const std::uint8_t* p = buf.get();
    return Bytes(std::move(buf), p, bytes.size());
  }
  static Bytes Copy(std::string_view text) {
    return Copy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // The buffer that keeps the bytes alive (for zero-copy hand-off to I/O).
  const std::shared_ptr<const std::uint8_t[]>& owner() const { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::uint8_t[]> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The bus record: route text, type label (empty when the code has none), payload.
struct Data {
  std::string Ch;
  std::string Typ;
  Bytes Payload;

  friend bool operator==(const Data&, const Data&) = default;
};

}  // namespace vek
