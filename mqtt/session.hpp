// One MQTT 3.1.1/3.1 client session without I/O: packet ids, the window of publications in flight,
// the QoS 1 and 2 flows in both directions, the subscription, keep-alive and the CONNACK. The glue
// feeds it the broker's bytes and the clock, takes the events it yields and writes what it
// queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mqtt/packets.hpp"
#include "vek/data.hpp"

namespace mqtt {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds keepAlive{30};
inline constexpr std::chrono::seconds keepAliveCheck{5};
inline constexpr std::chrono::seconds pingTimeout{10};

struct SessionOptions {
  std::string clientId;
  std::string user;      // sent when not empty
  std::string password;  // sent when it and the user are not empty
  bool cleanSession = true;
  std::uint8_t qos = 1;  // of every publication and the subscription
  // Publications not yet acknowledged (qos 1, 2) or not yet written (qos 0) at once.
  std::size_t window = 1;
  // Availability topic, empty: none. The CONNECT carries a will on it ("offline", retained) and
  // every accepted connection publishes "online" on it, retained.
  std::string availability;
  std::size_t maxPacket = defaultMaxPacket;  // bound on a broker packet's remaining length
};

// What the session has to say after the broker's bytes.
struct Accepted {  // the CONNACK accepted the connection
  bool sessionPresent = false;
};
struct Refused {  // the CONNACK refused it: the connection is over
  std::uint8_t code = 0;
};
struct Message {  // a publication from the broker, delivered once
  std::string topic;
  vek::Bytes payload;
};
struct Subscribed {  // the broker answered the subscription
  bool ok = false;
  std::uint8_t granted = 0x80;
};
struct Completed {  // publications acknowledged by the broker
  std::size_t count = 0;
};
struct Failed {  // a protocol violation or a bad packet: the connection is over
  std::string what;
};
using Event = std::variant<Accepted, Refused, Message, Subscribed, Completed, Failed>;

// One piece of output: encoded bytes followed by a payload shared with the publication.
struct Piece {
  std::size_t offset = 0;  // into Output::head
  std::size_t size = 0;
  vek::Bytes payload;
};
// Bounds of one write.
struct OutputLimits {
  std::size_t payloads = 31;        // payloads kept apart, each a buffer of its own
  std::size_t inlineUpTo = 256;     // payloads no longer than this are copied into the head
  std::size_t headBytes = 1 << 18;  // no further publication once the head holds this much
};
struct Output {
  std::vector<std::uint8_t> head;
  std::vector<Piece> pieces;
  std::size_t publications = 0;  // qos 0 publications among them (complete once written)
  void clear() {
    head.clear();
    pieces.clear();
    publications = 0;
  }
  bool empty() const { return pieces.empty(); }
};

class Session {
 public:
  explicit Session(SessionOptions o);

  // A new transport is up: the CONNECT at `level` is queued (an error: it can't be encoded).
  error_code Open(ProtocolLevel level, Clock::time_point now);
  // The transport is gone: unacknowledged publications and unwritten qos 0 ones are kept.
  void Close();
  bool Up() const { return state_ == State::up; }
  ProtocolLevel Level() const { return level_; }

  // Room for one more publication in the window.
  bool HasRoom() const { return pubs_.size() < window_; }
  // Queues a publication (caller checks HasRoom); it goes out once the connection is up. An
  // error: the topic is not a valid topic name.
  error_code Publish(std::string topic, vek::Bytes payload, bool retain = false);
  // Publications not yet completed (acknowledged, or written at qos 0).
  std::size_t Pending() const { return pubs_.size(); }

  // The subscription, made now if up (else after the CONNACK) and again after every CONNACK
  // without a kept session.
  // An error: the filter is not a valid topic filter.
  error_code Subscribe(std::string filter);

  // Broker bytes: appended to the decoder; Next() yields the events, one at a time, nullopt
  // when more bytes are needed. After Refused or Failed the connection must be closed.
  void Feed(std::span<const std::uint8_t> bytes, Clock::time_point now);
  std::optional<Event> Next();

  // Everything to write now within the limits: control packets first, then publications not yet
  // sent on this connection. Returns false when there is nothing.
  bool TakeOutput(Output& out, const OutputLimits& limits, Clock::time_point now);
  bool HasOutput() const;
  // The output taken was written; qos 0 publications in it count as completed.
  void Written(const Output& out, Clock::time_point now);

  // Keep-alive, looked at every keepAliveCheck: false when the connection counts as lost (no
  // PINGRESP in time); may queue a PINGREQ.
  bool Tick(Clock::time_point now);

  // Bytes the broker is bound to send next on this connection: an acknowledgement of 4 bytes for
  // every publication sent and not yet answered (qos 1; qos 2 up to the PUBREC) and 2 for an
  // outstanding PINGRESP, less what the decoder holds of a packet begun. No read needs to look
  // before that many have arrived.
  std::size_t OwedBytes() const;
  bool PingOutstanding() const { return pingSent_.has_value(); }

 private:
  enum class State { closed, connecting, up };
  struct Pub {
    std::string topic;
    vek::Bytes payload;
    std::uint16_t id = 0;
    bool retain = false;
    bool sent = false;      // sent at least once (DUP on the next sending)
    bool released = false;  // qos 2: PUBREC received, PUBREL owed
    bool acked = false;
  };

  std::uint16_t nextId();
  bool idInUse(std::uint16_t id) const;
  std::vector<std::uint8_t>& control();
  void queueSubscribe();
  std::optional<Event> handle(const Packet& p);
  std::optional<Event> acked(std::uint16_t id, PacketType type);
  void popAcked();

  SessionOptions opt_;
  std::size_t window_;
  State state_ = State::closed;
  ProtocolLevel level_ = ProtocolLevel::v311;
  Decoder decoder_;
  bool failed_ = false;

  std::deque<Pub> pubs_;
  std::size_t cursor_ = 0;  // pubs_ before it were sent on this connection
  std::size_t owed_ = 0;    // of those, publications whose acknowledgement is due
  std::uint16_t lastId_ = 0;
  std::vector<bool> pubIds_ = std::vector<bool>(65536);  // ids held by publications in pubs_
  std::deque<std::vector<std::uint8_t>> control_;        // control packets to write, in order

  std::string filter_;  // empty: no subscription
  std::uint16_t subId_ = 0;
  bool subPending_ = false;  // SUBSCRIBE queued or sent, SUBACK not seen

  std::unordered_set<std::uint16_t> heldQos2_;  // incoming qos 2 ids awaiting PUBREL

  Clock::time_point lastSent_{};
  Clock::time_point lastReceived_{};
  std::optional<Clock::time_point> pingSent_;
};

}  // namespace mqtt
