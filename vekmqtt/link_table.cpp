// The table of open links that broker messages are fanned out to.
#include "vekmqtt/link_table.hpp"

#include <algorithm>

namespace vekmqtt {

void LinkTable::Add(Key link, vek::Chan<vek::SharedFrame> writer) {
  std::lock_guard lk(m_);
  links_.emplace_back(link, std::move(writer));
  version_.fetch_add(1, std::memory_order_acq_rel);
}

void LinkTable::Remove(Key link) {
  std::lock_guard lk(m_);
  std::erase_if(links_, [link](const auto& e) { return e.first == link; });
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t LinkTable::Size() const {
  std::lock_guard lk(m_);
  return links_.size();
}

std::vector<vek::Chan<vek::SharedFrame>> LinkTable::Writers() const {
  std::lock_guard lk(m_);
  std::vector<vek::Chan<vek::SharedFrame>> out;
  out.reserve(links_.size());
  for (const auto& e : links_) out.push_back(e.second);
  return out;
}

}  // namespace vekmqtt
