// The hub: the set of connected clients, and the task that offers every bus record to each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "vek/chan.hpp"
#include "vek/data.hpp"

namespace vekweb {

struct Client;

class Hub {
 public:
  Hub();

  // Hand-overs from the clients' tasks to the hub task.
  vek::Chan<std::shared_ptr<Client>> register_;
  vek::Chan<std::shared_ptr<Client>> unregister;

  // The hub task: registrations, unregistrations and records from the bus, for ever. A record
  // goes to the `send` queue of every registered client, waiting while a queue is full, except
  // for clients whose writer has ended (their queue is closed then). Records waiting on the bus
  // queue go out together, client after client.
  boost::asio::awaitable<void> run(vek::Chan<vek::Data> tdGetCh);

  std::size_t Size() const { return clients_.size(); }

 private:
  boost::asio::awaitable<void> deliver(const std::vector<vek::Data>& records);
  void add(std::shared_ptr<Client> c);
  void remove(const std::shared_ptr<Client>& c);

  // Owned by the hub task alone.
  std::vector<std::shared_ptr<Client>> clients_;
};

std::shared_ptr<Hub> newHub();

struct Client {
  static constexpr std::size_t sendQueueSize = 20;
  static constexpr std::size_t notRegistered = std::numeric_limits<std::size_t>::max();

  Client(Hub* h, const void* c) : hub(h), conn(c) {}

  Hub* hub;
  const void* conn;  // the connection, for the printed form only
  vek::Chan<vek::Data> send{sendQueueSize};
  std::size_t slot = notRegistered;  // place in the hub's set (hub task only)
};

}  // namespace vekweb
