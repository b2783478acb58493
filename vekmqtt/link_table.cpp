// The table of open links that broker messages are fanned out to.
#include "vekmqtt/link_table.hpp"

#include <algorithm>

namespace vekmqtt {

void LinkTable::Add(Key link, vek::Chan<vek::SharedFrame> writer) {
  links_.emplace_back(link, std::move(writer));
  ++version_;
}

void LinkTable::Remove(Key link) {
  std::erase_if(links_, [link](const auto& e) { return e.first == link; });
  ++version_;
}

std::vector<vek::Chan<vek::SharedFrame>> LinkTable::Writers() const {
  std::vector<vek::Chan<vek::SharedFrame>> out;
  out.reserve(links_.size());
  for (const auto& e : links_) out.push_back(e.second);
  return out;
}

}  // namespace vekmqtt
