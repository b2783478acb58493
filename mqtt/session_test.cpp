// The session as the broker sees it: bytes out for events and broker bytes in, with no I/O. The
// broker's packets are written out as bytes here, so a fault shared with the encoder shows.
#include "mqtt/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// Test times are offsets from this fixed point, so the keep-alive checks need no sleeping and no
// real clock.
const Clock::time_point t0{};

// "20 02 00 00" -> bytes; text in quotes stays as it is: "30 07 00 03 'a/b' 'hi'".
std::string H(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
    } else if (s[i] == '\'') {
      // Quotes must come in pairs, since the scan resumes one past the closing quote. What lies
      // between them is copied as is, spaces included.
      auto end = s.find('\'', i + 1);
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      // Exactly two hex digits are taken per byte, so "1E" gives 30 and a single digit has to be
      // written with its leading zero. std::stoi throws on text that is not hex, which fails the
      // test at once.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

std::string Hex(std::string_view b) {
  std::string out;
  // The loop variable is unsigned char because a plain char may be signed, and a byte such as C0
  // would then be formatted as a negative number.
  for (unsigned char c : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// Everything the session queued, as it would go on the wire.
std::string Out(Session& s, Clock::time_point now = t0, std::size_t* qos0 = nullptr) {
  Output o;
  std::string wire;
  // With inlineUpTo at 0 a payload that is not empty stays outside the head, so most tests also
  // exercise pieces that carry a shared payload. The loop runs until TakeOutput returns false,
  // because one call may stop at a limit with publications left over.
  while (s.TakeOutput(o, OutputLimits{1000, 0, 1 << 18}, now)) {
    for (const Piece& p : o.pieces) {
      // A piece holds an offset and not a pointer, as the head can be reallocated while later
      // pieces are added. The payload must follow its own header directly, before the next piece.
      wire.append(reinterpret_cast<const char*>(o.head.data()) + p.offset, p.size);
      wire.append(p.payload.view());
    }
    // This moves the session's last-sent time to now, on which the keep-alive test depends.
    s.Written(o, now);
    if (qos0) *qos0 += o.publications;
  }
  return wire;
}

// Next() is drained until it yields nothing, so a packet left incomplete at the end of the bytes
// stays in the decoder and is finished by the next call. After a fault or refusal the drain ends
// at that event.
std::vector<Event> Feed(Session& s, std::string_view bytes, Clock::time_point now = t0) {
  s.Feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), now);
  std::vector<Event> ev;
  while (auto e = s.Next()) ev.push_back(std::move(*e));
  return ev;
}

std::string Describe(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because each reads members that the other
        // alternatives lack. The last one takes Failed and leaves its text out, so the tests do
        // not depend on the wording of a failure.
        if constexpr (std::is_same_v<T, Accepted>)
          return fmt::format("accepted{}", v.sessionPresent ? " present" : "");
        else if constexpr (std::is_same_v<T, Refused>)
          return fmt::format("refused {}", v.code);
        else if constexpr (std::is_same_v<T, Message>)
          return fmt::format("message {} {}", v.topic, v.payload.view());
        else if constexpr (std::is_same_v<T, Subscribed>)
          return fmt::format("subscribed {}", v.granted);
        else if constexpr (std::is_same_v<T, Completed>)
          return fmt::format("completed {}", v.count);
        else
          return "failed";
      },
      e);
}

// An empty result means that the bytes produced no event, which many tests check explicitly;
// several events are joined as in "accepted, failed".
std::string Events(Session& s, std::string_view bytes, Clock::time_point now = t0) {
  std::string out;
  for (const Event& e : Feed(s, bytes, now)) out += (out.empty() ? "" : ", ") + Describe(e);
  return out;
}

// cleanSession keeps its default of true, so a test that needs the broker's session kept has to
// turn it off itself.
SessionOptions Opts(std::uint8_t qos, std::size_t window = 1) {
  SessionOptions o;
  o.clientId = "c";
  o.qos = qos;
  o.window = window;
  return o;
}

// A session whose connection is up (CONNECT taken, CONNACK fed).
Session Up(SessionOptions o, bool present = false) {
  Session s(std::move(o));
  s.Open(ProtocolLevel::v311, t0);
  // The CONNECT is drained here so that the first Out() of a test shows only what came after it.
  // With an availability topic set, the "online" publication is queued by the CONNACK below; it is
  // left for the test to take and already holds packet id 1.
  Out(s);
  // Passing present only works with cleanSession off, as the session otherwise reports a plain
  // "accepted".
  EXPECT_EQ(Events(s, present ? H("20 02 01 00") : H("20 02 00 00")),
            present ? "accepted present" : "accepted");
  return s;
}

void Pub(Session& s, std::string topic, std::string_view payload) {
  // Publish does not check the window itself, so the helper does what is asked of a caller. An
  // error_code converts to true on an error, hence the ASSERT_FALSE below.
  ASSERT_TRUE(s.HasRoom());
  ASSERT_FALSE(s.Publish(std::move(topic), vek::Bytes::Copy(payload)));
}

TEST(SessionConnect, ConnectRequestAtEachLevel) {
  struct Case {
    ProtocolLevel level;
    SessionOptions o;
    std::string want;
  };
  SessionOptions plain = Opts(1);
  SessionOptions auth = Opts(1);
  auth.user = "u";
  auth.password = "p";
  auth.cleanSession = false;
  SessionOptions noUser = Opts(1);
  noUser.password = "p";  // a password without a user name is not sent
  SessionOptions will = Opts(2);
  will.availability = "av";
  // The byte after the level holds the connect flags. 02 is a clean session alone; C0 is user name
  // and password with the clean session off; 36 is clean session (02), will (04), will at qos 2
  // (10) and will retained (20), added in hex. 00 1E is the keep-alive of 30 s. The will adds 2+2
  // bytes of topic and 2+7 of message, which takes the remaining length from 0D (13) to 1A (26).
  const Case cases[] = {
      {ProtocolLevel::v311, plain, "10 0D 00 04 'MQTT' 04 02 00 1E 00 01 'c'"},
      {ProtocolLevel::v31, plain, "10 0F 00 06 'MQIsdp' 03 02 00 1E 00 01 'c'"},
      {ProtocolLevel::v311, auth, "10 13 00 04 'MQTT' 04 C0 00 1E 00 01 'c' 00 01 'u' 00 01 'p'"},
      {ProtocolLevel::v311, noUser, "10 0D 00 04 'MQTT' 04 02 00 1E 00 01 'c'"},
      {ProtocolLevel::v311, will,
       "10 1A 00 04 'MQTT' 04 36 00 1E 00 01 'c' 00 02 'av' 00 07 'offline'"},
  };
  for (const Case& c : cases) {
    Session s(c.o);
    s.Open(c.level, t0);
    EXPECT_EQ(Hex(Out(s)), Hex(H(c.want))) << static_cast<int>(c.level);
  }
}

TEST(SessionConnect, Connack) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string events;
  };
  // In the last case the PUBLISH reaches the decoder together with the CONNACK, but the refusal
  // marks the session as failed and Next() takes no further packet.
  const Case cases[] = {
      {"accepted", "20 02 00 00", "accepted"},
      {"refused", "20 02 00 05", "refused 5"},
      {"publish before the CONNACK", "30 05 00 01 'a' 'hi'", "failed"},
      {"second CONNACK", "20 02 00 00 20 02 00 00", "accepted, failed"},
      {"nothing after a refusal", "20 02 00 04 30 05 00 01 'a' 'hi'", "refused 4"},
  };
  for (const Case& c : cases) {
    Session s(Opts(1));
    s.Open(ProtocolLevel::v311, t0);
    Out(s);
    EXPECT_EQ(Events(s, H(c.bytes)), c.events) << c.name;
  }
}

TEST(SessionConnect, SessionPresentOnlyCountsWithoutCleanSession) {
  // Both sessions get the same CONNACK with the session-present bit set. Only the client's own
  // cleanSession option differs, and it decides whether the bit is believed.
  Session clean(Opts(1));
  clean.Open(ProtocolLevel::v311, t0);
  EXPECT_EQ(Events(clean, H("20 02 01 00")), "accepted");
  SessionOptions o = Opts(1);
  o.cleanSession = false;
  Session kept(o);
  kept.Open(ProtocolLevel::v311, t0);
  EXPECT_EQ(Events(kept, H("20 02 01 00")), "accepted present");
}

TEST(SessionConnect, AvailabilityOnlineAfterEveryConnack) {
  SessionOptions o = Opts(1);
  o.availability = "av";
  Session s = Up(o);
  // 33 is a PUBLISH at qos 1 (02) with retain (01). It goes through the ordinary window, so it
  // takes id 1 and completes with a PUBACK like any other publication.
  EXPECT_EQ(Hex(Out(s)), Hex(H("33 0C 00 02 'av' 00 01 'online'")));
  EXPECT_EQ(Events(s, H("40 02 00 01")), "completed 1");
}

TEST(SessionQos1, WindowSpansFromTheOldestUnacknowledged) {
  Session s = Up(Opts(1, 2));
  Pub(s, "a", "1");
  Pub(s, "b", "2");
  EXPECT_FALSE(s.HasRoom());
  EXPECT_EQ(Hex(Out(s)), Hex(H("32 06 00 01 'a' 00 01 '1' 32 06 00 01 'b' 00 02 '2'")));
  // The second publication is marked as acknowledged but stays in the queue, since entries are
  // removed from the front only. The PUBACK for id 1 then releases both at once, and Pending()
  // falls from 2 to 0.
  EXPECT_EQ(Events(s, H("40 02 00 02")), "completed 1");
  EXPECT_FALSE(s.HasRoom()) << "an acknowledgement behind the oldest does not open the window";
  EXPECT_EQ(Events(s, H("40 02 00 01")), "completed 1");
  EXPECT_TRUE(s.HasRoom());
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(Events(s, H("40 02 00 01")), "") << "a repeated acknowledgement is ignored";
}

TEST(SessionQos1, IncomingIsAcknowledged) {
  Session s = Up(Opts(1));
  // The PUBACK is queued while the packet is handled, before the message is returned. At qos 0
  // (first byte 30) there is no id and nothing to answer.
  EXPECT_EQ(Events(s, H("32 09 00 03 'a/b' 00 09 'hi'")), "message a/b hi");
  EXPECT_EQ(Hex(Out(s)), Hex(H("40 02 00 09")));
  EXPECT_EQ(Events(s, H("30 07 00 03 'a/b' 'hi'")), "message a/b hi");
  EXPECT_EQ(Out(s), "");
}

TEST(SessionQos1, WrongAcknowledgementKindFails) {
  Session s = Up(Opts(1));
  Pub(s, "a", "1");
  Out(s);
  // 50 is a PUBREC, which belongs to qos 2. The id must match an open publication for this to
  // fail; with an unknown id the packet would be ignored as stray.
  EXPECT_EQ(Events(s, H("50 02 00 01")), "failed");
}

TEST(SessionStream, BytesAfterAFaultAreNotRead) {
  Session s = Up(Opts(1));
  // A fault with a good packet behind it in the same read, then more bytes.
  EXPECT_EQ(Events(s, H("20 02 00 00 30 07 00 03 'a/b' 'hi'")), "failed");
  EXPECT_EQ(Events(s, H("30 07 00 03 'a/b' 'hi'")), "");
}

TEST(SessionQos2, OutgoingFlow) {
  Session s = Up(Opts(2));
  Pub(s, "a", "1");
  EXPECT_EQ(Hex(Out(s)), Hex(H("34 06 00 01 'a' 00 01 '1'")));
  // A PUBREC gives no event and does not free the window: the publication stays queued with its
  // payload until the PUBCOMP, in case a new session needs it whole again.
  EXPECT_EQ(Events(s, H("50 02 00 01")), "");
  EXPECT_EQ(Hex(Out(s)), Hex(H("62 02 00 01")));
  EXPECT_FALSE(s.HasRoom());
  EXPECT_EQ(Events(s, H("70 02 00 01")), "completed 1");
  EXPECT_TRUE(s.HasRoom());
}

TEST(SessionQos2, IncomingDeliveredOnceUntilReleased) {
  Session s = Up(Opts(2));
  struct Step {
    std::string in, events, out;
  };
  // Repeats are recognised by the held packet id and not by the DUP bit (08, which turns 34 into
  // 3C). The PUBREC is sent again for a repeat, because the broker may have missed the first one.
  // A PUBREL frees the id, so the same 7 then carries a new message.
  const Step steps[] = {
      {"34 07 00 01 'a' 00 07 'hi'", "message a hi", "50 02 00 07"},
      {"3C 07 00 01 'a' 00 07 'hi'", "", "50 02 00 07"},  // sent again: not delivered again
      {"34 07 00 01 'a' 00 08 'ho'", "message a ho", "50 02 00 08"},
      {"62 02 00 07", "", "70 02 00 07"},
      {"34 07 00 01 'a' 00 07 'hu'", "message a hu", "50 02 00 07"},  // id free again
      {"62 02 00 05", "", "70 02 00 05"},                             // unknown: still completed
  };
  for (const Step& st : steps) {
    EXPECT_EQ(Events(s, H(st.in)), st.events) << Hex(H(st.in));
    EXPECT_EQ(Hex(Out(s)), Hex(H(st.out))) << Hex(H(st.in));
  }
}

TEST(SessionReconnect, KeptSessionResendsInOrderWithDup) {
  SessionOptions o = Opts(2, 3);
  o.cleanSession = false;
  Session s = Up(o);
  Pub(s, "a", "1");
  Pub(s, "b", "2");
  Pub(s, "c", "3");
  Out(s);
  Feed(s, H("50 02 00 01"));              // a received by the broker
  Out(s);                                 // its PUBREL
  // The PUBREL queued for c is never taken and Close() drops it, which does no harm as c is
  // already complete. Its entry still waits in the queue behind a and b.
  Feed(s, H("50 02 00 03 70 02 00 03"));  // c complete, out of order
  s.Close();
  EXPECT_EQ(Out(s), "") << "nothing goes out without a connection";
  s.Open(ProtocolLevel::v311, t0);
  Out(s);
  EXPECT_EQ(Events(s, H("20 02 01 00")), "accepted present");
  // The queue is walked again from its front: a was released, so only its PUBREL (62) goes out; b
  // is sent whole with DUP, 34 becoming 3C; c is acknowledged and skipped.
  EXPECT_EQ(Hex(Out(s)), Hex(H("62 02 00 01 3C 06 00 01 'b' 00 02 '2'")));
}

TEST(SessionReconnect, NewSessionSendsEverythingAgainAndSubscribesAgain) {
  Session s = Up(Opts(2, 2));
  s.Subscribe("f/#");
  Pub(s, "a", "1");
  Pub(s, "b", "2");
  // The subscription was made first and holds id 1, so the publications get 2 and 3.
  EXPECT_EQ(Hex(Out(s)), Hex(H("82 08 00 01 00 03 'f/#' 02 34 06 00 01 'a' 00 02 '1' "
                               "34 06 00 01 'b' 00 03 '2'")));
  EXPECT_EQ(Events(s, H("90 03 00 01 02 50 02 00 02")), "subscribed 2");
  Out(s);
  s.Close();
  s.Open(ProtocolLevel::v31, t0);
  EXPECT_EQ(Hex(Out(s)), Hex(H("10 0F 00 06 'MQIsdp' 03 02 00 1E 00 01 'c'")));
  EXPECT_EQ(Events(s, H("20 02 00 00")), "accepted");
  // Without a kept session the PUBREC seen for id 2 no longer counts, so a is sent whole again and
  // not as a PUBREL. The SUBSCRIBE reuses id 1 and goes first, as control packets precede
  // publications.
  EXPECT_EQ(Hex(Out(s)), Hex(H("82 08 00 01 00 03 'f/#' 02 3C 06 00 01 'a' 00 02 '1' "
                               "3C 06 00 01 'b' 00 03 '2'")));
  EXPECT_EQ(Events(s, H("90 03 00 01 02 50 02 00 02 50 02 00 03 70 02 00 02 70 02 00 03")),
            "subscribed 2, completed 1, completed 1");
}

TEST(SessionReconnect, KeptSessionKeepsHeldIncomingIds) {
  SessionOptions o = Opts(2);
  o.cleanSession = false;
  Session s = Up(o);
  EXPECT_EQ(Events(s, H("34 07 00 01 'a' 00 07 'hi'")), "message a hi");
  s.Close();
  s.Open(ProtocolLevel::v311, t0);
  Feed(s, H("20 02 01 00"));
  // The held ids outlive Close(). They are dropped only by a CONNACK without a kept session, after
  // which the same id 7 counts as a new message.
  EXPECT_EQ(Events(s, H("3C 07 00 01 'a' 00 07 'hi'")), "") << "already delivered";
  s.Close();
  s.Open(ProtocolLevel::v311, t0);
  Feed(s, H("20 02 00 00"));  // the broker lost the session
  EXPECT_EQ(Events(s, H("34 07 00 01 'a' 00 07 'hi'")), "message a hi");
}

TEST(SessionQos0, WaitsForTheConnectionAndLeavesOnceWritten) {
  Session s(Opts(0, 2));
  Pub(s, "a", "1");
  Pub(s, "b", "2");
  EXPECT_FALSE(s.HasRoom());
  s.Open(ProtocolLevel::v311, t0);
  std::size_t written = 0;
  // Both publications are already queued, but while the session is connecting only control packets
  // are given out.
  EXPECT_EQ(Hex(Out(s, t0, &written)), Hex(H("10 0D 00 04 'MQTT' 04 02 00 1E 00 01 'c'")));
  EXPECT_EQ(written, 0u);
  Feed(s, H("20 02 00 00"));
  // Taking the output already removes qos 0 publications from the window; the count in Output is
  // then the one trace of them for the caller.
  EXPECT_EQ(Hex(Out(s, t0, &written)), Hex(H("30 04 00 01 'a' '1' 30 04 00 01 'b' '2'")));
  EXPECT_EQ(written, 2u);
  EXPECT_TRUE(s.HasRoom());
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(SessionIds, SkipIdsInUseAfterTheWrap) {
  Session s = Up(Opts(1));
  s.Subscribe("f");  // takes id 1 and keeps it until its SUBACK
  Out(s);
  // 65534 publications, each acknowledged at once, move the last id up to 65535. The next step
  // wraps to 1 and not to 0, finds 1 still held by the open SUBSCRIBE and settles on 2.
  for (int id = 2; id <= 65535; ++id) {
    Pub(s, "a", "");
    Out(s);
    // The id goes out high byte first: 258 becomes "01 02".
    Feed(s, H(fmt::format("40 02 {:02X} {:02X}", id >> 8, id & 0xff)));
    ASSERT_TRUE(s.HasRoom()) << id;
  }
  Pub(s, "a", "");
  EXPECT_EQ(Hex(Out(s)), Hex(H("32 05 00 01 'a' 00 02"))) << "1 is the subscription's";
}

// However the limits cut the output into writes, the bytes on the wire are the same; no write
// keeps more payloads apart than allowed, and only the payloads too long to be copied are apart.
TEST(SessionOutput, LimitsCutWritesNotBytes) {
  struct Case {
    OutputLimits limits;
    std::size_t writes;  // TakeOutput calls with output
  };
  // The header of each short publication here takes 7 bytes. With 2 payloads per write and copying
  // up to 8 bytes, the 300 and 40 byte payloads fill the first write, and the 9 byte one and "end"
  // make the second. With a head limit of 16 the writes are "" and "short" (7+12 = 19), then 300,
  // then 40, then 9 (exactly 16, so full), then "end": five. The limit is checked before a
  // publication is added, so one can run past it.
  const Case cases[] = {
      {{1000, 1 << 20, 1 << 20}, 1},  // everything copied into one head
      {{1000, 0, 1 << 20}, 1},        // every payload apart (the empty one copied)
      {{2, 8, 1 << 20}, 2},           // two long payloads per write
      {{1000, 1 << 20, 16}, 5},       // no further publication once the head is full
  };
  const std::string sizes[] = {
      "", "short", std::string(300, 'x'), std::string(40, 'y'), std::string(9, 'z'), "end"};
  std::string want;
  for (const Case& c : cases) {
    Session s = Up(Opts(1, 10));
    for (const std::string& p : sizes) Pub(s, "t", p);
    Output o;
    std::string wire;
    std::size_t writes = 0;
    while (s.TakeOutput(o, c.limits, t0)) {
      ++writes;
      std::size_t apart = 0;
      for (const Piece& p : o.pieces) {
        wire.append(reinterpret_cast<const char*>(o.head.data()) + p.offset, p.size);
        wire.append(p.payload.view());
        if (!p.payload.empty()) {
          ++apart;
          EXPECT_GT(p.payload.size(), c.limits.inlineUpTo);
        }
      }
      EXPECT_LE(apart, c.limits.payloads);
      s.Written(o, t0);
    }
    EXPECT_EQ(writes, c.writes) << c.limits.payloads << " " << c.limits.inlineUpTo;
    // The first case, with everything copied, sets the reference for the others; the size check at
    // the end guards the reference itself.
    if (want.empty()) want = wire;
    EXPECT_EQ(Hex(wire), Hex(want));
  }
  // Six headers of 7 bytes plus the payloads. The extra byte belongs to the 300 byte payload: its
  // remaining length is 305, and one length byte reaches no further than 127.
  EXPECT_EQ(want.size(), 6 * 7 + 1 + 0 + 5 + 300 + 40 + 9 + 3);  // one remaining length of 2
}

// What the broker owes: 4 bytes per publication sent and not answered, 2 for a PINGRESP, less a
// packet begun; nothing for publications not sent on this connection or after it is closed.
TEST(SessionOwed, AcknowledgementsDueOnThisConnection) {
  Session s = Up(Opts(1, 3));
  EXPECT_EQ(s.OwedBytes(), 0u);
  Pub(s, "t", "a");
  Pub(s, "t", "b");
  EXPECT_EQ(s.OwedBytes(), 0u);  // queued, not sent
  Out(s);
  EXPECT_EQ(s.OwedBytes(), 8u);
  EXPECT_EQ(Events(s, H("40 02 00 01")), "completed 1");
  EXPECT_EQ(s.OwedBytes(), 4u);
  EXPECT_EQ(Events(s, H("40 02 00 09")), "");  // a stray acknowledgement changes nothing
  EXPECT_EQ(s.OwedBytes(), 4u);
  EXPECT_EQ(Events(s, H("40 02")), "");  // half of the next one
  // One acknowledgement of 4 bytes is due and the decoder already holds 2 of them, so 2 are left.
  EXPECT_EQ(s.OwedBytes(), 2u);
  EXPECT_EQ(Events(s, H("00 02")), "completed 1");
  EXPECT_EQ(s.OwedBytes(), 0u);

  // Nothing was written or read since t0, so exactly 30 s of silence is enough for a ping.
  s.Tick(t0 + keepAlive);  // a PINGREQ
  EXPECT_TRUE(s.PingOutstanding());
  EXPECT_EQ(s.OwedBytes(), 2u);
  EXPECT_EQ(Events(s, H("D0 00")), "");
  EXPECT_FALSE(s.PingOutstanding());

  Pub(s, "t", "c");
  Out(s);
  // Closing resets what is owed but keeps the publication, which becomes due again only when it is
  // resent on the new connection.
  s.Close();
  EXPECT_EQ(s.OwedBytes(), 0u);
  s.Open(ProtocolLevel::v311, t0);
  Out(s);
  EXPECT_EQ(s.OwedBytes(), 0u);  // connecting
  EXPECT_EQ(Events(s, H("20 02 00 00")), "accepted");
  Out(s);  // sent again
  EXPECT_EQ(s.OwedBytes(), 4u);
}

TEST(SessionOwed, Qos2UntilThePubrecAndQos0Never) {
  Session two = Up(Opts(2, 2));
  Pub(two, "t", "a");
  Out(two);
  EXPECT_EQ(two.OwedBytes(), 4u);
  EXPECT_EQ(Events(two, H("50 02 00 01")), "");  // PUBREC: the PUBREL is ours to send
  EXPECT_EQ(two.OwedBytes(), 0u);
  // The publication is already released, so a repeated PUBREC neither lowers the count again nor
  // queues a second PUBREL. The PUBCOMP is not counted as owed either.
  EXPECT_EQ(Events(two, H("50 02 00 01")), "");  // repeated
  EXPECT_EQ(two.OwedBytes(), 0u);
  Out(two);
  EXPECT_EQ(Events(two, H("70 02 00 01")), "completed 1");
  EXPECT_EQ(two.OwedBytes(), 0u);

  Session zero = Up(Opts(0, 4));
  Pub(zero, "t", "a");
  Out(zero);
  EXPECT_EQ(zero.OwedBytes(), 0u);
}

TEST(SessionKeepAlive, PingWhenIdleEitherWayAndTimeOut) {
  struct Case {
    std::string name;
    std::chrono::seconds sent, received, tick;  // last write, last read, the look
    bool ping;
  };
  const Case cases[] = {
      {"busy both ways", 25s, 25s, 30s, false},
      {"nothing sent for 30 s", 0s, 29s, 30s, true},
      {"nothing received for 30 s", 29s, 0s, 30s, true},
      {"just under 30 s", 1s, 1s, 30s, false},
  };
  for (const Case& c : cases) {
    Session s = Up(Opts(1));
    Pub(s, "a", "");
    // The write and the read set their times independently, which lets a case place the read
    // before the write. Either silence reaching 30 s is enough for a ping: a write at 0 s does it
    // even with a read at 29 s.
    Out(s, t0 + c.sent);
    Feed(s, H("40 02 00 01"), t0 + c.received);
    EXPECT_TRUE(s.Tick(t0 + c.tick)) << c.name;
    EXPECT_EQ(Hex(Out(s, t0 + c.tick)), c.ping ? "C0 00" : "") << c.name;
  }
  Session s = Up(Opts(1));
  ASSERT_TRUE(s.Tick(t0 + 30s));
  Out(s, t0 + 30s);
  // The ping went out at 30 s. At 35 s it is 5 s old and still awaited; at 40 s it is 10 s old,
  // and the timeout counts from exactly that age.
  EXPECT_TRUE(s.Tick(t0 + 35s));
  EXPECT_EQ(Out(s), "") << "one PINGREQ at a time";
  EXPECT_FALSE(s.Tick(t0 + 40s)) << "no PINGRESP within 10 s";

  Session answered = Up(Opts(1));
  answered.Tick(t0 + 30s);
  Out(answered, t0 + 30s);
  Feed(answered, H("D0 00"), t0 + 31s);
  EXPECT_TRUE(answered.Tick(t0 + 40s));
  // The PINGRESP at 31 s cleared the wait. At 55 s the last write is 25 s old and the last read 24
  // s, so no new ping is due.
  EXPECT_TRUE(answered.Tick(t0 + 55s));
  EXPECT_EQ(Out(answered), "");
}

TEST(SessionStream, SameEventsWhereverTheBytesSplit) {
  const std::string stream =
      H("20 02 00 00 32 09 00 03 'a/b' 00 09 'hi' 30 07 00 03 'a/b' 'ho' 40 02 00 01 D0 00 "
        "34 06 00 01 'q' 00 02 'x' 62 02 00 02 90 03 00 02 01");
  auto run = [&](std::vector<std::size_t> cuts) {
    Session s(Opts(1));
    s.Open(ProtocolLevel::v311, t0);
    Out(s);
    // Both are made before the CONNACK, so the publication takes id 1 and the subscription id 2.
    // The stream also has an incoming qos 2 publication with id 2; the two do not clash, because
    // the broker's ids are held in a set of their own.
    s.Publish("p", vek::Bytes::Copy("1"));
    s.Subscribe("f");
    std::string events;
    std::size_t at = 0;
    // The end of the stream is the last cut, so run({}) feeds everything in one piece and gives
    // the reference.
    cuts.push_back(stream.size());
    for (std::size_t cut : cuts) {
      std::string ev = Events(s, std::string_view(stream).substr(at, cut - at));
      if (!ev.empty()) events += (events.empty() ? "" : ", ") + ev;
      at = cut;
    }
    // Output is taken only at the end, so the order in which replies were queued is compared along
    // with the events.
    return events + " | " + Hex(Out(s));
  };
  const std::string want = run({});
  EXPECT_EQ(want,
            "accepted, message a/b hi, message a/b ho, completed 1, message q x, subscribed 1 | "
            "82 06 00 02 00 01 66 01 40 02 00 09 50 02 00 02 70 02 00 02")
      << "the publication was acknowledged before it could be written: it is not written";
  // Each single split is tried; for pairs the second cut moves in steps of 7 to keep the number of
  // runs down.
  for (std::size_t i = 1; i < stream.size(); ++i) {
    ASSERT_EQ(run({i}), want) << "split at " << i;
    for (std::size_t j = i + 1; j < stream.size(); j += 7) ASSERT_EQ(run({i, j}), want);
  }
}

TEST(SessionStream, PacketOverTheLimitFails) {
  SessionOptions o = Opts(0);
  o.maxPacket = 16;
  Session s = Up(o);
  // The limit of 16 applies to the remaining length and includes 16 itself: 2+1 bytes of topic and
  // 13 of payload just fit. One more byte makes 17 and fails.
  EXPECT_EQ(Events(s, H("30 10 00 01 'a' '0123456789abc'")), "message a 0123456789abc");
  EXPECT_EQ(Events(s, H("30 11 00 01 'a' '0123456789abcd'")), "failed");
}

}  // namespace
}  // namespace mqtt
