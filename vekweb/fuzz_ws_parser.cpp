// Fuzz target for the browser frame parser. The first input byte picks the mode and seeds the
// points where the bytes are cut into reads:
// - raw: the rest is a byte stream as a browser might send it; fed in pieces, the parser must give
//   the same events as fed at once, and every event must keep the parser's promises;
// - built: the rest describes messages, which are sent as valid masked frames (fragmented, with
//   pings between the fragments); the parser must give back exactly those messages.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "vek/utf8.hpp"
#include "vekweb/ws_parser.hpp"

namespace {

using vekweb::WsEvent;
using vekweb::WsParser;
using Kind = WsEvent::Kind;

struct Got {
  Kind kind;
  bool binary;
  std::uint16_t code;
  std::string data;
  bool operator==(const Got&) const = default;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool terminal(Kind k) {
  return k == Kind::fail || k == Kind::close;
}

// Takes events until the parser wants more bytes or is done; checks each against its promises.
bool drain(WsParser& p, std::size_t max, std::vector<Got>& out) {
  for (;;) {
    const WsEvent ev = p.Next();
    if (ev.kind == Kind::more) return false;
    switch (ev.kind) {
      case Kind::message:
        check(ev.data.size() <= max);
        check(ev.binary || vek::ValidUtf8(ev.data));
        break;
      case Kind::ping:
      case Kind::pong:
        check(ev.data.size() <= 125);
        break;
      case Kind::close:
        check(ev.data.size() <= 123 && vek::ValidUtf8(ev.data));
        check(ev.code != 0 || ev.data.empty());
        break;
      case Kind::fail:
        check(ev.code == vekweb::closeProtocolError || ev.code == vekweb::closeBadPayload ||
              ev.code == vekweb::closeTooBig);
        break;
      default:
        check(false);
    }
    out.push_back(Got{ev.kind, ev.binary, ev.code, std::string(ev.data)});
    if (terminal(ev.kind)) {
      const WsEvent again = p.Next();  // a finished parser stays finished
      check(again.kind == ev.kind && again.code == ev.code);
      return true;
    }
  }
}

// The stream fed in pieces whose sizes (0 included) come from `seed`.
std::vector<Got> feedInPieces(std::span<const std::uint8_t> bytes, std::size_t max,
                              std::uint32_t seed) {
  WsParser p(max);
  std::vector<Got> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>((seed >> 16) % 40, bytes.size() - at);
    p.Feed(bytes.subspan(at, piece));
    at += piece;
    if (drain(p, max, out)) return out;
  }
  drain(p, max, out);
  check(p.Held() <= bytes.size() + max);
  return out;
}

std::vector<Got> feedAtOnce(std::span<const std::uint8_t> bytes, std::size_t max) {
  WsParser p(max);
  std::vector<Got> out;
  p.Feed(bytes);
  drain(p, max, out);
  return out;
}

void appendFrame(std::string& wire, bool fin, std::uint8_t op, std::string_view payload,
                 std::uint8_t keySeed) {
  wire.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  const std::size_t n = payload.size();
  if (n < 126) {
    wire.push_back(static_cast<char>(0x80 | n));
  } else {
    wire.push_back(static_cast<char>(0x80 | 126));
    wire.push_back(static_cast<char>(n >> 8));
    wire.push_back(static_cast<char>(n & 0xFF));
  }
  const std::uint8_t key[4] = {keySeed, static_cast<std::uint8_t>(keySeed * 7 + 1),
                               static_cast<std::uint8_t>(keySeed ^ 0x5A),
                               static_cast<std::uint8_t>(~keySeed)};
  wire.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) wire.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
}

// Valid frames for the messages the input describes: per message a control byte (bit 0 binary,
// bits 1-2 fragments - 1, bit 3 a ping after the first fragment, bits 4-7 the mask), a length
// byte and the payload. A close with status 1000 ends the stream.
void roundTrip(std::span<const std::uint8_t> in, std::uint32_t seed) {
  constexpr std::size_t max = 1024;
  std::string wire;
  std::vector<Got> want;
  std::size_t at = 0;
  while (at + 2 <= in.size()) {
    const std::uint8_t ctrl = in[at];
    const std::size_t len = std::min<std::size_t>(in[at + 1], in.size() - at - 2);
    const std::string msg(reinterpret_cast<const char*>(in.data() + at + 2), len);
    at += 2 + len;
    const bool binary = (ctrl & 1) || !vek::ValidUtf8(msg);
    const std::size_t pieces = 1 + ((ctrl >> 1) & 3);
    const bool ping = ctrl & 8;
    const auto key = static_cast<std::uint8_t>(ctrl & 0xF0);
    const std::size_t step = (msg.size() + pieces - 1) / pieces;
    std::size_t from = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t to = i + 1 == pieces ? msg.size() : std::min(msg.size(), from + step);
      const std::uint8_t op = i == 0 ? (binary ? 0x2 : 0x1) : 0x0;
      appendFrame(wire, i + 1 == pieces, op, std::string_view(msg).substr(from, to - from), key);
      from = to;
      if (i == 0 && ping && pieces > 1) {
        const std::string pingData = msg.substr(0, 4);
        appendFrame(wire, true, 0x9, pingData, key);
        want.push_back(Got{Kind::ping, false, 0, pingData});
      }
    }
    want.push_back(Got{Kind::message, binary, 0, msg});
  }
  appendFrame(wire, true, 0x8,
              std::string_view("\x03\xE8"
                               "bye",
                               5),
              0x33);
  want.push_back(Got{Kind::close, false, 1000, "bye"});
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                            wire.size());
  check(feedInPieces(bytes, max, seed) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (data[0] & 1) {
    roundTrip(rest, seed);
    return 0;
  }
  // Mostly the gateway's bound; sometimes a small one, to reach messages that are too big.
  const std::size_t max = data[1] & 1 ? 1 + data[1] / 2 : 1024;
  check(feedInPieces(rest, max, seed) == feedAtOnce(rest, max));
  return 0;
}
