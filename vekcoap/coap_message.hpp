// CoAP message codec (RFC 7252): parse and encode, the option set we keep, type and code names.
// Pure functions over bytes; knows nothing of the gateway or the bus.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace coap {

using boost::system::error_code;

enum class Errc {
  tooShort = 1,        // fewer than the 4 header bytes
  badVersion,          // version field is not 1
  badTokenLength,      // token length field 9 to 15
  truncatedToken,      // fewer bytes than the token length says
  truncatedOption,     // option header or value runs past the end
  reservedNibble,      // option delta or length nibble 15 outside the payload marker
  optionNumberTooBig,  // option numbers add up past 65535
  emptyPayload,        // payload marker with nothing after it
  tokenTooLong,        // encoding: token longer than 8 bytes
  valueTooLong,        // encoding: option value longer than the format can carry
};

const boost::system::error_category& category();
inline error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace coap

template <>
struct boost::system::is_error_code_enum<coap::Errc> : std::true_type {};

namespace coap {

inline constexpr std::uint8_t Confirmable = 0;
inline constexpr std::uint8_t NonConfirmable = 1;
inline constexpr std::uint8_t Acknowledgement = 2;
inline constexpr std::uint8_t Reset = 3;

inline constexpr std::uint8_t GET = 1;
inline constexpr std::uint8_t POST = 2;
inline constexpr std::uint8_t PUT = 3;
inline constexpr std::uint8_t DELETE = 4;
inline constexpr std::uint8_t Content = 69;  // 2.05

// Option numbers.
inline constexpr std::uint16_t IfMatch = 1;
inline constexpr std::uint16_t UriHost = 3;
inline constexpr std::uint16_t ETag = 4;
inline constexpr std::uint16_t IfNoneMatch = 5;
inline constexpr std::uint16_t Observe = 6;
inline constexpr std::uint16_t UriPort = 7;
inline constexpr std::uint16_t LocationPath = 8;
inline constexpr std::uint16_t UriPath = 11;
inline constexpr std::uint16_t ContentFormat = 12;
inline constexpr std::uint16_t MaxAge = 14;
inline constexpr std::uint16_t UriQuery = 15;
inline constexpr std::uint16_t Accept = 17;
inline constexpr std::uint16_t LocationQuery = 20;
inline constexpr std::uint16_t ProxyUri = 35;
inline constexpr std::uint16_t ProxyScheme = 39;
inline constexpr std::uint16_t Size1 = 60;

inline constexpr std::size_t maxTokenLength = 8;
// Longest option value the extended length encoding can carry (14: 2 bytes + 269).
inline constexpr std::size_t maxOptionValueLength = 65535 + 269;

struct Option {
  std::uint16_t number = 0;
  std::string value;  // raw bytes

  friend bool operator==(const Option&, const Option&) = default;
};

struct Message {
  std::uint8_t type = 0;  // 0..3
  std::uint8_t code = 0;  // class * 32 + detail
  std::uint16_t messageID = 0;
  std::string token;            // 0..8 bytes
  std::vector<Option> options;  // ascending by number; repeated options in their order
  std::string payload;

  // All values of an option, in order.
  std::vector<std::string> Values(std::uint16_t number) const;
  // Replaces all values of an option; an empty list removes the option.
  void SetValues(std::uint16_t number, std::vector<std::string> values);
  // The first value of an option read as an unsigned big-endian number; absent without one.
  std::optional<std::uint32_t> Uint(std::uint16_t number) const;
  void SetUint(std::uint16_t number, std::uint32_t value);

  friend bool operator==(const Message&, const Message&) = default;
};

// Whether an option is one we keep, and its value length within the RFC 7252 bounds (Observe:
// 0 to 3 bytes). Everything else is dropped by Parse.
bool Kept(std::uint16_t number, std::size_t length);

// The fixed part of a message, for those who need no more than that.
struct Header {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t messageID = 0;
};
// Checks a message as Parse does (same errors), without building it.
boost::system::result<Header> Check(std::span<const std::uint8_t> bytes);

// Parses one message. Options outside the kept set, or with a length out of bounds, are dropped.
boost::system::result<Message> Parse(std::span<const std::uint8_t> bytes);
inline boost::system::result<Message> Parse(std::string_view bytes) {
  return Parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Options in ascending number (stable for repeated ones), delta and extended length encoding,
// payload marker only before a non-empty payload. Fails only for a token over 8 bytes or a value
// longer than maxOptionValueLength.
boost::system::result<std::size_t> EncodedSize(const Message& m);
// Writes exactly EncodedSize(m) bytes to out; m must have passed EncodedSize.
void EncodeInto(const Message& m, std::uint8_t* out);
boost::system::result<std::vector<std::uint8_t>> Encode(const Message& m);

// "Confirmable", "GET", "Content"... or "Unknown (0x%x)".
std::string TypeName(std::uint8_t type);
std::string CodeName(std::uint8_t code);

}  // namespace coap
