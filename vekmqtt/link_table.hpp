// The table of open links (`tdPutChs`): each link's queue of shared frames, keyed by the link's
// identity. Messages from the broker are encoded once and fanned out to every entry. The table
// lives on the program's one thread: links enter and leave it and the fan-out walks it there.
#pragma once

#include <cstdint>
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
  std::size_t Size() const { return links_.size(); }

  // Changes with every Add and Remove, so a reader can keep its copy until the table changes.
  std::uint64_t Version() const { return version_; }
  // The writer queues of all open links, in the order they were added.
  std::vector<vek::Chan<vek::SharedFrame>> Writers() const;

 private:
  std::vector<std::pair<Key, vek::Chan<vek::SharedFrame>>> links_;
  std::uint64_t version_ = 0;
};

}  // namespace vekmqtt
