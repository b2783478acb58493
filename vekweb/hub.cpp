// The hub task.
#include "vekweb/hub.hpp"

#include <boost/system/system_error.hpp>

#include "vek/log.hpp"

namespace vekweb {

namespace {
// Records taken from the bus queue in one round. Two rounds fit in a client's queue, so a writer
// that lets one more round arrive before it writes does not make the hub wait.
constexpr std::size_t burst = Client::sendQueueSize / 2;
}  // namespace

Hub::Hub() : register_(0), unregister(0) {}

std::shared_ptr<Hub> newHub() {
  return std::make_shared<Hub>();
}

void Hub::add(std::shared_ptr<Client> c) {
  if (c->slot != Client::notRegistered) return;
  c->slot = clients_.size();
  clients_.push_back(std::move(c));
}

void Hub::remove(const std::shared_ptr<Client>& c) {
  const std::size_t i = c->slot;
  if (i == Client::notRegistered || i >= clients_.size() || clients_[i] != c) return;
  if (i + 1 != clients_.size()) {
    clients_[i] = std::move(clients_.back());
    clients_[i]->slot = i;
  }
  clients_.pop_back();
  c->slot = Client::notRegistered;
  c->send.Close();
}

boost::asio::awaitable<void> Hub::deliver(const std::vector<vek::Data>& records) {
  // Client after client, each given the whole round: a waiting writer is woken once per round.
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    // A client stays at its slot while the hub waits here: only the hub changes the set.
    auto& send = clients_[i]->send;
    for (const vek::Data& td : records) {
      vek::Data copy = td;  // shares the payload bytes
      if (send.TrySend(copy)) continue;
      if (send.closed()) break;
      try {
        co_await send.Send(std::move(copy));
      } catch (const boost::system::system_error&) {
        // The client's writer ended while the queue was full: nobody will read it any more.
        break;
      }
    }
  }
}

boost::asio::awaitable<void> Hub::run(vek::Chan<vek::Data> tdGetCh) {
  std::vector<vek::Data> round;
  round.reserve(burst);
  for (;;) {
    // Registrations first, then records; wait only when neither is there.
    if (auto c = register_.TryReceive()) {
      vek::Print("\nHub register");
      add(std::move(*c));
      continue;
    }
    if (auto c = unregister.TryReceive()) {
      remove(*c);
      continue;
    }
    std::optional<vek::Data> first = tdGetCh.TryReceive();
    if (!first) {
      auto v = co_await vek::Select(std::nullopt, register_, unregister, tdGetCh);
      if (std::holds_alternative<vek::Closed>(v)) co_return;  // the bus queue was closed
      if (v.index() == 1) {
        vek::Print("\nHub register");
        add(std::move(std::get<1>(v)));
        continue;
      }
      if (v.index() == 2) {
        remove(std::get<2>(v));
        continue;
      }
      first.emplace(std::move(std::get<3>(v)));
    }
    round.push_back(std::move(*first));
    while (round.size() < burst) {
      auto more = tdGetCh.TryReceive();
      if (!more) break;
      round.push_back(std::move(*more));
    }
    co_await deliver(round);
    round.clear();
  }
}

}  // namespace vekweb
