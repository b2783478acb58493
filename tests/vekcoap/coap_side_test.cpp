// The gateway's CoAP side against a simulated device: what reaches the bus, what comes back,
// and libcoap's coap-client as a real peer.
#include <gtest/gtest.h>

#include <set>

#include "tests/vekcoap/sim_device.hpp"

namespace {

using namespace coaptest;
using Values = std::vector<std::string>;

// Each path goes out as a PUT, and three things are compared: the route on the bus record, the
// bytes the device got, and the echoed reply. Where the first path value is taken as the route it
// leaves the path; where it is not, the route is 0 and the path stays whole.
TEST(CoapSide, ForwardsRequestsByTheChannelInPathRule) {
  Gateway gw(EchoScript);
  UdpClient client;
  struct Case {
    Values path;
    std::string route;
    Values rest;
  };
  const std::vector<Case> cases = {
      {{"1.3.4", "temp"}, "1.3.4", {"temp"}},
      {{"1.3.4"}, "1.3.4", {}},
      {{"temp"}, "0", {"temp"}},
      {{}, "0", {}},
      {{"", "x"}, "0", {"", "x"}},
      {{"2", "a", "b"}, "2", {"a", "b"}},
  };
  // Pre-incremented below, so the cases use ids 101 to 106. A reply left over from an earlier case
  // would fail the messageID check.
  std::uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto req = Msg(coap::Confirmable, coap::PUT, ++id, "\x01\x02\x03", c.path, "on");
    req.SetUint(coap::ContentFormat, 0);
    ASSERT_TRUE(client.SendTo(gw.cport, Wire(req)));
    auto reply = client.Receive();
    ASSERT_TRUE(reply);
    // The device thread stores a request before it sends the replies, so once the reply has
    // arrived the last entry is the one for this case.
    auto last = gw.dev.Requests().back();
    EXPECT_EQ(last.rec.Ch, c.route);
    EXPECT_EQ(last.rec.Typ, "coap");
    ASSERT_TRUE(last.msg);
    // Changing nothing but Uri-Path in the copy makes the comparison cover type, code, id, token,
    // Content-Format and payload at once.
    auto expected = req;
    expected.SetValues(coap::UriPath, c.rest);
    EXPECT_EQ(std::string(last.rec.Payload.view()), Wire(expected));  // re-encoded, else unchanged
    auto parsed = coap::Parse(*reply);
    ASSERT_TRUE(parsed);
    // Builds the path text the way EchoScript does. The slash depends on whether the text so far
    // is empty, so {"", "x"} gives "x" and not "/x".
    std::string rest;
    for (const auto& v : c.rest) rest += (rest.empty() ? "" : "/") + v;
    // PUT is code 3, so the path {"2", "a", "b"} comes back as "3|a/b|on".
    EXPECT_EQ(parsed->payload, "3|" + rest + "|on");
    EXPECT_EQ(parsed->messageID, id);
    EXPECT_EQ(parsed->token, "\x01\x02\x03");
    EXPECT_EQ(parsed->type, coap::Acknowledgement);
  }
}

// The route text is not checked before it reaches the link writer. "12abc" is passed on, the
// writer complains about it, and the request still goes out on route 0.
TEST(CoapSide, RouteTextIsHandedToTheLinkAsWritten) {
  Gateway gw(EchoScript);
  UdpClient client;
  ASSERT_TRUE(
      client.SendTo(gw.cport, Wire(Msg(coap::NonConfirmable, coap::GET, 1, "", {"12abc", "t"}))));
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  EXPECT_EQ(gw.dev.Requests()[0].rec.Ch, "0");  // the link writer made route 0 of it
  EXPECT_TRUE(gw.proc->WaitStderr("Invalid channel string: 12abc"));
  // The reply comes back on route 0, under which no CoAP client asked: it is reported, not sent.
  EXPECT_FALSE(client.Receive(300ms));
  // The id is the one the request was sent with, since Answer copies it into the reply.
  EXPECT_TRUE(gw.proc->WaitStderr("no request waits for it: Ch: 0, MessageID=1"));
}

TEST(CoapSide, DropsOptionsOutsideTheKeptSet) {
  Gateway gw(SilentScript);
  UdpClient client;
  // Uri-Path "1", Block2 (23) with one byte, option 2060, payload.
  const std::string in("\x40\x01\x00\x09\xB1\x31\xC1\x02\xE1\x06\xE8\x7A\xFF\x70", 14);
  // The datagram is written out by hand because its bytes have to include options that the gateway
  // is expected to remove.
  ASSERT_TRUE(client.SendTo(gw.cport, in));
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  auto r = gw.dev.Requests()[0];
  EXPECT_EQ(r.rec.Ch, "1");
  // Uri-Path "1" became the route and the other two options are gone, which leaves the 4-byte
  // header, the payload marker and one payload byte. The explicit length 6 is needed because the
  // literal contains a zero byte.
  EXPECT_EQ(std::string(r.rec.Payload.view()), std::string("\x40\x01\x00\x09\xFF\x70", 6));
}

TEST(CoapSide, RepliesReachTheClientByteForByte) {
  // The device answers with options the gateway itself would not keep (Block2, an unknown one).
  const std::string replyBytes("\x60\x45\x00\x05\xC0\xD1\x0A\x09\xE1\x06\xD7\x7A\xFF\x68\x69", 15);
  // The script runs on the device thread and refers to replyBytes, which must therefore be
  // declared before gw: locals are destroyed in reverse order, so the thread is joined while the
  // string still exists.
  Gateway gw([&](const Request& req) {
    return std::vector<vek::Data>{{req.rec.Ch, "coap", vek::Bytes::Copy(replyBytes)}};
  });
  // Both clients use route 7, so the second pass also needs the IPv6 client to take the route over
  // from the IPv4 one.
  for (bool v6 : {false, true}) {
    UdpClient client(v6);
    ASSERT_TRUE(
        client.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 5, "", {"7", "x"}))));
    // Raw bytes are compared, not parsed fields, because parsing both sides would hide a
    // re-encoding on the way.
    EXPECT_EQ(client.Receive(), replyBytes) << (v6 ? "IPv6" : "IPv4");
  }
}

// Replies are delivered by route, not by token or message id: client b even receives the answer
// that was built from a's request.
TEST(CoapSide, TheLatestClientOnARouteGetsItsReplies) {
  Gateway gw(SilentScript);
  UdpClient a, b;
  ASSERT_TRUE(a.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 1, "a", {"1.3.4", "t"}))));
  // Waiting here fixes the order of the two requests on the bus. Without it b could be served
  // first and a would be the latest client.
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  ASSERT_TRUE(b.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 2, "b", {"1.3.4", "t"}))));
  ASSERT_TRUE(gw.dev.WaitRequests(2));
  auto reqs = gw.dev.Requests();
  ASSERT_TRUE(gw.dev.Send(Answer(reqs[0], coap::Content, "for a")));
  ASSERT_TRUE(gw.dev.Send(Answer(reqs[1], coap::Content, "for b")));
  auto first = b.Receive();
  auto second = b.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(coap::Parse(*first)->payload, "for a");
  EXPECT_EQ(coap::Parse(*second)->payload, "for b");
  // Silence can be checked just for a limited time, so a reply arriving after 300 ms would go
  // unnoticed.
  EXPECT_FALSE(a.Receive(300ms));
  // Another route is not affected.
  ASSERT_TRUE(a.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 3, "a", {"5", "t"}))));
  ASSERT_TRUE(gw.dev.WaitRequests(3));
  // Index 2 is a's request on route 5. Client b still holds route 1.3.4, which shows that each
  // route keeps its own client.
  ASSERT_TRUE(gw.dev.Send(Answer(gw.dev.Requests()[2], coap::Content, "five")));
  auto five = a.Receive();
  ASSERT_TRUE(five);
  EXPECT_EQ(coap::Parse(*five)->payload, "five");
}

TEST(CoapSide, RoutesOnlyCoapRecordsThatParse) {
  Gateway gw(SilentScript);
  UdpClient client;
  ASSERT_TRUE(
      client.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 9, "", {"1.3", "t"}))));
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  auto req = gw.dev.Requests()[0];
  // The three records leave the device in this order over one link. If either of the first two
  // were forwarded, the client would see it before "after".
  ASSERT_TRUE(gw.dev.Send(vektest::Rec("1.3", "text", "not for the client")));
  // Two bytes cannot hold the fixed CoAP header, so parsing fails and the error line checked at
  // the end is written.
  ASSERT_TRUE(gw.dev.Send(vektest::Rec("1.3", "coap", "\x40\x01")));
  ASSERT_TRUE(gw.dev.Send(Answer(req, coap::Content, "after")));
  auto got = client.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(coap::Parse(*got)->payload, "after");
  EXPECT_FALSE(client.Receive(300ms));
  EXPECT_TRUE(gw.proc->WaitStderr("Error parsing message shorter than its 4-byte header"));
}

TEST(CoapSide, VerboseLines) {
  Gateway gw(SilentScript, true);
  EXPECT_TRUE(gw.proc->WaitStdout("Verbose on\n"));
  UdpClient client;
  // The token has a byte above 127 and the last path value has a space and a quote, to pin how the
  // log prints each of them.
  ASSERT_TRUE(client.SendTo(gw.cport, Wire(Msg(coap::Confirmable, coap::GET, 4711, "\x01\xFF",
                                               {"1.3.4", "temp", "a b\""}, "hi"))));
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  const std::string from = "127.0.0.1:" + std::to_string(client.port());
  // Token bytes appear as decimal numbers, quotes inside path values are escaped, and the route is
  // shown as vek.ch instead of as part of the path.
  EXPECT_TRUE(gw.proc->WaitStderr(
      "CoAP request: path=[\"temp\" \"a b\\\"\"], Type=Confirmable, Code=GET, MessageID=4711, "
      "Token=[1 255], Payload=hi, vek.ch=1.3.4  from " +
      from + "\n"));
  auto req = gw.dev.Requests()[0];
  ASSERT_TRUE(gw.dev.Send(vektest::Rec("1.3.4", "text", "hi")));
  // A code holds its class in the top three bits: 132 = 4 * 32 + 4, which is 4.04 and is printed
  // as NotFound.
  ASSERT_TRUE(gw.dev.Send(Answer(req, 132, "gone")));
  ASSERT_TRUE(client.Receive());
  EXPECT_TRUE(gw.proc->WaitStderr("Non CoAP response: \tCh: 1.3.4, Typ: text, Payload 0x68 69\n"));
  EXPECT_TRUE(gw.proc->WaitStderr(
      "CoAP response: path=[], Type=Acknowledgement, Code=NotFound, MessageID=4711, "
      "Token=[1 255], Payload=gone to " +
      from + "\n\r\n"));
}

// libcoap's command-line client as the requester.
vektest::RunResult coapClient(std::vector<std::string> args, vektest::Millis timeout = 20s) {
  // With "-B 5" the client gives up by itself after five seconds, well inside the process limit of
  // 20 s, so a lost reply ends in its own exit and not in a kill.
  std::vector<std::string> argv = {Which("coap-client-notls"), "-B", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vektest::Run(argv, timeout);
}

TEST(CoapSide, CoapClientGetAndPut) {
  Gateway gw([](const Request& req) {
    if (!req.msg) return std::vector<vek::Data>{};
    // 68 = 2 * 32 + 4, the code 2.04 (Changed), sent with an empty payload.
    if (req.msg->code == coap::PUT) return std::vector<vek::Data>{Answer(req, 68, "")};
    return std::vector<vek::Data>{Answer(req, coap::Content, "21.5", 0)};
  });
  const std::string base = "coap://127.0.0.1:" + std::to_string(gw.cport);

  auto get = coapClient({base + "/1.3.4/temp"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "21.5\n");
  auto put = coapClient({"-m", "put", "-e", "on", base + "/1.3.4/led"});
  EXPECT_EQ(put.status, 0) << put.err;
  auto nonGet = coapClient({"-N", base + "/2/temp"});
  EXPECT_EQ(nonGet.status, 0) << nonGet.err;
  EXPECT_EQ(nonGet.out, "21.5\n");

  auto reqs = gw.dev.Requests();
  // An exact count also rules out retransmissions: a confirmable request left unanswered would be
  // sent again and show up as an extra record.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rec.Ch, "1.3.4");
  EXPECT_EQ(reqs[0].msg->type, coap::Confirmable);
  EXPECT_EQ(reqs[0].msg->code, coap::GET);
  EXPECT_EQ(reqs[0].msg->Values(coap::UriPath), Values{"temp"});
  EXPECT_EQ(reqs[1].msg->code, coap::PUT);
  EXPECT_EQ(reqs[1].msg->Values(coap::UriPath), Values{"led"});
  EXPECT_EQ(reqs[1].msg->payload, "on");
  EXPECT_EQ(reqs[2].rec.Ch, "2");
  EXPECT_EQ(reqs[2].msg->type, coap::NonConfirmable);
}

TEST(CoapSide, CoapClientObserves) {
  Gateway gw([](const Request& req) {
    // What counts is that the option is present, not its value, since a registration carries
    // Observe 0. Other requests get no answer.
    if (!req.msg || !req.msg->Uint(coap::Observe)) return std::vector<vek::Data>{};
    // Answer has no parameter for Observe, so its record is parsed back, given the option and
    // encoded again.
    auto r = Answer(req, coap::Content, "first", 0);
    auto m = *coap::Parse(r.Payload.span());
    m.SetUint(coap::Observe, 5);
    return std::vector<vek::Data>{CoapRecord(req.rec.Ch, m)};
  });
  const std::string url = "coap://127.0.0.1:" + std::to_string(gw.cport) + "/1.3.4/temp";
  // Started in the background because the client has to be still running when the device sends its
  // notification. "-s 3" makes it observe for three seconds and then finish.
  auto client =
      vektest::Process::Start({Which("coap-client-notls"), "-B", "5", "-s", "3", "-w", url});
  ASSERT_TRUE(gw.dev.WaitRequests(1));
  auto reg = gw.dev.Requests()[0];
  ASSERT_TRUE(reg.msg);
  EXPECT_EQ(reg.msg->Uint(coap::Observe), 0u);  // registration
  // The first answer must have been shown before the notification goes out, so that the client
  // already has the observation in place.
  ASSERT_TRUE(client.WaitStdout("first"));
  // A notification of the device's own, on the registration's token.
  coap::Message note = Msg(coap::NonConfirmable, coap::Content, 777, reg.msg->token, {}, "second");
  // 6 follows the 5 of the first answer, so the client takes the notification as the newer one.
  note.SetUint(coap::Observe, 6);
  note.SetUint(coap::ContentFormat, 0);
  ASSERT_TRUE(gw.dev.Send(CoapRecord("1.3.4", note)));
  EXPECT_TRUE(client.WaitStdout("second"));
  EXPECT_TRUE(client.Wait(20s).has_value());
}

}  // namespace

namespace {

TEST(CoapSide, ABurstBeyondTheLinkQueueIsAnsweredInFull) {
  // Far more requests at once than the link writer's queue holds: the rest wait for room.
  Gateway gw(EchoScript);
  UdpClient client;
  constexpr int n = 200;  // within the smallest socket buffer a system gives by default
  // The id and the path value are both i, so each reply can be checked by itself: request 7 must
  // come back as "1|7|".
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(client.SendTo(gw.cport, Wire(Msg(coap::NonConfirmable, coap::GET, std::uint16_t(i),
                                                 "", {"3", std::to_string(i)}))));
  // Replies may arrive in any order. 200 receives with 200 different ids mean that none was lost
  // and none came twice.
  std::set<int> ids;
  for (int i = 0; i < n; ++i) {
    auto r = client.Receive();
    ASSERT_TRUE(r) << "after " << ids.size() << " replies; " << gw.dev.Requests().size()
                   << " requests on the bus; " << gw.proc->Stderr();
    auto m = coap::Parse(*r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "1|" + std::to_string(m->messageID) + "|");
    ids.insert(m->messageID);
  }
  EXPECT_EQ(ids.size(), std::size_t(n));
}

}  // namespace
