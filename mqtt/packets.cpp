// MQTT 3.1.1/3.1 packet codec of a client.
#include "mqtt/packets.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "vek/utf8.hpp"

namespace mqtt {

namespace {

// Encodes a client's packets and decodes a broker's byte stream. Encoders that can fail check
// their fields first, work out the exact remaining length, then grow the output and fill it
// through a Writer, so an error leaves the output untouched. The decoder takes a span in Feed, and
// Next is then called until it returns nothing. readHead checks the fixed header and decodeBody,
// which relies on those length checks, does the rest, either in place in the fed bytes or in acc_
// when a packet spans feeds. An error sticks until Reset.
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mqtt"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::reservedType:
        return "reserved MQTT packet type";
      case Errc::notFromBroker:
        return "MQTT packet type a broker does not send";
      case Errc::badFlags:
        return "MQTT fixed-header flags wrong for the packet type";
      case Errc::badQos:
        return "MQTT QoS above 2";
      case Errc::lengthOverlong:
        return "MQTT remaining length longer than 4 bytes";
      case Errc::packetTooLarge:
        return "MQTT packet larger than the accepted maximum";
      case Errc::badLength:
        return "MQTT remaining length wrong for the packet type";
      case Errc::truncatedTopic:
        return "MQTT topic runs past the end of the packet";
      case Errc::missingPacketId:
        return "MQTT PUBLISH ends before its packet id";
      case Errc::zeroPacketId:
        return "MQTT packet id 0";
      case Errc::badUtf8:
        return "MQTT text is not valid UTF-8";
      case Errc::nulInText:
        return "MQTT text holds U+0000";
      case Errc::emptyTopic:
        return "MQTT topic is empty";
      case Errc::wildcardInTopic:
        return "MQTT topic name holds a wildcard";
      case Errc::badConnackFlags:
        return "MQTT CONNACK flags malformed";
      case Errc::badReturnCode:
        return "MQTT CONNACK return code above 5";
      case Errc::badSubackCode:
        return "MQTT SUBACK return code not 0, 1, 2 or 0x80";
      case Errc::textTooLong:
        return "MQTT field longer than 65535 bytes";
      case Errc::packetTooLong:
        return "MQTT packet longer than the format can carry";
      case Errc::passwordWithoutUser:
        return "MQTT password without user name";
      case Errc::dupAtQos0:
        return "MQTT DUP flag at QoS 0";
      case Errc::noFilters:
        return "MQTT SUBSCRIBE or UNSUBSCRIBE without a topic filter";
      case Errc::badFilter:
        return "MQTT topic filter with a misplaced wildcard";
    }
    // Reached by a value with no enumerator, such as 0. The switch has no default label, so a
    // compiler can warn when a new Errc is given no text.
    return "unknown MQTT error";
  }
};

// Kept apart from Category because the numbers overlap: 1 is reservedType there and
// unacceptableProtocolVersion here. Since accepted is 0, an error_code made from it tests as no
// error.
class ConnectCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mqtt.connack"; }
  std::string message(int ev) const override {
    switch (static_cast<ConnectReturn>(ev)) {
      case ConnectReturn::accepted:
        return "connection accepted";
      case ConnectReturn::unacceptableProtocolVersion:
        return "connection refused: unacceptable protocol version";
      case ConnectReturn::identifierRejected:
        return "connection refused: identifier rejected";
      case ConnectReturn::serverUnavailable:
        return "connection refused: server unavailable";
      case ConnectReturn::badUserNameOrPassword:
        return "connection refused: bad user name or password";
      case ConnectReturn::notAuthorized:
        return "connection refused: not authorized";
    }
    return "connection refused: unknown return code";
  }
};

// The most a two-byte length prefix can state. Writer::u16 keeps only the low 16 bits, so a text
// of 65536 bytes would go out with length 0 if it were not refused earlier.
constexpr std::size_t maxText = 65535;

// Each length byte carries 7 bits, hence the steps at 2^7, 2^14 and 2^21. The result must agree
// with what Writer::length emits, since the room is sized from it: 127 takes one byte, 128 takes
// two.
std::size_t lengthSize(std::size_t n) {
  return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4;
}

// Writes into room already made in the output vector.
struct Writer {
  // Moves on with each write and is not checked against the end, so the size passed to grow must
  // equal the sum of the writes. It dangles once the vector reallocates.
  std::uint8_t* p;

  void byte(std::uint8_t b) { *p++ = b; }
  // High byte first, as MQTT sends its integers. Larger values are cut without notice; callers
  // check sizes beforehand.
  void u16(std::size_t v) {
    *p++ = std::uint8_t(v >> 8);
    *p++ = std::uint8_t(v);
  }
  void length(std::size_t n) {
    // Low 7 bits first, with the top bit set while more follow: 321 is 2 * 128 + 65, written as C1
    // 02. The test comes last so that 0 still writes its one byte.
    do {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      if (n) b |= 0x80;
      *p++ = b;
    } while (n);
  }
  void raw(const void* data, std::size_t n) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(p, data, n);
    p += n;
  }
  void text(std::string_view s) {
    u16(s.size());
    raw(s.data(), s.size());
  }
  void bytes(std::span<const std::uint8_t> b) {
    u16(b.size());
    raw(b.data(), b.size());
  }
};

// Room for n more bytes at the end of out, and a writer into it.
Writer grow(std::vector<std::uint8_t>& out, std::size_t n) {
  // Kept as an offset because resize may move the storage; the pointer is taken only afterwards.
  const std::size_t at = out.size();
  out.resize(at + n);
  return Writer{out.data() + at};
}

// UTF-8, no U+0000 and, for a topic name, no wildcard: one pass over the usual ASCII text.
error_code scanText(std::string_view s, bool topicName) {
  // The loop gathers flags without leaving early, so the error does not depend on which fault
  // comes first in the text: bad UTF-8 wins over U+0000, and that over a wildcard. Looking for '+'
  // and '#' bytewise is sound because bytes of a multibyte UTF-8 character are all 0x80 or above.
  bool nul = false, wildcard = false, ascii = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    ascii &= c < 0x80;
    nul |= c == 0;
    wildcard |= c == '+' || c == '#';
  }
  // Pure ASCII is valid UTF-8 already, so the full check runs only when a high byte was seen.
  if (!ascii && !vek::ValidUtf8(s)) return Errc::badUtf8;
  if (nul) return Errc::nulInText;
  if (topicName && wildcard) return Errc::wildcardInTopic;
  return {};
}

// For texts where wildcards and emptiness are no error at this point: a client id may be empty,
// and a filter has its own checks on both.
error_code checkText(std::string_view s) {
  if (s.size() > maxText) return Errc::textTooLong;
  return scanText(s, false);
}

// Every acknowledgement is four bytes: type and flags, remaining length 2, then the id. Id 0x1234
// gives 02 12 34 after the first byte.
void appendAck(std::vector<std::uint8_t>& out, std::uint8_t first, std::uint16_t id) {
  Writer w = grow(out, 4);
  w.byte(first);
  w.byte(2);
  w.u16(id);
}

// Reads two bytes unchecked; the caller must have made sure they are there.
std::uint16_t be16(const std::uint8_t* p) {
  return std::uint16_t(p[0] << 8 | p[1]);
}

// Checks of the first byte: type and flags.
error_code checkFirst(std::uint8_t b) {
  const unsigned type = b >> 4, flags = b & 0x0F;
  switch (type) {
    case 0:
    case 15:
      return Errc::reservedType;
    case 1:   // CONNECT
    case 8:   // SUBSCRIBE
    case 10:  // UNSUBSCRIBE
    case 12:  // PINGREQ
    case 14:  // DISCONNECT
      return Errc::notFromBroker;
    case 3:  // PUBLISH: DUP, QoS, RETAIN; DUP at QoS 0 is let through (see Next)
      // QoS sits in bits 1 and 2. For 0x36 the flags are 6, and 6 >> 1 is 3, which is refused.
      return ((flags >> 1) & 3) == 3 ? Errc::badQos : error_code{};
    case 6:  // PUBREL
      // The one type accepted here whose fixed flags are not zero: its first byte must be 0x62,
      // the same that AppendPubrel writes.
      return flags == 0x2 ? error_code{} : Errc::badFlags;
    default:
      return flags == 0 ? error_code{} : Errc::badFlags;
  }
}

// The fixed header at the start of p[0..n): complete (size and remaining set), incomplete, or
// malformed. Every check that needs no more than the fixed header is made here.
struct Head {
  // Clear while complete is false means more bytes are needed; it is never set together with
  // complete.
  error_code ec;
  bool complete = false;
  std::size_t size = 0;       // bytes of the fixed header
  std::size_t remaining = 0;  // bytes after it
};

Head readHead(const std::uint8_t* p, std::size_t n, std::size_t max) {
  Head h;
  if (n == 0) return h;
  // A bad first byte is refused at once, even when no length byte has arrived.
  if ((h.ec = checkFirst(p[0]))) return h;
  std::size_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (1 + i >= n) return h;
    const std::uint8_t b = p[1 + i];
    // Byte i adds 7 bits at position 7 * i: C1 02 gives 65 + (2 << 7) = 321.
    v |= std::size_t(b & 0x7F) << (7 * i);
    if (b & 0x80) continue;
    h.size = 2 + i;
    h.remaining = v;
    // Tested before a body is buffered, so the length a peer announces cannot make Next reserve
    // more than max plus the header. A length equal to max passes.
    if (v > max) {
      h.ec = Errc::packetTooLarge;
      return h;
    }
    // decodeBody reads ids and CONNACK bytes without looking at the size, so these length rules
    // must hold before it is called. PUBLISH has no rule here and checks its own lengths there.
    switch (PacketType(p[0] >> 4)) {
      case PacketType::CONNACK:
      case PacketType::PUBACK:
      case PacketType::PUBREC:
      case PacketType::PUBREL:
      case PacketType::PUBCOMP:
      case PacketType::UNSUBACK:
        if (v != 2) h.ec = Errc::badLength;
        break;
      case PacketType::PINGRESP:
        if (v != 0) h.ec = Errc::badLength;
        break;
      case PacketType::SUBACK:
        if (v < 3) h.ec = Errc::badLength;  // a packet id and at least one code
        break;
      default:
        break;
    }
    h.complete = !h.ec;
    return h;
  }
  h.ec = Errc::lengthOverlong;  // the 4th length byte says more follow
  return h;
}

// The packet after its fixed header; the fixed header has passed readHead.
boost::system::result<Packet> decodeBody(std::uint8_t first, std::span<const std::uint8_t> body,
                                         ProtocolLevel level) {
  Packet pk;
  pk.type = PacketType(first >> 4);
  pk.flags = first & 0x0F;
  const std::uint8_t* p = body.data();
  const std::size_t n = body.size();
  switch (pk.type) {
    case PacketType::CONNACK: {
      // readHead has fixed the body at two bytes, so p[0] and p[1] exist.
      const unsigned code = p[1];
      if (level == ProtocolLevel::v311) {
        if (p[0] & 0xFE) return Errc::badConnackFlags;
        pk.sessionPresent = p[0] & 1;
      }  // 3.1: the first byte is unused
      if (code > 5) return Errc::badReturnCode;
      // A refused connection has no session to resume. Only 3.1.1 can fail here, as sessionPresent
      // stays false at 3.1.
      if (pk.sessionPresent && code != 0) return Errc::badConnackFlags;
      pk.returnCode = ConnectReturn(code);
      return pk;
    }
    case PacketType::PUBLISH: {
      pk.retain = first & 1;
      pk.qos = (first >> 1) & 3;
      pk.dup = (first >> 3) & 1;
      if (n < 2) return Errc::truncatedTopic;
      const std::size_t tl = be16(p);
      // Written as a subtraction, which cannot wrap after the check above. With n = 5 and a topic
      // length of 4, 3 < 4 and the topic is cut short.
      if (n - 2 < tl) return Errc::truncatedTopic;
      pk.topic = std::string_view(reinterpret_cast<const char*>(p + 2), tl);
      if (pk.topic.empty()) return Errc::emptyTopic;
      if (auto ec = scanText(pk.topic, true)) return ec;
      std::size_t at = 2 + tl;
      if (pk.qos > 0) {
        // at is no greater than n after the topic check, so the difference cannot wrap.
        if (n - at < 2) return Errc::missingPacketId;
        pk.packetId = be16(p + at);
        if (pk.packetId == 0) return Errc::zeroPacketId;
        at += 2;
      }
      // A view of the input, not a copy. It may be empty, when the packet ends right after its
      // topic or id.
      pk.payload = body.subspan(at);
      return pk;
    }
    case PacketType::PUBACK:
    case PacketType::PUBREC:
    case PacketType::PUBREL:
    case PacketType::PUBCOMP:
    case PacketType::UNSUBACK:
      pk.packetId = be16(p);
      if (pk.packetId == 0) return Errc::zeroPacketId;
      return pk;
    case PacketType::SUBACK:
      pk.packetId = be16(p);
      if (pk.packetId == 0) return Errc::zeroPacketId;
      pk.returnCodes = body.subspan(2);
      for (std::uint8_t c : pk.returnCodes)
        if (c > 2 && c != subackFailure) return Errc::badSubackCode;
      return pk;
    default:  // PINGRESP; the others were refused by readHead
      return pk;
  }
}

// A buffer kept for packets that span reads is let go after a packet larger than this.
constexpr std::size_t keepCapacity = 64 * 1024;

}  // namespace

// One object for the whole program: categories like this are compared by address, so a second
// instance would make equal codes differ.
const boost::system::error_category& category() {
  static const Category c;
  return c;
}

const boost::system::error_category& connectCategory() {
  static const ConnectCategory c;
  return c;
}

std::string_view PacketName(PacketType t) {
  switch (t) {
    case PacketType::CONNECT:
      return "CONNECT";
    case PacketType::CONNACK:
      return "CONNACK";
    case PacketType::PUBLISH:
      return "PUBLISH";
    case PacketType::PUBACK:
      return "PUBACK";
    case PacketType::PUBREC:
      return "PUBREC";
    case PacketType::PUBREL:
      return "PUBREL";
    case PacketType::PUBCOMP:
      return "PUBCOMP";
    case PacketType::SUBSCRIBE:
      return "SUBSCRIBE";
    case PacketType::SUBACK:
      return "SUBACK";
    case PacketType::UNSUBSCRIBE:
      return "UNSUBSCRIBE";
    case PacketType::UNSUBACK:
      return "UNSUBACK";
    case PacketType::PINGREQ:
      return "PINGREQ";
    case PacketType::PINGRESP:
      return "PINGRESP";
    case PacketType::DISCONNECT:
      return "DISCONNECT";
  }
  return "reserved";
}

// Used for topics the client sends. decodeBody needs no length check of its own, since a received
// two-byte prefix cannot state more than 65535.
error_code CheckTopicName(std::string_view topic) {
  if (topic.empty()) return Errc::emptyTopic;
  if (topic.size() > maxText) return Errc::textTooLong;
  return scanText(topic, true);
}

error_code CheckTopicFilter(std::string_view filter) {
  if (filter.empty()) return Errc::emptyTopic;
  if (auto ec = checkText(filter)) return ec;
  for (std::size_t i = 0; i < filter.size(); ++i) {
    const char c = filter[i];
    if (c != '+' && c != '#') continue;
    // A wildcard must fill its level: "a/+/b" passes, while "a+/b" fails because the character
    // before '+' is not a slash.
    const bool levelStart = i == 0 || filter[i - 1] == '/';
    const bool levelEnd = i + 1 == filter.size() || filter[i + 1] == '/';
    if (!levelStart || !levelEnd) return Errc::badFilter;
    // '#' must also be the last character, so "a/#/b" fails here although it fills its level.
    if (c == '#' && i + 1 != filter.size()) return Errc::badFilter;
  }
  return {};
}

boost::system::result<void> AppendConnect(std::vector<std::uint8_t>& out, const Connect& c) {
  if (auto ec = checkText(c.clientId)) return ec;
  if (c.password && !c.userName) return Errc::passwordWithoutUser;
  if (c.userName)
    if (auto ec = checkText(*c.userName)) return ec;
  // Only the size is checked: a password is binary and may hold zero bytes or invalid UTF-8.
  if (c.password && c.password->size() > maxText) return Errc::textTooLong;
  if (c.will) {
    if (auto ec = CheckTopicName(c.will->topic)) return ec;
    if (c.will->payload.size() > maxText) return Errc::textTooLong;
    // A larger value would spill out of its two flag bits; 4 << 3 is 0x20, the retain bit.
    if (c.will->qos > 2) return Errc::badQos;
  }
  const bool v311 = c.level == ProtocolLevel::v311;
  const std::string_view name = v311 ? "MQTT" : "MQIsdp";
  // Length prefix and name, level, flags, keep-alive, then the client id with its prefix: 12 bytes
  // at 3.1.1 with an empty id. With each field capped at 65535 the total stays under 330,000, so
  // there is no test against maxRemainingLength.
  std::size_t rem = 2 + name.size() + 1 + 1 + 2 + 2 + c.clientId.size();
  if (c.will) rem += 2 + c.will->topic.size() + 2 + c.will->payload.size();
  if (c.userName) rem += 2 + c.userName->size();
  if (c.password) rem += 2 + c.password->size();
  std::uint8_t flags = 0;
  if (c.userName) flags |= 0x80;
  if (c.password) flags |= 0x40;
  // A will at QoS 1 with retain gives 0x20 | 0x08 | 0x04 = 0x2C.
  if (c.will) flags |= std::uint8_t((c.will->retain ? 0x20 : 0) | c.will->qos << 3 | 0x04);
  if (c.cleanSession) flags |= 0x02;

  Writer w = grow(out, 1 + lengthSize(rem) + rem);
  w.byte(0x10);
  w.length(rem);
  w.text(name);
  w.byte(std::uint8_t(c.level));
  w.byte(flags);
  w.u16(c.keepAlive);
  w.text(c.clientId);
  // The order is fixed by the protocol: client id, will topic, will payload, user name, password.
  // Only the flags tell the broker which are present, so both must follow the same conditions.
  if (c.will) {
    w.text(c.will->topic);
    w.bytes(c.will->payload);
  }
  if (c.userName) w.text(*c.userName);
  if (c.password) w.text(*c.password);
  return {};
}

// The payload matters because it can widen the length field. Topic 3, QoS 1 and payload 120 give
// head 7, remaining length 127 and 9 bytes; payload 121 makes it 128 and 10 bytes. Keep in step
// with AppendPublishHeader.
std::size_t PublishHeaderSize(std::size_t topicSize, std::uint8_t qos, std::size_t payloadSize) {
  const std::size_t head = 2 + topicSize + (qos > 0 ? 2 : 0);
  return 1 + lengthSize(head + payloadSize) + head;
}

boost::system::result<void> AppendPublishHeader(std::vector<std::uint8_t>& out,
                                                const PublishHeader& h, std::size_t payloadSize) {
  if (h.qos > 2) return Errc::badQos;
  if (h.dup && h.qos == 0) return Errc::dupAtQos0;
  if (h.qos > 0 && h.packetId == 0) return Errc::zeroPacketId;
  // Also caps the topic, so head is at most 65539 and the subtraction below cannot wrap. Adding a
  // huge payloadSize to head could.
  if (auto ec = CheckTopicName(h.topic)) return ec;
  const std::size_t head = 2 + h.topic.size() + (h.qos > 0 ? 2 : 0);
  if (payloadSize > maxRemainingLength - head) return Errc::packetTooLong;
  const std::size_t rem = head + payloadSize;
  // Room for the header alone, though the length written counts the payload too. If the caller
  // then sends other than payloadSize bytes, the broker loses the packet boundaries.
  Writer w = grow(out, 1 + lengthSize(rem) + head);
  // DUP, QoS 1 and RETAIN together give 0x30 | 0x08 | 0x02 | 0x01 = 0x3B.
  w.byte(std::uint8_t(0x30 | (h.dup ? 0x08 : 0) | h.qos << 1 | (h.retain ? 1 : 0)));
  w.length(rem);
  w.text(h.topic);
  if (h.qos > 0) w.u16(h.packetId);
  return {};
}

boost::system::result<void> AppendPublish(std::vector<std::uint8_t>& out, const PublishHeader& h,
                                          std::span<const std::uint8_t> payload) {
  auto r = AppendPublishHeader(out, h, payload.size());
  if (!r) return r;
  // The payload must not be a view into out: growing the vector for the header may already have
  // moved its storage.
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void AppendPuback(std::vector<std::uint8_t>& out, std::uint16_t packetId) {
  appendAck(out, 0x40, packetId);
}
void AppendPubrec(std::vector<std::uint8_t>& out, std::uint16_t packetId) {
  appendAck(out, 0x50, packetId);
}
void AppendPubrel(std::vector<std::uint8_t>& out, std::uint16_t packetId) {
  appendAck(out, 0x62, packetId);
}
void AppendPubcomp(std::vector<std::uint8_t>& out, std::uint16_t packetId) {
  appendAck(out, 0x70, packetId);
}

boost::system::result<void> AppendSubscribe(std::vector<std::uint8_t>& out, std::uint16_t packetId,
                                            std::span<const Subscription> subs) {
  if (subs.empty()) return Errc::noFilters;
  if (packetId == 0) return Errc::zeroPacketId;
  std::size_t rem = 2;
  // The first pass checks and sums, the second writes, so a bad filter late in the list leaves
  // nothing half written. The single filter "f/#" gives 2 + 2 + 3 + 1 = 8.
  for (const auto& s : subs) {
    if (auto ec = CheckTopicFilter(s.filter)) return ec;
    if (s.qos > 2) return Errc::badQos;
    rem += 2 + s.filter.size() + 1;
  }
  if (rem > maxRemainingLength) return Errc::packetTooLong;
  Writer w = grow(out, 1 + lengthSize(rem) + rem);
  // Type 8 with flags 0x2, which the protocol demands for SUBSCRIBE; UNSUBSCRIBE likewise goes out
  // as 0xA2.
  w.byte(0x82);
  w.length(rem);
  w.u16(packetId);
  for (const auto& s : subs) {
    w.text(s.filter);
    w.byte(s.qos);
  }
  return {};
}

boost::system::result<void> AppendUnsubscribe(std::vector<std::uint8_t>& out,
                                              std::uint16_t packetId,
                                              std::span<const std::string_view> filters) {
  if (filters.empty()) return Errc::noFilters;
  if (packetId == 0) return Errc::zeroPacketId;
  std::size_t rem = 2;
  for (auto f : filters) {
    if (auto ec = CheckTopicFilter(f)) return ec;
    // Unlike in SUBSCRIBE, no QoS byte follows the filter.
    rem += 2 + f.size();
  }
  if (rem > maxRemainingLength) return Errc::packetTooLong;
  Writer w = grow(out, 1 + lengthSize(rem) + rem);
  w.byte(0xA2);
  w.length(rem);
  w.u16(packetId);
  for (auto f : filters) w.text(f);
  return {};
}

void AppendPingreq(std::vector<std::uint8_t>& out) {
  out.push_back(0xC0);
  out.push_back(0x00);
}

void AppendDisconnect(std::vector<std::uint8_t>& out) {
  out.push_back(0xE0);
  out.push_back(0x00);
}

void Decoder::Feed(std::span<const std::uint8_t> in) {
  // The span is not copied and replaces the old one, so unread bytes would be lost. The assert
  // catches that only in builds that keep asserts.
  assert(pos_ == end_ && "Feed before Next returned nothing");
  if (failed_) return;
  pos_ = in.data();
  end_ = in.data() + in.size();
}

// The level and the size bound stay as they were; a connection at another protocol level also
// needs SetLevel.
void Decoder::Reset() {
  pos_ = end_ = nullptr;
  acc_.clear();
  accWant_ = 0;
  accDone_ = false;
  failed_ = {};
}

// A PUBLISH at QoS 0 with DUP set breaks a sender's duty but tells the receiver nothing it acts
// on (no acknowledgement, no duplicate to drop); it is decoded, with dup as it came.
std::optional<boost::system::result<Packet>> Decoder::Next() {
  // Drops the unread input and any partial packet. The error is returned this once; later calls
  // return nothing because failed_ is set.
  auto fail = [this](error_code ec) {
    failed_ = ec;
    pos_ = end_ = nullptr;
    acc_.clear();
    accWant_ = 0;
    accDone_ = false;
    return std::optional<boost::system::result<Packet>>(ec);
  };
  if (failed_) return std::nullopt;
  // The packet returned last time may have views into acc_, so its bytes are let go only now. This
  // must come before the empty() test, or the old packet would be taken for the start of a new
  // one.
  if (accDone_) {
    accDone_ = false;
    accWant_ = 0;
    if (acc_.capacity() > keepCapacity)
      acc_ = {};
    else
      acc_.clear();
  }
  if (acc_.empty()) {
    if (pos_ == end_) return std::nullopt;
    const std::size_t avail = std::size_t(end_ - pos_);
    Head h = readHead(pos_, avail, max_);
    if (h.ec) return fail(h.ec);
    // The whole packet lies in the fed bytes, so it is decoded in place and its views point into
    // the caller's buffer. The subtraction cannot wrap, as readHead saw all h.size bytes.
    if (h.complete && avail - h.size >= h.remaining) {
      const std::uint8_t* at = pos_;
      pos_ += h.size + h.remaining;
      auto r = decodeBody(at[0], std::span(at + h.size, h.remaining), level_);
      if (!r) return fail(r.error());
      return r;
    }
    if (h.complete) {
      // With the header known, one reserve covers the whole packet. Otherwise accWant_ stays 0,
      // which marks a header still incomplete; no packet is that short.
      accWant_ = h.size + h.remaining;
      acc_.reserve(accWant_);
    }
    acc_.insert(acc_.end(), pos_, end_);
    pos_ = end_;
    return std::nullopt;
  }
  // The header itself was split. Taking one byte at a time keeps bytes of the following packet out
  // of acc_. For a PINGRESP split as D0 | 00, the second byte completes the header and accWant_
  // becomes 2.
  while (accWant_ == 0) {
    if (pos_ == end_) return std::nullopt;
    acc_.push_back(*pos_++);
    Head h = readHead(acc_.data(), acc_.size(), max_);
    if (h.ec) return fail(h.ec);
    if (h.complete) {
      accWant_ = h.size + h.remaining;
      acc_.reserve(accWant_);
    }
  }
  // Never past the end of this packet; whatever follows stays at pos_ for the next call.
  const std::size_t take = std::min(accWant_ - acc_.size(), std::size_t(end_ - pos_));
  acc_.insert(acc_.end(), pos_, pos_ + take);
  pos_ += take;
  if (acc_.size() < accWant_) return std::nullopt;
  // acc_ keeps its bytes for the views handed out; the flag makes Pending report 0 and the next
  // call clear them.
  accDone_ = true;
  // The header size is not stored but derived again from bytes that already passed readHead: a
  // PUBACK has accWant_ 4 and remaining 2, so the header is 2.
  const std::size_t headSize = accWant_ - readHead(acc_.data(), acc_.size(), max_).remaining;
  auto r = decodeBody(acc_[0], std::span(acc_.data() + headSize, accWant_ - headSize), level_);
  if (!r) return fail(r.error());
  return r;
}

}  // namespace mqtt
