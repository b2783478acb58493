// The hub task.
#include "vekweb/hub.hpp"

#include "vek/log.hpp"

#include <boost/system/system_error.hpp>

namespace vekweb {

namespace {
// Records taken from the bus queue in one go before the hub looks at its other queues again: the
// writers then find several records waiting and send them in one write. Two bursts fit in a
// client's queue, so a writer that lets one more burst arrive before it writes does not make the
// hub wait.
constexpr std::size_t burst = Client::sendQueueSize / 2;
}  // namespace

Hub::Hub() : register_(0), unregister(0) {}

std::shared_ptr<Hub> newHub() { return std::make_shared<Hub>(); }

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

boost::asio::awaitable<void> Hub::deliver(const vek::Data& td) {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    // A client stays at its slot while the hub waits here: only the hub changes the set.
    vek::Data copy = td;  // shares the payload bytes
    auto& send = clients_[i]->send;
    if (send.TrySend(copy) || send.closed()) continue;
    try {
      co_await send.Send(std::move(copy));
    } catch (const boost::system::system_error&) {
      // The client's writer ended while the queue was full: nobody will read it any more.
    }
  }
}

boost::asio::awaitable<void> Hub::run(vek::Chan<vek::Data> tdGetCh) {
  for (;;) {
    auto v = co_await vek::Select(std::nullopt, register_, unregister, tdGetCh);
    switch (v.index()) {
      case 1:
        vek::Print("\nHub register");
        add(std::move(std::get<1>(v)));
        break;
      case 2:
        remove(std::get<2>(v));
        break;
      case 3: {
        co_await deliver(std::get<3>(v));
        for (std::size_t k = 1; k < burst; ++k) {
          auto more = tdGetCh.TryReceive();
          if (!more) break;
          co_await deliver(*more);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vekweb
