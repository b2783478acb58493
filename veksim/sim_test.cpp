// The simulated bus over real loopback links, with the test's side speaking the frame format
// through the test support's bus peer.
#include "veksim/sim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/vektest.hpp"
#include "vek/codec.hpp"
#include "vekcoap/coap_message.hpp"
#include "veksim/frames.hpp"

namespace veksim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vektest::BusPeer;
using vektest::Rec;

// A Sim on its own io_context thread; the test talks to it over loopback only.
class Running {
 public:
  // Start() and Bound() run before the thread exists, so they cannot race with the coroutines. A
  // failed Start() does not throw; the test sees it through Error().
  explicit Running(Options o) : sim_(io_, std::move(o)) {
    error_ = sim_.Start();
    for (auto& e : sim_.Bound()) ports_.push_back(e.port());
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes run() return although coroutines are still waiting. The join must follow before
  // the members go, since the thread uses io_.
  ~Running() {
    io_.stop();
    thread_.join();
  }
  const std::string& Error() const { return error_; }
  // Throws when no listener is open, as with a Sim that only connects out.
  std::uint16_t Port(std::size_t i = 0) const { return ports_.at(i); }

  // Reads the counters on the io_context thread, where they change. The captured references stay
  // valid because get() blocks until the value is set; called from that thread itself, it would
  // wait forever.
  Counters Count() {
    std::promise<Counters> p;
    asio::post(io_, [&] { p.set_value(sim_.Count()); });
    return p.get_future().get();
  }

  // Waits until the counters satisfy `ok`, at most 5 s.
  template <class Pred>
  bool WaitFor(Pred ok) {
    // 500 rounds of 10 ms make the 5 s.
    for (int i = 0; i < 500; ++i) {
      if (ok(Count())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Declared before sim_, which is built on it and so must be destroyed first.
  asio::io_context io_;
  Sim sim_;
  std::string error_;
  std::vector<std::uint16_t> ports_;
  std::thread thread_;
};

// Port 0 lets the system choose a free port, which Running::Port then reports.
Options withDevices(std::vector<DeviceConfig> devices) {
  Options o;
  o.config.listen = {{"127.0.0.1", 0}};
  o.config.devices = std::move(devices);
  return o;
}

TEST(Sim, EchoAnswersAndUnroutedIsCounted) {
  Running sim(withDevices({{"2", EchoConfig{}}}));
  ASSERT_EQ(sim.Error(), "");
  BusPeer peer = BusPeer::Connect(sim.Port());
  // Includes bytes that are not UTF-8 and an empty payload. The length 2 is given because a zero
  // byte in the literal is data here, not the end.
  const vek::Data cases[] = {Rec("2", "text", "hello"),
                             Rec("2", "raw", std::string_view("\0\xff", 2)),
                             Rec("2", "senml_json", "[]"), Rec("2", "text", "")};
  for (const auto& td : cases) {
    ASSERT_TRUE(peer.Send(td));
    auto back = peer.Receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, td);
  }
  ASSERT_TRUE(peer.Send(Rec("9", "text", "nobody")));
  EXPECT_TRUE(sim.WaitFor([](const Counters& c) { return c.unrouted == 1; }));
  // Silence for 200 ms shows that a record without a device gets no answer.
  EXPECT_FALSE(peer.Receive(200ms));
  Counters c = sim.Count();
  // Four echoed records and the unrouted one were received; only the four answers were queued.
  EXPECT_EQ(c.rx, 5u);
  EXPECT_EQ(c.tx, 4u);
  EXPECT_EQ(c.links, 1u);
}

TEST(Sim, ReadingsReachEveryLink) {
  Running sim(withDevices({{"4", ReadingsConfig{Format::Cbor, 20ms, ""}}}));
  BusPeer a = BusPeer::Connect(sim.Port());
  BusPeer b = BusPeer::Connect(sim.Port());
  // Neither peer sends anything, so what arrives is the device's own tick, delivered to both
  // links.
  for (BusPeer* p : {&a, &b}) {
    auto td = p->Receive(3s);
    ASSERT_TRUE(td);
    EXPECT_EQ(td->Ch, "4");
    EXPECT_EQ(td->Typ, "cbor");
  }
}

TEST(Sim, CoapRequestGetsItsReply) {
  Running sim(withDevices({{"1.3.4", CoapConfig{}}}));
  BusPeer peer = BusPeer::Connect(sim.Port());
  coap::Message m;
  m.type = coap::NonConfirmable;
  m.code = coap::GET;
  m.messageID = 123;
  m.SetValues(coap::UriPath, {"info"});
  auto bytes = coap::Encode(m).value();
  ASSERT_TRUE(peer.Send({"1.3.4", "coap", vek::Bytes::Copy(bytes)}));
  auto td = peer.Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Ch, "1.3.4");
  EXPECT_EQ(td->Typ, "coap");
  auto reply = coap::Parse(td->Payload.span()).value();
  // The reply is matched to the request by its message ID, so it must repeat 123.
  EXPECT_EQ(reply.messageID, 123);
  EXPECT_EQ(reply.Uint(coap::ContentFormat), 40u);
  EXPECT_NE(reply.payload.find("</temp>"), std::string::npos);
}

TEST(Sim, APeerThatGoesAwayClosesOnlyItsLink) {
  Running sim(withDevices({{"4", ReadingsConfig{Format::Text, 5ms, ""}}}));
  {
    BusPeer a = BusPeer::Connect(sim.Port());
    // Proves that the link was open, so zero links below means closed and not yet to be opened.
    ASSERT_TRUE(a.Receive());
  }  // closed with readings on their way to it
  // With a tick every 5 ms, writes to the gone peer are likely to be under way; the Sim has to
  // survive them and serve the next link.
  EXPECT_TRUE(sim.WaitFor([](const Counters& c) { return c.links == 0; }));
  BusPeer b = BusPeer::Connect(sim.Port());
  auto td = b.Receive();
  ASSERT_TRUE(td);
  EXPECT_EQ(td->Typ, "text");
}

TEST(Sim, ClientLinkReconnects) {
  BusPeer server = BusPeer::Listen();
  Options o = withDevices({{"2", EchoConfig{}}});
  // Without listeners the Sim is only a client, and the test plays the server.
  o.config.listen.clear();
  o.config.connect = {{"127.0.0.1", server.port()}};
  Running sim(std::move(o));
  // The second round passes only if the Sim dials again after Close(). Its first wait is 200 ms,
  // far below the 10 s allowed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.Accept(10s));
    ASSERT_TRUE(server.Send(Rec("2", "text", "ping")));
    auto td = server.Receive();
    ASSERT_TRUE(td);
    EXPECT_EQ(td->Payload.view(), "ping");
    server.Close();
  }
}

TEST(Sim, MalformedFramesGoBetweenGoodOnes) {
  Options o = withDevices({{"2", EchoConfig{}}});
  // A probability of 1 puts a malformed frame before every good one.
  o.badRate = 1;
  Running sim(std::move(o));
  BusPeer peer = BusPeer::Connect(sim.Port());
  for (int i = 0; i < 5; ++i) {
    auto td = Rec("2", "text", "n" + std::to_string(i));
    ASSERT_TRUE(peer.Send(td));
    auto bad = peer.ReceiveFrame();
    ASSERT_TRUE(bad);
    // The injector goes through the kinds in the order of allBadKinds, so round i gets kind i.
    EXPECT_EQ(*bad, BadFrame(allBadKinds[i]));
    auto good = peer.ReceiveFrame();
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, vek::Frame(td, vek::LabelTable::Full()));
  }
  // One injection for each of the five answers.
  EXPECT_EQ(sim.Count().injected, 5u);
}

TEST(Sim, TraceHasEveryRecordAsAJsonLine) {
  auto path = std::filesystem::temp_directory_path() /
              ("veksim_trace_" + std::to_string(::getpid()) + ".jsonl");
  Options o = withDevices({{"2", EchoConfig{}}});
  o.trace = path.string();
  o.traceTx = true;
  {
    Running sim(std::move(o));
    BusPeer peer = BusPeer::Connect(sim.Port());
    ASSERT_TRUE(peer.Send(Rec("2", "text", "hi \"there\"")));
    ASSERT_TRUE(peer.Send(Rec("2", "raw", std::string_view("\xff\x00", 2))));
    // Both answers are awaited before the Sim goes, so all four lines have been written by then.
    ASSERT_TRUE(peer.Receive());
    ASSERT_TRUE(peer.Receive());
  }
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(path);
  // Two records received and two answers sent, the latter because traceTx is on.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["dir"], "rx");
  EXPECT_EQ(lines[0]["ch"], "2");
  EXPECT_EQ(lines[0]["typ"], "text");
  EXPECT_EQ(lines[0]["text"], "hi \"there\"");
  EXPECT_EQ(lines[0]["hex"], "68 69 20 22 74 68 65 72 65 22");
  // The answer is traced while its record is being handled, before the next record is taken, so it
  // comes second.
  EXPECT_EQ(lines[1]["dir"], "tx");
  int rawRx = 0;
  for (auto& l : lines) {
    if (l["typ"] == "raw" && l["dir"] == "rx") {
      ++rawRx;
      EXPECT_EQ(l["hex"], "FF 00");
      EXPECT_EQ(l["len"], 2);
      EXPECT_FALSE(l.contains("text"));  // not UTF-8
    }
  }
  EXPECT_EQ(rawRx, 1);
}

TEST(Sim, LoadModeSendsNumberedFramesInOrder) {
  Options o;
  o.config.listen = {{"127.0.0.1", 0}};
  o.config.devices = {{"2", EchoConfig{}}};  // not started in load mode
  o.load.on = true;
  o.load.frames = 20000;
  o.load.route = "1.2";
  o.load.type = "raw";
  Running sim(std::move(o));
  BusPeer peer = BusPeer::Connect(sim.Port());
  FrameCounter counter;
  // Every frame is read here, and the counter checks the numbering that the load encoder put into
  // it.
  for (int i = 0; i < 20000; ++i) {
    auto f = peer.ReceiveFrame();
    ASSERT_TRUE(f) << i;
    counter.Feed(*f);
  }
  EXPECT_EQ(counter.Good(), 20000u);
  EXPECT_EQ(counter.Bad(), 0u);
  EXPECT_EQ(counter.OutOfOrder(), 0u);
  EXPECT_FALSE(peer.ReceiveFrame(100ms));         // exactly the number asked for
  ASSERT_TRUE(peer.Send(Rec("2", "text", "x")));  // read and counted, not answered
  // loadSent grows only after a batch has been written, so it is waited for together with the
  // received record.
  EXPECT_TRUE(sim.WaitFor([](const Counters& c) { return c.rx == 1 && c.loadSent == 20000; }));
  EXPECT_FALSE(peer.ReceiveFrame(100ms));
}

TEST(Sim, ListenerInUseIsReported) {
  Running first(withDevices({}));
  Options o;
  o.config.listen = {{"127.0.0.1", first.Port()}};
  // This io_context is never run: Start() opens listeners synchronously and returns the error
  // itself.
  asio::io_context io;
  Sim second(io, std::move(o));
  EXPECT_NE(second.Start().find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace veksim
