// The table of open links (`tdPutChs`): each link's queue of shared frames, keyed by the link's
// identity. Messages from the broker are encoded once and fanned out to every entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "vek/chan.hpp"
#include "vek/shared_frame.hpp"

namespace vekmqtt {

class LinkTable {
 public:
  using Key = const void*;

  void Add(Key link, vek::Chan<vek::SharedFrame> writer);
  void Remove(Key link);
  std::size_t Size() const;

  // Changes with every Add and Remove, so a reader can keep its copy until the table changes.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // The writer queues of all open links, in the order they were added.
  std::vector<vek::Chan<vek::SharedFrame>> Writers() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<Key, vek::Chan<vek::SharedFrame>>> links_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace vekmqtt
