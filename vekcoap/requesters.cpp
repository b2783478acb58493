// The requester table.
#include "vekcoap/requesters.hpp"

namespace vekcoap {

void Requesters::SetUdp(std::string_view route, const Endpoint& ep) {
  std::lock_guard lk(m_);
  if (auto it = table_.find(route); it != table_.end()) {
    it->second.ep = ep;
    order_.splice(order_.end(), order_, it->second.age);
    return;
  }
  if (table_.size() >= capacity_ && !order_.empty()) {
    table_.erase(table_.find(order_.front()));
    order_.pop_front();
  }
  order_.emplace_back(route);
  table_.emplace(std::string(route), Entry{ep, std::prev(order_.end())});
}

void Requesters::SetHttp(std::string_view route) {
  std::lock_guard lk(m_);
  if (auto it = table_.find(route); it != table_.end()) {
    order_.erase(it->second.age);
    table_.erase(it);
  }
}

std::optional<Requesters::Endpoint> Requesters::Get(std::string_view route) const {
  std::lock_guard lk(m_);
  if (auto it = table_.find(route); it != table_.end()) return it->second.ep;
  return std::nullopt;
}

std::size_t Requesters::Size() const {
  std::lock_guard lk(m_);
  return table_.size();
}

}  // namespace vekcoap
