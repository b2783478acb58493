// The publications taken from the publication queue and not yet acknowledged: at most `limit` of
// them, sent in queue order, and sent again in that order on the next connection when a connection
// is lost before the broker acknowledged them. No I/O: the MQTT side feeds it events.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "vek/data.hpp"

namespace vekmqtt {

// One queued publication.
struct mqttPacket {
  std::string TopicName;
  vek::Bytes Payload;
};

class PublishWindow {
 public:
  explicit PublishWindow(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  std::size_t Limit() const { return limit_; }
  // Room for another packet: the window spans from the oldest unacknowledged packet, so one that
  // is never acknowledged holds it shut instead of letting acknowledged ones pile up behind it.
  bool HasRoom() const { return entries_.size() < limit_; }
  bool Empty() const { return entries_.empty(); }
  // Packets not acknowledged yet.
  std::size_t Pending() const { return pending_; }
  // No sending on connection `conn` awaits its completion.
  bool Idle(std::uint64_t conn) const { return conn != conn_ || live_ == 0; }

  void Add(mqttPacket p);

  struct Send {
    const mqttPacket* packet;
    std::uint64_t attempt;  // identifies this sending in Acked/Failed
  };
  // The next packet to send on connection `conn` (numbered from 1, new number per connection), in
  // queue order: packets not yet sent on it, those sent on an earlier one first. Nothing after a
  // failure on `conn` (a packet must not overtake the failed one) or when all have been sent.
  std::optional<Send> NextToSend(std::uint64_t conn);

  // The attempt completed; completions of attempts superseded by a later sending are ignored.
  void Acked(std::uint64_t attempt);
  // The attempt failed: its packet is sent again on the next connection, and nothing more goes
  // out on this one. Returns the connection the attempt was made on, 0 for a superseded attempt.
  std::uint64_t Failed(std::uint64_t attempt);

 private:
  struct Entry {
    mqttPacket packet;
    std::uint64_t attempt = 0;  // latest sending, 0: none
    std::uint64_t conn = 0;     // connection of the latest sending
    bool acked = false;
  };
  // The entry of a live attempt, which stops being live.
  Entry* complete(std::uint64_t attempt);
  void popAcked();

  std::size_t limit_;
  std::deque<Entry> entries_;
  std::uint64_t frontSeq_ = 0;  // sequence number of entries_.front()
  std::unordered_map<std::uint64_t, std::uint64_t> attempts_;  // live attempt -> sequence number
  std::uint64_t nextAttempt_ = 1;
  std::uint64_t conn_ = 0;        // connection the cursor belongs to
  std::size_t cursor_ = 0;        // entries before it have been sent on conn_ or acknowledged
  std::uint64_t failedConn_ = 0;  // a connection on which a sending failed
  std::size_t live_ = 0;          // sendings on conn_ not completed yet
  std::size_t pending_ = 0;
};

}  // namespace vekmqtt
