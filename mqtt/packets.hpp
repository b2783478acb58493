// MQTT 3.1.1 and 3.1 packets of a client: what it sends is encoded, what a broker sends is
// decoded from a byte stream. Pure functions over bytes; no I/O, no knowledge of who uses it.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mqtt {

using boost::system::error_code;

enum class Errc {
  // Decoding: the fixed header.
  reservedType = 1,  // packet type 0 or 15
  notFromBroker,     // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ or DISCONNECT sent to a client
  badFlags,          // fixed-header flags other than the type requires
  badQos,            // QoS 3 (decoding), QoS above 2 (encoding)
  lengthOverlong,    // remaining length in more than 4 bytes
  packetTooLarge,    // remaining length above the decoder's bound
  badLength,         // remaining length wrong for the packet type
  // Decoding: the variable header and payload.
  truncatedTopic,   // topic length or topic runs past the end of the packet
  missingPacketId,  // a PUBLISH at QoS 1 or 2 ends before its packet id
  zeroPacketId,     // packet id 0 where one is required
  badUtf8,          // a text that is not well-formed UTF-8
  nulInText,        // a text holding U+0000
  emptyTopic,       // a topic name or filter of no characters
  wildcardInTopic,  // '+' or '#' in a topic name
  badConnackFlags,  // CONNACK flag bits 7-1 set, or session present with a refusal
  badReturnCode,    // CONNACK return code above 5
  badSubackCode,    // SUBACK return code other than 0, 1, 2 or 0x80
  // Encoding.
  textTooLong,          // a text or binary field longer than 65535 bytes
  packetTooLong,        // remaining length above 268435455
  passwordWithoutUser,  // a password but no user name
  dupAtQos0,            // DUP set on a PUBLISH at QoS 0
  noFilters,            // SUBSCRIBE or UNSUBSCRIBE without a topic filter
  badFilter,            // '#' not alone at the end, or '+' not alone in its level
};

const boost::system::error_category& category();
inline error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

// A broker's answer to CONNECT; every value but accepted is a refusal, with its own message.
enum class ConnectReturn : std::uint8_t {
  accepted = 0,
  unacceptableProtocolVersion = 1,
  identifierRejected = 2,
  serverUnavailable = 3,
  badUserNameOrPassword = 4,
  notAuthorized = 5,
};

const boost::system::error_category& connectCategory();
inline error_code make_error_code(ConnectReturn r) {
  return {static_cast<int>(r), connectCategory()};
}

}  // namespace mqtt

template <>
struct boost::system::is_error_code_enum<mqtt::Errc> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<mqtt::ConnectReturn> : std::true_type {};

namespace mqtt {

enum class PacketType : std::uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

// "CONNECT", "PUBLISH"...; "reserved" for 0 and 15.
std::string_view PacketName(PacketType t);

// 4: protocol name "MQTT" (3.1.1); 3: protocol name "MQIsdp" (3.1).
enum class ProtocolLevel : std::uint8_t { v31 = 3, v311 = 4 };

// Largest remaining length the format can carry (4 length bytes).
inline constexpr std::size_t maxRemainingLength = 268'435'455;
// A decoder's default bound on the remaining length of a packet.
inline constexpr std::size_t defaultMaxPacket = std::size_t{16} << 20;
// SUBACK return code of a refused filter.
inline constexpr std::uint8_t subackFailure = 0x80;

// ---- Encoding. Each Append* appends one packet to out; on an error out is left as it was.

struct Will {
  std::string_view topic{};
  std::span<const std::uint8_t> payload{};
  std::uint8_t qos = 0;
  bool retain = false;
};

// Fields are encoded as given: a user name (even an empty one) sets its flag, so does a
// password; a password needs a user name.
struct Connect {
  ProtocolLevel level = ProtocolLevel::v311;
  std::string_view clientId{};  // may be empty
  bool cleanSession = true;
  std::uint16_t keepAlive = 0;  // seconds
  std::optional<Will> will{};
  std::optional<std::string_view> userName{};
  std::optional<std::string_view> password{};  // bytes, not text
};
boost::system::result<void> AppendConnect(std::vector<std::uint8_t>& out, const Connect& c);

// Everything of a PUBLISH but its payload.
struct PublishHeader {
  std::string_view topic{};
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;            // only at QoS 1 and 2
  std::uint16_t packetId = 0;  // QoS 1 and 2; not encoded at QoS 0
};

// The fixed header, topic and packet id of a PUBLISH whose payload of payloadSize bytes the
// caller writes right after them (a gathered write needs no copy of it). The topic must be a
// valid topic name: not empty, UTF-8 without U+0000, no wildcards.
boost::system::result<void> AppendPublishHeader(std::vector<std::uint8_t>& out,
                                                const PublishHeader& h, std::size_t payloadSize);
// A whole PUBLISH, payload included.
boost::system::result<void> AppendPublish(std::vector<std::uint8_t>& out, const PublishHeader& h,
                                          std::span<const std::uint8_t> payload);
// Bytes AppendPublishHeader writes for these sizes (the payload not counted).
std::size_t PublishHeaderSize(std::size_t topicSize, std::uint8_t qos, std::size_t payloadSize);

// Packet ids of acknowledgements are the caller's to get right; 0 is written as it is.
void AppendPuback(std::vector<std::uint8_t>& out, std::uint16_t packetId);
void AppendPubrec(std::vector<std::uint8_t>& out, std::uint16_t packetId);
void AppendPubrel(std::vector<std::uint8_t>& out, std::uint16_t packetId);
void AppendPubcomp(std::vector<std::uint8_t>& out, std::uint16_t packetId);

struct Subscription {
  std::string_view filter{};
  std::uint8_t qos = 0;
};
boost::system::result<void> AppendSubscribe(std::vector<std::uint8_t>& out, std::uint16_t packetId,
                                            std::span<const Subscription> subs);
boost::system::result<void> AppendUnsubscribe(std::vector<std::uint8_t>& out,
                                              std::uint16_t packetId,
                                              std::span<const std::string_view> filters);

void AppendPingreq(std::vector<std::uint8_t>& out);
void AppendDisconnect(std::vector<std::uint8_t>& out);

// Checks on texts as the encoders make them (empty error code: fine).
error_code CheckTopicName(std::string_view topic);
error_code CheckTopicFilter(std::string_view filter);

// ---- Decoding.

// One packet from a broker. Which fields mean something depends on the type; the others keep
// their defaults. Views point into the decoder's input or its own buffer: valid until the next
// call of the decoder's Feed, Next or Reset.
struct Packet {
  PacketType type{};
  std::uint8_t flags = 0;      // low four bits of the first byte
  std::uint16_t packetId = 0;  // PUBLISH at QoS 1 and 2, PUBACK, PUBREC, PUBREL, PUBCOMP,
                               // SUBACK, UNSUBACK
  // CONNACK. Level 3 has no session-present bit: always false there.
  bool sessionPresent = false;
  ConnectReturn returnCode = ConnectReturn::accepted;
  // PUBLISH.
  std::uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  std::string_view topic{};
  std::span<const std::uint8_t> payload{};
  // SUBACK: one code per filter of the SUBSCRIBE, in its order (0-2 granted QoS, 0x80 failure).
  std::span<const std::uint8_t> returnCodes{};
};

// Bytes in, packets out. Bytes may be split anywhere. Checks of the fixed header are made as
// soon as its bytes are in, all others once the whole packet is; the first malformed packet is
// reported once, and the decoder then takes no more bytes until Reset (a client must close the
// connection: the stream cannot be trusted past it).
class Decoder {
 public:
  explicit Decoder(std::size_t maxPacket = defaultMaxPacket,
                   ProtocolLevel level = ProtocolLevel::v311)
      : max_(maxPacket), level_(level) {}

  // The level of the CONNECT sent on this connection: it decides the form of CONNACK.
  void SetLevel(ProtocolLevel level) { level_ = level; }
  ProtocolLevel Level() const { return level_; }
  std::size_t MaxPacket() const { return max_; }

  // Hands over the next bytes of the stream, once Next has returned nothing for the last ones.
  // They must stay valid until Next returns nothing again, and so must the views of the packets
  // taken from them.
  void Feed(std::span<const std::uint8_t> in);

  // The next packet of the bytes fed so far, its error, or nothing when they hold no more
  // complete packet (the rest is kept for the next Feed) or after an error.
  std::optional<boost::system::result<Packet>> Next();

  // Forgets a partial packet and an error (a new connection).
  void Reset();

  // The error reported, if any.
  error_code Error() const { return failed_; }
  // Bytes held of a packet that is not complete yet.
  std::size_t Pending() const { return accDone_ ? 0 : acc_.size(); }

 private:
  std::size_t max_;
  ProtocolLevel level_;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::vector<std::uint8_t> acc_;  // the start of a packet that spans fed pieces
  std::size_t accWant_ = 0;        // whole size of the packet in acc_ once its header is read
  bool accDone_ = false;           // acc_ holds a packet already handed out
  error_code failed_;
};

}  // namespace mqtt
