// CoAP message codec (RFC 7252).
#include "vekcoap/coap_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace coap {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "coap"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::tooShort:
        return "message shorter than its 4-byte header";
      case Errc::badVersion:
        return "CoAP version is not 1";
      case Errc::badTokenLength:
        return "token length above 8";
      case Errc::truncatedToken:
        return "token runs past the end of the message";
      case Errc::truncatedOption:
        return "option runs past the end of the message";
      case Errc::reservedNibble:
        return "option delta or length 15 outside the payload marker";
      case Errc::optionNumberTooBig:
        return "option number above 65535";
      case Errc::emptyPayload:
        return "payload marker without payload";
      case Errc::tokenTooLong:
        return "token longer than 8 bytes";
      case Errc::valueTooLong:
        return "option value too long to encode";
    }
    return "unknown CoAP error";
  }
};

// Option number with its shortest and longest kept value, in bytes, both ends included.
struct Bounds {
  std::uint16_t number;
  std::uint16_t min;
  std::uint16_t max;
};

// The RFC 7252 option table plus Observe, ascending by number.
constexpr std::array<Bounds, 16> keptOptions{{
    {IfMatch, 0, 8},
    {UriHost, 1, 255},
    {ETag, 1, 8},
    {IfNoneMatch, 0, 0},
    {Observe, 0, 3},
    {UriPort, 0, 2},
    {LocationPath, 0, 255},
    {UriPath, 0, 255},
    {ContentFormat, 0, 2},
    {MaxAge, 0, 4},
    {UriQuery, 0, 255},
    {Accept, 0, 2},
    {LocationQuery, 0, 255},
    {ProxyUri, 1, 1034},
    {ProxyScheme, 1, 255},
    {Size1, 0, 4},
}};

// Reads the extended part of a delta or length nibble; false when it runs past the end.
bool extended(unsigned nibble, const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& v) {
  // Values 0 to 12 are the nibble itself and read no further byte. Nibble 15 must be ruled out by
  // the caller, since the last branch would read it as 14.
  if (nibble < 13) {
    v = nibble;
  } else if (nibble == 13) {
    if (end - p < 1) return false;
    // One byte covers 13 to 268: a byte of 0 means 13, 255 means 268.
    v = 13u + p[0];
    p += 1;
  } else {  // 14
    if (end - p < 2) return false;
    // Two bytes, high byte first, cover 269 to 65804: 0x00 0x1F gives 269 + 31 = 300.
    v = 269u + (std::uint32_t(p[0]) << 8 | p[1]);
    p += 2;
  }
  return true;
}

// Nibble and extension bytes of an option delta or length.
struct Ext {
  unsigned nibble;
  unsigned bytes;
};

// Chooses the shortest form, with the same limits that extended reads back: 12 needs no extra
// byte, 13 to 268 one, 269 and up two. Values above 65804 do not fit, which EncodedSize checks for
// option values; deltas stay within 65535.
Ext ext(std::size_t v) {
  if (v < 13) return {unsigned(v), 0};
  if (v < 269) return {13, 1};
  return {14, 2};
}

// Writes the bytes that ext counted and returns the position after them. Both must switch form at
// the same limits, or EncodeInto would write a different number of bytes than EncodedSize
// promised.
std::uint8_t* putExt(std::uint8_t* out, std::size_t v) {
  if (v < 13) return out;
  if (v < 269) {
    *out++ = std::uint8_t(v - 13);
    return out;
  }
  v -= 269;
  *out++ = std::uint8_t(v >> 8);
  *out++ = std::uint8_t(v);
  return out;
}

// The options in encoding order: as they stand when already ascending (the usual case), else
// sorted stably.
template <class F>
void inOrder(const std::vector<Option>& opts, F&& f) {
  bool sorted = std::is_sorted(opts.begin(), opts.end(), [](const Option& a, const Option& b) {
    return a.number < b.number;
  });
  if (sorted) {
    for (const auto& o : opts) f(o);
    return;
  }
  // Sorts indices rather than options, so the const message stays untouched and no value is
  // copied. Stability matters because repeated options, such as Uri-Path segments, carry meaning
  // in their order.
  std::vector<std::size_t> idx(opts.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return opts[a].number < opts[b].number; });
  for (auto i : idx) f(opts[i]);
}

}  // namespace

// One shared instance, because Boost compares categories by address unless they carry an id.
const boost::system::error_category& category() {
  static const Category c;
  return c;
}

// The binary search relies on keptOptions being ascending by number; a new entry must go in its
// sorted place.
bool Kept(std::uint16_t number, std::size_t length) {
  auto it = std::lower_bound(keptOptions.begin(), keptOptions.end(), number,
                             [](const Bounds& b, std::uint16_t n) { return b.number < n; });
  return it != keptOptions.end() && it->number == number && length >= it->min && length <= it->max;
}

namespace {

// Walks a message: the header and token to onHead, each option to onOption (number, value), the
// payload to onPayload. Returns the first format error.
template <class Head, class Opt, class Pay>
error_code walk(std::span<const std::uint8_t> bytes, Head&& onHead, Opt&& onOption,
                Pay&& onPayload) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  // This must come before the first bytes are read, and it also keeps the subtraction in the token
  // check from going below zero.
  if (bytes.size() < 4) return Errc::tooShort;
  if ((p[0] >> 6) != 1) return Errc::badVersion;
  const unsigned tkl = p[0] & 0x0F;
  if (tkl > maxTokenLength) return Errc::badTokenLength;
  if (std::size_t(end - p - 4) < tkl) return Errc::truncatedToken;
  // The callbacks run while later bytes are still unchecked, so on an error they may already have
  // received part of the message; Check and Parse then return only the error.
  onHead(Header{std::uint8_t((p[0] >> 4) & 0x3), p[1], std::uint16_t(p[2] << 8 | p[3])},
         std::span(p + 4, tkl));
  p += 4 + tkl;
  std::uint32_t number = 0;
  while (p < end) {
    const std::uint8_t head = *p++;
    // The marker is tested before the nibbles are split, since 0xFF would otherwise be refused as
    // a reserved nibble.
    if (head == 0xFF) {
      if (p == end) return Errc::emptyPayload;
      onPayload(std::span(p, std::size_t(end - p)));
      break;
    }
    const unsigned dn = head >> 4, ln = head & 0x0F;
    if (dn == 15 || ln == 15) return Errc::reservedNibble;
    std::uint32_t delta = 0, len = 0;
    // The delta's extension bytes precede those of the length, so the two calls must run in this
    // order; || guarantees it.
    if (!extended(dn, p, end, delta) || !extended(ln, p, end, len)) return Errc::truncatedOption;
    number += delta;
    // Checked after every step, so number is at most 65535 before the next delta of at most 65804
    // and the 32-bit sum cannot wrap.
    if (number > 0xFFFF) return Errc::optionNumberTooBig;
    if (std::size_t(end - p) < len) return Errc::truncatedOption;
    // Example: 0xB4 and "temp" is delta 11, length 4, so Uri-Path "temp"; a following 0x01 and "x"
    // has delta 0 and is a second Uri-Path.
    onOption(std::uint16_t(number), std::span(p, len));
    p += len;
  }
  return {};
}

// Copies by length, so zero bytes survive and the message does not refer to the input buffer.
std::string text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

boost::system::result<Header> Check(std::span<const std::uint8_t> bytes) {
  Header h;
  auto ec = walk(
      bytes, [&](Header hh, std::span<const std::uint8_t>) { h = hh; },
      [](std::uint16_t, std::span<const std::uint8_t>) {}, [](std::span<const std::uint8_t>) {});
  if (ec) return ec;
  return h;
}

boost::system::result<Message> Parse(std::span<const std::uint8_t> bytes) {
  Message m;
  auto ec = walk(
      bytes,
      [&](Header h, std::span<const std::uint8_t> token) {
        m.type = h.type;
        m.code = h.code;
        m.messageID = h.messageID;
        m.token = text(token);
      },
      [&](std::uint16_t number, std::span<const std::uint8_t> value) {
        // An option dropped here has still advanced walk's running number, so the options after it
        // keep their right numbers. As deltas are never negative, the list comes out ascending.
        if (Kept(number, value.size())) m.options.push_back({number, text(value)});
      },
      [&](std::span<const std::uint8_t> payload) { m.payload = text(payload); });
  if (ec) return ec;
  return m;
}

boost::system::result<std::size_t> EncodedSize(const Message& m) {
  if (m.token.size() > maxTokenLength) return Errc::tokenTooLong;
  std::size_t n = 4 + m.token.size();
  std::uint16_t prev = 0;
  bool tooLong = false;
  // Walks in the same order as EncodeInto, because each delta, and so its size, depends on the
  // option before it. Ascending order also keeps the subtraction from going negative.
  inOrder(m.options, [&](const Option& o) {
    if (o.value.size() > maxOptionValueLength) tooLong = true;
    // One byte for the two nibbles, then extensions and value: a first option Uri-Path "temp"
    // takes 1 + 0 + 0 + 4 = 5 bytes.
    n += 1 + ext(std::size_t(o.number - prev)).bytes + ext(o.value.size()).bytes + o.value.size();
    prev = o.number;
  });
  if (tooLong) return Errc::valueTooLong;
  if (!m.payload.empty()) n += 1 + m.payload.size();
  return n;
}

// Checks nothing itself: a token over 15 bytes would spill into the type bits, and out must have
// room for the full EncodedSize.
void EncodeInto(const Message& m, std::uint8_t* out) {
  *out++ = std::uint8_t(1 << 6 | (m.type & 0x3) << 4 | m.token.size());
  *out++ = m.code;
  *out++ = std::uint8_t(m.messageID >> 8);
  *out++ = std::uint8_t(m.messageID);
  std::memcpy(out, m.token.data(), m.token.size());
  out += m.token.size();
  std::uint16_t prev = 0;
  inOrder(m.options, [&](const Option& o) {
    const std::size_t delta = std::size_t(o.number - prev);
    *out++ = std::uint8_t(ext(delta).nibble << 4 | ext(o.value.size()).nibble);
    out = putExt(out, delta);
    out = putExt(out, o.value.size());
    std::memcpy(out, o.value.data(), o.value.size());
    out += o.value.size();
    prev = o.number;
  });
  if (!m.payload.empty()) {
    *out++ = 0xFF;
    std::memcpy(out, m.payload.data(), m.payload.size());
  }
}

boost::system::result<std::vector<std::uint8_t>> Encode(const Message& m) {
  auto n = EncodedSize(m);
  if (!n) return n.error();
  std::vector<std::uint8_t> out(*n);
  EncodeInto(m, out.data());
  return out;
}

std::vector<std::string> Message::Values(std::uint16_t number) const {
  std::vector<std::string> v;
  for (const auto& o : options)
    if (o.number == number) v.push_back(o.value);
  return v;
}

void Message::SetValues(std::uint16_t number, std::vector<std::string> values) {
  std::erase_if(options, [number](const Option& o) { return o.number == number; });
  // Inserting before the first higher number keeps an ascending list ascending: with options 3 and
  // 15, new values for 11 land between them in the given order.
  auto at = std::find_if(options.begin(), options.end(),
                         [number](const Option& o) { return o.number > number; });
  std::vector<Option> add;
  add.reserve(values.size());
  for (auto& v : values) add.push_back({number, std::move(v)});
  options.insert(at, std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
}

// An empty value reads as 0, which differs from an absent option. Of a value longer than four
// bytes only the last four count, as earlier ones are shifted out.
std::optional<std::uint32_t> Message::Uint(std::uint16_t number) const {
  for (const auto& o : options) {
    if (o.number != number) continue;
    std::uint32_t v = 0;
    for (unsigned char c : o.value) v = v << 8 | c;
    return v;
  }
  return std::nullopt;
}

void Message::SetUint(std::uint16_t number, std::uint32_t value) {
  std::string bytes;
  // Skips leading zero bytes but keeps zeros after the first written byte: 300 becomes 0x01 0x2C,
  // 65536 becomes 0x01 0x00 0x00, and 0 becomes an empty value, which Uint reads back as 0.
  for (int shift = 24; shift >= 0; shift -= 8)
    if (value >> shift || !bytes.empty()) bytes.push_back(char(value >> shift));
  SetValues(number, {std::move(bytes)});
}

std::string TypeName(std::uint8_t type) {
  switch (type) {
    case Confirmable:
      return "Confirmable";
    case NonConfirmable:
      return "NonConfirmable";
    case Acknowledgement:
      return "Acknowledgement";
    case Reset:
      return "Reset";
  }
  return fmt::format("Unknown (0x{:x})", type);
}

// The cases are class * 32 + detail: 69 is 2 * 32 + 5, or 2.05, and 132 is 4 * 32 + 4, or 4.04.
// Code 0 and other unlisted codes fall through to the hex form.
std::string CodeName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "GET";
    case 2:
      return "POST";
    case 3:
      return "PUT";
    case 4:
      return "DELETE";
    case 65:
      return "Created";
    case 66:
      return "Deleted";
    case 67:
      return "Valid";
    case 68:
      return "Changed";
    case 69:
      return "Content";
    case 128:
      return "BadRequest";
    case 129:
      return "Unauthorized";
    case 130:
      return "BadOption";
    case 131:
      return "Forbidden";
    case 132:
      return "NotFound";
    case 133:
      return "MethodNotAllowed";
    case 134:
      return "NotAcceptable";
    case 140:
      return "PreconditionFailed";
    case 141:
      return "RequestEntityTooLarge";
    case 143:
      return "UnsupportedMediaType";
    case 160:
      return "InternalServerError";
    case 161:
      return "NotImplemented";
    case 162:
      return "BadGateway";
    case 163:
      return "ServiceUnavailable";
    case 164:
      return "GatewayTimeout";
    case 165:
      return "ProxyingNotSupported";
  }
  return fmt::format("Unknown (0x{:x})", code);
}

}  // namespace coap
