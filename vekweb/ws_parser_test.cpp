// Tests of the parser of frames from browsers, at every split of the input.
#include "vekweb/ws_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vekweb {
namespace {

using Kind = WsEvent::Kind;

// A frame as a browser sends it: masked with a fixed key.
std::string clientFrame(std::uint8_t first, std::string_view payload, bool masked = true,
                        int lengthBytes = -1) {
  // `first` is the whole first byte, FIN and reserved bits included, so tests can build frames no
  // browser would send. `lengthBytes` of 2 or 8 forces a longer length form than needed; -1 picks
  // the shortest.
  std::string f(1, static_cast<char>(first));
  const std::uint8_t mask = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (lengthBytes == 2 || (lengthBytes < 0 && n >= 126 && n <= 0xFFFF)) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else if (lengthBytes == 8 || (lengthBytes < 0 && n > 0xFFFF)) {
    f += static_cast<char>(mask | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  } else {
    f += static_cast<char>(mask | n);
  }
  // Four different bytes, so a parser that skipped the unmasking or used the wrong key byte would
  // give wrong text.
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i)
    f += static_cast<char>(payload[i] ^ (masked ? key[i & 3] : 0));
  return f;
}

// A copy of an event that owns its text, because WsEvent::data is valid only until the next call
// on the parser.
struct Got {
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
  bool binary = false;
  friend bool operator==(const Got&, const Got&) = default;
};

// Lets the test library print readable values when a comparison fails; the kind appears as its
// number.
std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << "{" << static_cast<int>(g.kind) << " '" << g.data << "' " << g.code
           << (g.binary ? " bin" : "") << "}";
}

// Feeds the bytes in pieces of `step` and collects every event up to the parser's end.
std::vector<Got> parse(const std::string& bytes, std::size_t step = 1 << 20,
                       std::size_t max = 1024) {
  WsParser p(max);
  std::vector<Got> out;
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    // substr shortens the last piece when fewer than `step` bytes are left.
    const auto piece = std::string_view(bytes).substr(off, step);
    p.Feed({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    // One piece can hold several frames, so events are taken until the parser asks for more bytes.
    for (WsEvent ev = p.Next(); ev.kind != Kind::more; ev = p.Next()) {
      out.push_back({ev.kind, std::string(ev.data), ev.code, ev.binary});
      // Needed to end the loop: after close or fail, Next returns the same event forever.
      if (ev.kind == Kind::close || ev.kind == Kind::fail) return out;
    }
  }
  return out;
}

TEST(WsParser, MessagesAndControlFrames) {
  // Past 125 bytes, so the frame needs the 16-bit length form.
  const std::string big(300, 'b');
  // The ping sent between two fragments must come out before the message it interrupts, and the
  // frame after a close must give no event. The statuses are high byte first: 0x03E8 is 1000,
  // 0x0FA0 is 4000. The literal before "bye" is split because the hex escape would otherwise take
  // in the "b".
  struct Case {
    std::string name, bytes;
    std::vector<Got> want;
  } cases[] = {
      {"text", clientFrame(0x81, "hi"), {{Kind::message, "hi"}}},
      {"binary, not UTF-8",
       clientFrame(0x82, std::string_view("\xff\x00", 2)),
       {{Kind::message, std::string("\xff\x00", 2), 0, true}}},
      {"empty text", clientFrame(0x81, ""), {{Kind::message, ""}}},
      {"16-bit length", clientFrame(0x81, big), {{Kind::message, big}}},
      {"fragments with a ping between",
       clientFrame(0x01, "he") + clientFrame(0x89, "p") + clientFrame(0x80, "llo"),
       {{Kind::ping, "p"}, {Kind::message, "hello"}}},
      {"binary fragments",
       clientFrame(0x02, "a") + clientFrame(0x00, "b") + clientFrame(0x80, "c"),
       {{Kind::message, "abc", 0, true}}},
      {"pong", clientFrame(0x8A, "x"), {{Kind::pong, "x"}}},
      {"close with status and reason",
       clientFrame(0x88,
                   "\x03\xe8"
                   "bye") +
           clientFrame(0x81, "late"),
       {{Kind::close, "bye", 1000}}},
      {"close without status", clientFrame(0x88, ""), {{Kind::close, "", 0}}},
      {"application close status", clientFrame(0x88, "\x0f\xa0"), {{Kind::close, "", 4000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.bytes), c.want) << c.name;
    // One byte at a time, the parser stops at each point inside header, key and payload, and must
    // resume with the same result.
    EXPECT_EQ(parse(c.bytes, 1), c.want) << c.name << ", byte by byte";
  }
}

TEST(WsParser, ProtocolBreaches) {
  // The first byte selects several of the breaches: 0xC1 has a reserved bit set, 0x83 an opcode
  // not in use, and 0x09 is a ping without FIN. The status 0x03ED is 1005. In the case of cut
  // UTF-8, C3 and A9 join to one valid character, and the lone C3 in the frame after it causes the
  // failure.
  struct Case {
    std::string name, bytes;
    std::uint16_t code;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "hi", false), 1002},
      {"reserved bit", clientFrame(0xC1, "hi"), 1002},
      {"unknown opcode", clientFrame(0x83, ""), 1002},
      {"fragmented control frame", clientFrame(0x09, ""), 1002},
      {"control frame over 125 bytes", clientFrame(0x89, std::string(126, 'p')), 1002},
      {"continuation without a message", clientFrame(0x80, "x"), 1002},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       1002},
      {"16-bit length below 126", clientFrame(0x81, "short", true, 2), 1002},
      {"64-bit length below 65536", clientFrame(0x81, "short", true, 8), 1002},
      {"invalid UTF-8 in text", clientFrame(0x81, "\xc3\x28"), 1007},
      {"UTF-8 cut between fragments stays valid",
       clientFrame(0x01, "\xc3") + clientFrame(0x80, "\xa9") + clientFrame(0x81, "\xc3"), 1007},
      {"close of one byte", clientFrame(0x88, "\x03"), 1002},
      {"close with a reserved status", clientFrame(0x88, "\x03\xed"), 1002},
      {"close with a reason not UTF-8", clientFrame(0x88, "\x03\xe8\xff"), 1007},
  };
  for (const auto& c : cases) {
    auto got = parse(c.bytes);
    ASSERT_FALSE(got.empty()) << c.name;
    // Looks at the last event only, since a case may deliver a complete message before the frame
    // that breaks the rules.
    EXPECT_EQ(got.back().kind, Kind::fail) << c.name;
    EXPECT_EQ(got.back().code, c.code) << c.name;
  }
  // The cut UTF-8 case delivered its first, complete message before failing.
  EXPECT_EQ(parse(clientFrame(0x01, "\xc3") + clientFrame(0x80, "\xa9"))[0].data, "\xc3\xa9");
}

TEST(WsParser, MessageSizeBound) {
  // Exactly the default bound of parse, which must still pass; one byte more must not.
  const std::string atBound(1024, 'a');
  EXPECT_EQ(parse(clientFrame(0x82, atBound)),
            (std::vector<Got>{{Kind::message, atBound, 0, true}}));
  // The fragments are each below the bound, but 1000 + 25 = 1025 is over it, so the sum has to be
  // checked. The last case is a bare head of 2 + 8 + 4 = 14 bytes with no payload behind it.
  struct Case {
    std::string name, bytes;
  } over[] = {
      {"one frame", clientFrame(0x82, std::string(1025, 'a'))},
      {"fragments",
       clientFrame(0x02, std::string(1000, 'a')) + clientFrame(0x80, std::string(25, 'a'))},
      // Refused on its header alone: nothing of it is kept waiting.
      {"a claimed length of 2^40",
       std::string("\x82\xff\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14)},
  };
  for (const auto& c : over) {
    // Steps of 7 cut the 14-byte head in two, so the parser first has to ask for more and then
    // refuse.
    auto got = parse(c.bytes, 7);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), (Got{Kind::fail, "", 1009})) << c.name;
  }
}

TEST(WsParser, KeepsNothingBetweenMessages) {
  WsParser p(1024);
  // A complete message followed by the first fragment of another, both in one Feed.
  const std::string two = clientFrame(0x81, std::string(200, 'x')) + clientFrame(0x01, "ab");
  p.Feed({reinterpret_cast<const std::uint8_t*>(two.data()), two.size()});
  EXPECT_EQ(p.Next().kind, Kind::message);
  // This call takes the fragment into the joined message, finds the input used up and frees it, so
  // only the 2 bytes of "ab" remain held.
  EXPECT_EQ(p.Next().kind, Kind::more);
  EXPECT_EQ(p.Held(), 2u) << "the unfinished message's fragment";
  const std::string end = clientFrame(0x80, "c");
  p.Feed({reinterpret_cast<const std::uint8_t*>(end.data()), end.size()});
  EXPECT_EQ(p.Next().data, "abc");
  // The joined "abc" is still held while its event is in use; this call is what releases it, so
  // the count below is 0 only after it.
  EXPECT_EQ(p.Next().kind, Kind::more);
  EXPECT_EQ(p.Held(), 0u);
}

}  // namespace
}  // namespace vekweb
