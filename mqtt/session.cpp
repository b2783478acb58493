// The MQTT session without I/O: packet ids, the window, QoS flows, keep-alive, CONNACK.
#include "mqtt/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace mqtt {

Session::Session(SessionOptions o)
    : opt_(std::move(o)),
      window_(std::max<std::size_t>(opt_.window, 1)),
      decoder_(opt_.maxPacket) {}

error_code Session::Open(ProtocolLevel level, Clock::time_point now) {
  Close();
  level_ = level;
  decoder_.SetLevel(level);
  state_ = State::connecting;
  failed_ = false;
  lastSent_ = lastReceived_ = now;
  Connect c;
  c.level = level;
  c.clientId = opt_.clientId;
  c.cleanSession = opt_.cleanSession;
  c.keepAlive = static_cast<std::uint16_t>(keepAlive.count());
  if (!opt_.user.empty()) {
    c.userName = opt_.user;
    if (!opt_.password.empty()) c.password = opt_.password;
  }
  static constexpr std::string_view offline = "offline";
  if (!opt_.availability.empty())
    c.will = Will{opt_.availability,
                  std::span(reinterpret_cast<const std::uint8_t*>(offline.data()), offline.size()),
                  opt_.qos, true};
  auto r = AppendConnect(control(), c);
  if (r.has_error()) {
    control_.pop_back();
    state_ = State::closed;
    return r.error();
  }
  return {};
}

void Session::Close() {
  state_ = State::closed;
  decoder_.Reset();
  control_.clear();
  pingSent_.reset();
  cursor_ = 0;
  owed_ = 0;
  // A SUBSCRIBE without its SUBACK is made again on the next connection.
}

error_code Session::Publish(std::string topic, vek::Bytes payload, bool retain) {
  if (error_code ec = CheckTopicName(topic)) return ec;
  Pub p{std::move(topic), std::move(payload)};
  p.retain = retain;
  if (opt_.qos > 0) {
    p.id = nextId();
    pubIds_[p.id] = true;
  }
  pubs_.push_back(std::move(p));
  return {};
}

error_code Session::Subscribe(std::string filter) {
  if (error_code ec = CheckTopicFilter(filter)) return ec;
  filter_ = std::move(filter);
  subPending_ = true;
  subId_ = nextId();
  if (state_ == State::up) queueSubscribe();
  return {};
}

void Session::queueSubscribe() {
  const Subscription sub{filter_, opt_.qos};
  // The filter was checked when it was set.
  (void)AppendSubscribe(control(), subId_, std::span(&sub, 1));
}

bool Session::idInUse(std::uint16_t id) const {
  return pubIds_[id] || (subPending_ && id == subId_);
}

std::uint16_t Session::nextId() {
  // The window holds at most 65535 publications, and the subscription one more id: when every id
  // is taken the caller has broken HasRoom; the scan then gives up and reuses one.
  for (int i = 0; i < 65535; ++i) {
    lastId_ = lastId_ == 65535 ? 1 : lastId_ + 1;
    if (!idInUse(lastId_)) return lastId_;
  }
  return lastId_;
}

std::vector<std::uint8_t>& Session::control() {
  return control_.emplace_back();
}

void Session::Feed(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  // After a fault or a refusal the connection is done: what still arrives on it is not read, and
  // packets decoded but not taken stay untaken.
  if (bytes.empty() || failed_ || state_ == State::closed) return;
  lastReceived_ = now;
  decoder_.Feed(bytes);
}

std::optional<Event> Session::Next() {
  while (!failed_ && state_ != State::closed) {
    auto r = decoder_.Next();
    if (!r) return std::nullopt;
    if (r->has_error()) {
      failed_ = true;
      return Failed{r->error().message()};
    }
    if (auto e = handle(r->value())) {
      if (std::holds_alternative<Failed>(*e) || std::holds_alternative<Refused>(*e)) failed_ = true;
      return e;
    }
  }
  return std::nullopt;
}

std::optional<Event> Session::handle(const Packet& p) {
  if (state_ == State::connecting) {
    if (p.type != PacketType::CONNACK)
      return Failed{fmt::format("{} before CONNACK", PacketName(p.type))};
    if (p.returnCode != ConnectReturn::accepted)
      return Refused{static_cast<std::uint8_t>(p.returnCode)};
    state_ = State::up;
    const bool kept = p.sessionPresent && !opt_.cleanSession;
    if (!kept) {
      heldQos2_.clear();
      // A new session: what the broker held of ours is gone; every unacknowledged publication
      // is sent again as a whole.
      for (Pub& q : pubs_) q.released = false;
    }
    if (!filter_.empty() && (!kept || subPending_)) {
      subPending_ = true;
      queueSubscribe();
    }
    if (!opt_.availability.empty()) Publish(opt_.availability, vek::Bytes::Copy("online"), true);
    return Accepted{kept};
  }
  switch (p.type) {
    case PacketType::CONNACK:
      return Failed{"a second CONNACK"};
    case PacketType::PUBLISH: {
      Message m{std::string(p.topic), vek::Bytes::Copy(p.payload)};
      if (p.qos == 1) {
        AppendPuback(control(), p.packetId);
      } else if (p.qos == 2) {
        AppendPubrec(control(), p.packetId);
        if (!heldQos2_.insert(p.packetId).second) return std::nullopt;  // delivered already
      }
      return m;
    }
    case PacketType::PUBREL:
      heldQos2_.erase(p.packetId);
      AppendPubcomp(control(), p.packetId);
      return std::nullopt;
    case PacketType::PUBACK:
    case PacketType::PUBREC:
    case PacketType::PUBCOMP:
      return acked(p.packetId, p.type);
    case PacketType::SUBACK: {
      if (!subPending_ || p.packetId != subId_) return std::nullopt;
      subPending_ = false;
      const std::uint8_t g = p.returnCodes.empty() ? subackFailure : p.returnCodes.front();
      return Subscribed{g <= 2, g};
    }
    case PacketType::PINGRESP:
      pingSent_.reset();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Event> Session::acked(std::uint16_t id, PacketType type) {
  auto it = std::find_if(pubs_.begin(), pubs_.end(),
                         [id](const Pub& p) { return p.id == id && !p.acked; });
  if (it == pubs_.end()) return std::nullopt;  // a late or stray acknowledgement
  const bool wanted = opt_.qos == 1 ? type == PacketType::PUBACK
                                    : type == PacketType::PUBREC || type == PacketType::PUBCOMP;
  if (!wanted)
    return Failed{fmt::format("{} for a publication at qos {}", PacketName(type), opt_.qos)};
  // The acknowledgement due for a publication sent on this connection has come.
  const bool sentHere = static_cast<std::size_t>(it - pubs_.begin()) < cursor_;
  if (type == PacketType::PUBREC) {
    if (it->released) return std::nullopt;  // a repeated PUBREC: the PUBREL is on its way
    if (sentHere && owed_ > 0) --owed_;
    it->released = true;  // the payload stays: a new session needs the whole publication again
    AppendPubrel(control(), id);
    return std::nullopt;
  }
  if (type == PacketType::PUBCOMP && !it->released) return Failed{"PUBCOMP before PUBREC"};
  if (type == PacketType::PUBACK && sentHere && owed_ > 0) --owed_;
  it->acked = true;
  it->payload = {};
  popAcked();
  return Completed{1};
}

void Session::popAcked() {
  while (!pubs_.empty() && pubs_.front().acked) {
    pubIds_[pubs_.front().id] = false;
    pubs_.pop_front();
    if (cursor_ > 0) --cursor_;
  }
}

bool Session::HasOutput() const {
  if (!control_.empty()) return true;
  return state_ == State::up && cursor_ < pubs_.size();
}

bool Session::TakeOutput(Output& out, const OutputLimits& limits, Clock::time_point now) {
  out.clear();
  (void)now;
  while (!control_.empty()) {
    const auto& c = control_.front();
    out.pieces.push_back(Piece{out.head.size(), c.size(), {}});
    out.head.insert(out.head.end(), c.begin(), c.end());
    control_.pop_front();
  }
  if (state_ == State::up) {
    std::size_t apart = 0;
    while (cursor_ < pubs_.size() && apart < limits.payloads &&
           (out.pieces.empty() || out.head.size() < limits.headBytes)) {
      Pub& p = pubs_[cursor_];
      const std::size_t at = out.head.size();
      if (p.acked) {
        ++cursor_;
        continue;
      }
      if (p.released) {
        AppendPubrel(out.head, p.id);
        out.pieces.push_back(Piece{at, out.head.size() - at, {}});
      } else {
        PublishHeader h{p.topic, opt_.qos, p.retain, p.sent && opt_.qos > 0, p.id};
        // The topic was checked when the publication was queued.
        (void)AppendPublishHeader(out.head, h, p.payload.size());
        if (p.payload.size() <= limits.inlineUpTo) {
          const auto bytes = p.payload.span();
          out.head.insert(out.head.end(), bytes.begin(), bytes.end());
          out.pieces.push_back(Piece{at, out.head.size() - at, {}});
        } else {
          out.pieces.push_back(Piece{at, out.head.size() - at, p.payload});
          ++apart;
        }
        p.sent = true;
        if (opt_.qos > 0) ++owed_;
      }
      ++cursor_;
      if (opt_.qos == 0) ++out.publications;
    }
    if (opt_.qos == 0) {
      // Written or lost with the connection: at qos 0 they leave the window now.
      pubs_.erase(pubs_.begin(), pubs_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      cursor_ = 0;
    }
  }
  return !out.empty();
}

void Session::Written(const Output& out, Clock::time_point now) {
  if (!out.empty()) lastSent_ = now;
}

std::size_t Session::OwedBytes() const {
  if (state_ != State::up || failed_) return 0;
  const std::size_t owed = owed_ * 4 + (pingSent_ ? 2 : 0);
  const std::size_t begun = decoder_.Pending();
  return owed > begun ? owed - begun : 0;
}

bool Session::Tick(Clock::time_point now) {
  if (state_ != State::up) return true;
  if (pingSent_) return now - *pingSent_ < pingTimeout;
  if (now - lastSent_ >= keepAlive || now - lastReceived_ >= keepAlive) {
    AppendPingreq(control());
    pingSent_ = now;
  }
  return true;
}

}  // namespace mqtt
