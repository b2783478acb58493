// The requester table.
#include "vekcoap/requesters.hpp"

namespace vekcoap {

// A known route keeps its list node: splice moves it to the end and `age` stays valid. At capacity
// 2, recording a, b, a and then c evicts b.
void Requesters::SetUdp(std::string_view route, const Endpoint& requester) {
  if (auto entry = table_.find(route); entry != table_.end()) {
    entry->second.requester = requester;
    order_.splice(order_.end(), order_, entry->second.age);
    return;
  }
  if (table_.size() >= capacity_ && !order_.empty()) {
    // The key is read from the front node, so that node is popped last.
    table_.erase(table_.find(order_.front()));
    order_.pop_front();
  }
  order_.emplace_back(route);
  table_.emplace(std::string(route), Entry{requester, std::prev(order_.end())});
}

void Requesters::SetHttp(std::string_view route) {
  if (auto entry = table_.find(route); entry != table_.end()) {
    // `age` lives in the entry, so the list node goes first.
    order_.erase(entry->second.age);
    table_.erase(entry);
  }
}

std::optional<Requesters::Endpoint> Requesters::Get(std::string_view route) const {
  if (auto entry = table_.find(route); entry != table_.end()) return entry->second.requester;
  return std::nullopt;
}

std::size_t Requesters::Size() const {
  return table_.size();
}

}  // namespace vekcoap
