// The hub: the registered clients, indexed by route and label, and the task that turns each bus
// record once into its outgoing WebSocket message and hands that to every client it is for.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vek/chan.hpp"
#include "vek/data.hpp"

namespace vekweb {

// One bus record as it goes out to browsers, made once by the hub and never changed afterwards:
// the WebSocket frames for per-route clients (the payload alone) and for multiplexed clients
// (the "route_label_" prefix, then the payload), each built only when a client of that kind is
// there for it. The message kind (text or binary) is decided once for both.
struct Message {
  vek::Data record;         // for the writers' verbose line
  bool binary = false;      // binary or text message
  std::string routeFrames;  // empty when no per-route client wanted it
  std::string muxFrames;    // empty when no multiplexed client wanted it

  // The frames of this message for a client of this kind.
  boost::asio::const_buffer Frames(bool mux) const {
    const std::string& f = mux ? muxFrames : routeFrames;
    return {f.data(), f.size()};
  }
};
using MessagePtr = std::shared_ptr<const Message>;

// Makes the message of a record; builds the frames of the kinds asked for.
MessagePtr Encode(vek::Data td, bool forRoute, bool forMux);

// The queue from the hub to one client's writer: pointers to shared messages. One producer (the
// hub) and one consumer (the writer), both tasks of the program's one thread; each side waits for
// the other without a lock and is woken by a post to its own executor.
class Outbox {
 public:
  static constexpr std::size_t capacity = 64;

  bool Full() const { return n_ == capacity; }
  bool Empty() const { return n_ == 0; }
  bool Closed() const { return closed_; }
  std::size_t Size() const { return n_; }

  // Hub side. Adds a message; false when the outbox is full or closed. A writer waiting for a
  // message is woken by the first one.
  bool TryPush(const MessagePtr& m);
  // Hub side. Adds a message like TryPush but leaves a waiting writer asleep until Announce, so
  // that a writer woken while the hub is busy finds several rounds at once.
  bool TryPushQuiet(const MessagePtr& m) {
    if (closed_ || n_ == capacity) return false;
    if (!ring_) ring_ = std::make_unique<Ring>();
    (*ring_)[(head_ + n_) % capacity] = m;
    ++n_;
    return true;
  }
  // Hub side. Wakes a waiting writer when messages are there.
  void Announce() {
    if (n_ > 0) wake(message_);
  }
  // Waits until there is room or the outbox is closed.
  template <class Token>
  auto WaitRoom(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(room_, std::move(handler), !Full() || closed_); }, token);
  }

  // Writer side. Takes up to `max` messages, oldest first, appending them to `out`.
  std::size_t Take(std::vector<MessagePtr>& out, std::size_t max);
  // Waits until a message is there or the outbox is closed.
  template <class Token>
  auto WaitMessage(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(message_, std::move(handler), n_ > 0 || closed_); }, token);
  }

  // Either side: nothing is added any more; both waiters are woken. Closing twice does nothing.
  void Close();

 private:
  // A parked task: completed on its own executor, never inline in the task that wakes it.
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    virtual ~Waiter() = default;
    virtual void Complete() = 0;
    boost::asio::any_io_executor ex;
  };
  template <class H>
  struct WaiterWith final : Waiter {
    explicit WaiterWith(H&& hh)
        : Waiter(boost::asio::get_associated_executor(hh, boost::asio::system_executor())),
          h(std::move(hh)) {}
    void Complete() override { std::move(h)(boost::system::error_code()); }
    H h;
  };
  template <class H>
  static void park(std::unique_ptr<Waiter>& slot, H&& h, bool ready) {
    auto w = std::make_unique<WaiterWith<std::decay_t<H>>>(std::forward<H>(h));
    if (ready)
      post(std::move(w));
    else
      slot = std::move(w);
  }
  static void post(std::unique_ptr<Waiter> w);
  static void wake(std::unique_ptr<Waiter>& slot) {
    if (slot) post(std::move(slot));
  }

  // Made by the first message: a client that is never sent anything keeps no places.
  using Ring = std::array<MessagePtr, capacity>;
  std::unique_ptr<Ring> ring_;
  std::size_t head_ = 0;
  std::size_t n_ = 0;
  bool closed_ = false;
  std::unique_ptr<Waiter> room_;     // the hub, waiting for room
  std::unique_ptr<Waiter> message_;  // the writer, waiting for a message
};

class Hub;

struct Client {
  static constexpr std::size_t sendQueueSize = Outbox::capacity;
  static constexpr std::size_t notRegistered = std::numeric_limits<std::size_t>::max();

  // A multiplexed client (route "127") gets every record; any other client the records of its
  // route and label only.
  Client(Hub* h, const void* c, std::string route, std::string label);

  Hub* hub;
  const void* conn;  // the connection, for the printed form only
  const std::string ch;
  const std::string typ;
  const bool mux;
  Outbox send;
  // Place in the hub's index (hub task only).
  std::vector<std::shared_ptr<Client>>* group = nullptr;
  std::size_t slot = notRegistered;
  // Given messages that its writer has not been told of yet (hub task only).
  bool unannounced = false;
};

class Hub {
 public:
  Hub();

  // Hand-overs from the clients' tasks to the hub task.
  vek::Chan<std::shared_ptr<Client>> register_;
  vek::Chan<std::shared_ptr<Client>> unregister;

  // The hub task: registrations, unregistrations and records from the bus, for ever. Each record
  // is encoded once and goes to the outbox of every registered client it is for, waiting while an
  // outbox is full, except for clients whose writer has ended (their outbox is closed then).
  // Records waiting on the bus queue go out together, client after client. Writers are woken
  // when the hub is about to wait (for records or for room) and after every `capacity` records
  // handed over: while the bus keeps it busy, a writer finds several rounds in one write; a lone
  // record goes out at once.
  boost::asio::awaitable<void> run(vek::Chan<vek::Data> tdGetCh);

  std::size_t Size() const { return size_; }
  // Messages made so far (one per record that some client was there for).
  std::uint64_t Encoded() const { return encoded_; }

 private:
  using Group = std::vector<std::shared_ptr<Client>>;
  // The messages of one round: all of them for the multiplexed clients, and those of each
  // route and label for that group, in the order of the records.
  struct Round {
    std::vector<MessagePtr> mux;
    std::vector<std::pair<Group*, std::vector<MessagePtr>>> routed;
    std::size_t groups = 0;  // entries of `routed` in use (the others keep their capacity)
  };

  void add(std::shared_ptr<Client> c);
  void remove(const std::shared_ptr<Client>& c);
  Group* routeGroup(std::string_view ch, std::string_view typ);
  void prepare(std::vector<vek::Data>& records, Round& round);
  boost::asio::awaitable<void> deliver(Group& group, const std::vector<MessagePtr>& messages);
  // Wakes the writers of the clients given messages since the last call.
  void announce();
  // The same, from a task of its own once the hub has been idle for a turn of the executor.
  void announceLater(const boost::asio::any_io_executor& ex, vek::Chan<vek::Data> in,
                     std::uint64_t handed);

  // Owned by the hub task alone. Per-route clients by route and label ("route\0label"); a group
  // leaves the map when it empties, which happens only between rounds.
  std::unordered_map<std::string, Group> byRoute_;
  Group mux_;
  std::size_t size_ = 0;
  std::uint64_t encoded_ = 0;
  std::string key_;  // scratch for look-ups
  // Clients given messages their writers have not been told of, and the records handed over
  // since they were last told.
  std::vector<std::shared_ptr<Client>> unannounced_;
  std::size_t sinceAnnounce_ = 0;
  bool announcePosted_ = false;
  std::uint64_t handed_ = 0;  // records handed over so far
};

}  // namespace vekweb
