// Tests of the hub: its index of clients by route and label, the messages it encodes once for
// every client, and its outboxes.
#include "vekweb/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vekweb/ws_frames.hpp"

namespace vekweb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

vek::Data rec(std::string ch, std::string payload, std::string typ = "text") {
  return vek::Data{std::move(ch), std::move(typ), vek::Bytes::Copy(payload)};
}

// Runs what is ready on a bare io_context for a moment, leaving it ready to run again.
void runAMoment(asio::io_context& io) {
  io.run_for(10ms);
  io.restart();
}

std::string frameOf(bool binary, std::string_view prefix, std::string_view payload) {
  return FrameMessage(binary, prefix,
                      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

asio::awaitable<void> sendAll(vek::Chan<std::shared_ptr<Client>> q,
                              std::vector<std::shared_ptr<Client>> cs) {
  for (auto& c : cs) co_await q.Send(c);
}

asio::awaitable<void> feed(vek::Chan<vek::Data> q, std::vector<vek::Data> records) {
  for (auto& r : records) co_await q.Send(r);
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { asio::co_spawn(io_, hub_.run(bus_), asio::detached); }
  void Step(std::chrono::milliseconds t = 50ms) {
    io_.restart();
    io_.run_for(t);
  }
  std::shared_ptr<Client> NewClient(std::string ch = "127", std::string typ = "all") {
    return std::make_shared<Client>(&hub_, nullptr, std::move(ch), std::move(typ));
  }
  void Register(std::vector<std::shared_ptr<Client>> cs) {
    asio::co_spawn(io_, sendAll(hub_.register_, std::move(cs)), asio::detached);
    Step();
  }
  void Unregister(std::vector<std::shared_ptr<Client>> cs) {
    asio::co_spawn(io_, sendAll(hub_.unregister, std::move(cs)), asio::detached);
  }
  void Feed(std::vector<vek::Data> rs) {
    asio::co_spawn(io_, feed(bus_, std::move(rs)), asio::detached);
    Step();
  }
  static std::vector<MessagePtr> Drain(Client& c) {
    std::vector<MessagePtr> out;
    c.send.Take(out, Outbox::capacity);
    return out;
  }
  // The bytes a client's writer would write for what waits in its outbox.
  static std::string Wire(Client& c) {
    std::string s;
    for (const auto& m : Drain(c)) {
      auto b = m->Frames(c.mux);
      s.append(static_cast<const char*>(b.data()), b.size());
    }
    return s;
  }

  asio::io_context io_;
  Hub hub_;
  vek::Chan<vek::Data> bus_{10};
};

TEST_F(HubTest, EveryClientWritesTheSameEncodedBytes) {
  auto a = NewClient(), b = NewClient(), r1 = NewClient("1", "text"), r2 = NewClient("1", "text");
  ::testing::internal::CaptureStdout();
  Register({a, b, r1, r2});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nHub register\nHub register\nHub register\nHub register");
  EXPECT_EQ(hub_.Size(), 4u);
  Feed({rec("1", "payload"), rec("1", "x", "cbor")});
  EXPECT_EQ(hub_.Encoded(), 2u) << "one message per record, whatever the number of clients";

  auto ma = Drain(*a), mb = Drain(*b), m1 = Drain(*r1), m2 = Drain(*r2);
  ASSERT_EQ(ma.size(), 2u);
  ASSERT_EQ(mb.size(), 2u);
  ASSERT_EQ(m1.size(), 1u) << "the cbor record is not for a text client";
  ASSERT_EQ(m2.size(), 1u);
  // Every client's write points into the same bytes.
  EXPECT_EQ(ma[0]->Frames(true).data(), mb[0]->Frames(true).data());
  EXPECT_EQ(ma[1]->Frames(true).data(), mb[1]->Frames(true).data());
  EXPECT_EQ(m1[0]->Frames(false).data(), m2[0]->Frames(false).data());
  EXPECT_EQ(ma[0].get(), m1[0].get()) << "one message for both kinds of client";
  // And they are the frames of the wire: the payload alone, or behind the multiplexed prefix,
  // as text or binary by the label.
  auto bytes = [](asio::const_buffer b) {
    return std::string(static_cast<const char*>(b.data()), b.size());
  };
  EXPECT_EQ(bytes(m1[0]->Frames(false)), frameOf(false, "", "payload"));
  EXPECT_EQ(bytes(ma[0]->Frames(true)), frameOf(false, "1_text_", "payload"));
  EXPECT_EQ(bytes(ma[1]->Frames(true)), frameOf(true, "1_cbor_", "x"));
}

TEST_F(HubTest, MessageKindAndFramesAreDecidedOnce) {
  struct Case {
    vek::Data td;
    bool binary;
    std::string route;
    std::string mux;
  } cases[] = {
      {rec("1.3.4", "hello"), false, frameOf(false, "", "hello"),
       frameOf(false, "1.3.4_text_", "hello")},
      {rec("1.3.4", "hello", "coap"), true, frameOf(true, "", "hello"),
       frameOf(true, "1.3.4_coap_", "hello")},
      // A text label whose payload is not UTF-8 goes out as binary.
      {rec("2", "\xff\xfe"), true, frameOf(true, "", "\xff\xfe"),
       frameOf(true, "2_text_", "\xff\xfe")},
      {rec("2", ""), false, frameOf(false, "", ""), frameOf(false, "2_text_", "")},
      // Longer than one frame: fragments, the prefix in the first.
      {rec("2", std::string(5000, 'x')), false, frameOf(false, "", std::string(5000, 'x')),
       frameOf(false, "2_text_", std::string(5000, 'x'))},
  };
  for (const auto& c : cases) {
    auto both = Encode(c.td, true, true);
    EXPECT_EQ(both->binary, c.binary) << c.td.Ch;
    EXPECT_EQ(both->routeFrames, c.route) << c.td.Ch;
    EXPECT_EQ(both->muxFrames, c.mux) << c.td.Ch;
    EXPECT_EQ(both->record.Payload.data(), c.td.Payload.data()) << "the payload is shared";
    EXPECT_TRUE(Encode(c.td, false, true)->routeFrames.empty()) << "only the kinds asked for";
    EXPECT_TRUE(Encode(c.td, true, false)->muxFrames.empty());
  }
}

TEST_F(HubTest, AClientIsOfferedOnlyTheRecordsOfItsRouteAndLabel) {
  auto text1 = NewClient("1", "text"), raw1 = NewClient("1", "raw"), text2 = NewClient("2", "text"),
       all = NewClient(), mux127 = NewClient("127", "text"), bline = NewClient("", "text");
  Register({text1, raw1, text2, all, mux127, bline});
  Feed({rec("1", "a"), rec("1", "b", "raw"), rec("2", "c"), rec("1", "d"), rec("1", "e", "Text")});
  auto payloads = [](const std::vector<MessagePtr>& ms) {
    std::string s;
    for (const auto& m : ms) s += m->record.Payload.view();
    return s;
  };
  EXPECT_EQ(payloads(Drain(*text1)), "ad");
  EXPECT_EQ(payloads(Drain(*raw1)), "b");
  EXPECT_EQ(payloads(Drain(*text2)), "c");
  EXPECT_EQ(payloads(Drain(*all)), "abcde");
  EXPECT_EQ(payloads(Drain(*mux127)), "abcde") << "route 127 is multiplexed, whatever its label";
  EXPECT_TRUE(Drain(*bline).empty()) << "no record has an empty route";
}

TEST_F(HubTest, APerRouteClientIsNotWokenByOtherRoutes) {
  auto text1 = NewClient("1", "text");
  Register({text1});
  bool woken = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await text1->send.WaitMessage(asio::use_awaitable);
        woken = true;
      },
      asio::detached);
  std::vector<vek::Data> others;
  for (int i = 0; i < 3 * static_cast<int>(Outbox::capacity); ++i)
    others.push_back(rec(i % 2 ? "2" : "1", "x", i % 2 ? "text" : "raw"));
  Feed(others);
  EXPECT_FALSE(woken);
  EXPECT_EQ(hub_.Encoded(), 0u) << "nobody wanted them: nothing was encoded";
  EXPECT_EQ(bus_.size(), 0u) << "and the hub went on taking records";
  Feed({rec("1", "mine")});
  EXPECT_TRUE(woken);
  EXPECT_EQ(Wire(*text1), frameOf(false, "", "mine"));
}

TEST_F(HubTest, UnregisterClosesTheOutboxOnce) {
  auto a = NewClient("1", "text"), b = NewClient("1", "text"), stranger = NewClient("1", "text");
  Register({a, b});
  Unregister({a, a, stranger});
  Step();
  EXPECT_TRUE(a->send.Closed());
  EXPECT_FALSE(b->send.Closed());
  EXPECT_FALSE(stranger->send.Closed());
  EXPECT_EQ(hub_.Size(), 1u);
  Feed({rec("1", "only b")});
  EXPECT_EQ(b->send.Size(), 1u);
  EXPECT_EQ(a->send.Size(), 0u);
  // The last of a route leaves; a newcomer of that route is served again.
  Unregister({b});
  Step();
  EXPECT_EQ(hub_.Size(), 0u);
  auto c = NewClient("1", "text");
  Register({c});
  Feed({rec("1", "c")});
  EXPECT_EQ(Wire(*c), frameOf(false, "", "c"));
}

TEST_F(HubTest, RecordsWithoutClientsAreTakenAndDropped) {
  std::vector<vek::Data> many;
  for (int i = 0; i < 50; ++i) many.push_back(rec("1", "x"));
  Feed(many);
  EXPECT_EQ(bus_.size(), 0u);
  EXPECT_EQ(hub_.Encoded(), 0u);
}

TEST_F(HubTest, AFullOutboxHoldsTheHubUntilItsWriterTakesOrEnds) {
  auto slow = NewClient(), other = NewClient();
  Register({slow, other});
  std::vector<vek::Data> batch;
  for (std::size_t i = 0; i < Outbox::capacity + 5; ++i)
    batch.push_back(rec(std::to_string(i), "x"));
  Feed(batch);
  // The slow client's places are full: the hub waits for it (the clients after it wait for the
  // rest of that round).
  EXPECT_EQ(slow->send.Size(), Outbox::capacity);
  std::size_t otherGot = 0;
  auto drainOther = [&] { otherGot += Drain(*other).size(); };
  // Its writer takes one: the hub goes on by one record.
  std::vector<MessagePtr> one;
  slow->send.Take(one, 1);
  Step();
  EXPECT_EQ(slow->send.Size(), Outbox::capacity);
  // Its writer ends (closing the outbox): the hub no longer waits for it.
  slow->send.Close();
  for (int i = 0; i < 10; ++i) {
    drainOther();
    Step(10ms);
  }
  drainOther();
  EXPECT_EQ(otherGot, batch.size()) << "the live client lost nothing";
  EXPECT_EQ(bus_.size(), 0u) << "every record was taken from the bus";
  // Registrations still pass.
  auto late = NewClient();
  Register({late});
  EXPECT_EQ(hub_.Size(), 3u);
}

TEST_F(HubTest, AClientLeavingWhileARecordIsBeingDelivered) {
  // The hub waits on the full outbox of the first client of a route while the second one leaves:
  // the leaving is taken once the round is through, and the others lose nothing.
  auto first = NewClient("1", "text"), leaving = NewClient("1", "text"),
       last = NewClient("1", "text");
  Register({first, leaving, last});
  std::vector<vek::Data> records;
  for (std::size_t i = 0; i < Outbox::capacity + 10; ++i)
    records.push_back(rec("1", std::to_string(i)));
  Feed(records);
  EXPECT_EQ(first->send.Size(), Outbox::capacity);
  Unregister({leaving});
  Step();
  EXPECT_FALSE(leaving->send.Closed()) << "the hub is still in its round";
  // The leaving client's writer ends meanwhile, as it does when its connection breaks.
  leaving->send.Close();
  const std::size_t leftBehind = leaving->send.Size();
  std::vector<std::string> got;
  for (int i = 0; i < 20 && got.size() < records.size(); ++i) {
    for (const auto& m : Drain(*first)) got.emplace_back(m->record.Payload.view());
    Drain(*last);
    Step(10ms);
  }
  ASSERT_EQ(got.size(), records.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
  Step();
  EXPECT_EQ(hub_.Size(), 2u) << "the leaving client was removed";
  Drain(*last);
  Feed({rec("1", "after")});
  EXPECT_EQ(Wire(*last), frameOf(false, "", "after"));
  EXPECT_EQ(leaving->send.Size(), leftBehind) << "nothing more for the leaving client";
}

// A writer as client.cpp runs it, without the socket: waits, takes everything, counts its wakes.
struct FakeWriter {
  explicit FakeWriter(Client& c) : client(c) {}
  asio::awaitable<void> Run() {
    while (!client.send.Closed()) {
      co_await client.send.WaitMessage(asio::use_awaitable);
      ++wakes;
      std::vector<MessagePtr> taken;
      client.send.Take(taken, Outbox::capacity);
      takes.push_back(taken.size());
      for (const auto& m : taken) got.emplace_back(m->record.Payload.view());
    }
  }
  Client& client;
  int wakes = 0;
  std::vector<std::size_t> takes;  // messages per take
  std::vector<std::string> got;
};

asio::awaitable<void> feedCounting(vek::Chan<vek::Data> q, std::vector<vek::Data> records,
                                   std::size_t& fed) {
  for (auto& r : records) {
    co_await q.Send(r);
    ++fed;
  }
}

TEST_F(HubTest, WritersAreWokenWhenTheHubRunsOutOfRecords) {
  // Records queued on the bus go through the hub in several rounds; the writers are told only
  // when the bus queue is empty, so each finds all of them at once, in order.
  auto mux = NewClient(), route = NewClient("1", "text");
  Register({mux, route});
  FakeWriter wm(*mux), wr(*route);
  asio::co_spawn(io_, wm.Run(), asio::detached);
  asio::co_spawn(io_, wr.Run(), asio::detached);
  Step();
  const std::size_t n = Outbox::capacity * 3 / 4;  // more than a round, less than an outbox
  std::vector<vek::Data> records;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < n; ++i) {
    records.push_back(rec("1", std::to_string(i)));
    want.push_back(std::to_string(i));
  }
  Feed(records);
  EXPECT_EQ(wm.wakes, 1) << "one wake for all the rounds";
  EXPECT_EQ(wr.wakes, 1);
  EXPECT_EQ(wm.got, want);
  EXPECT_EQ(wr.got, want);
  // A lone record later is not held back.
  Feed({rec("1", "lone")});
  EXPECT_EQ(wm.wakes, 2);
  ASSERT_FALSE(wr.got.empty());
  EXPECT_EQ(wr.got.back(), "lone");
}

TEST_F(HubTest, WritersAreWokenWhileTheHubStaysBusy) {
  // The bus keeps the hub busy with records for others: a client given a record is told at the
  // latest after an outbox's worth of records, not when the bus goes quiet.
  auto mine = NewClient("1", "text");
  Register({mine});
  std::vector<vek::Data> records{rec("1", "mine")};
  for (std::size_t i = 0; i < 4 * Outbox::capacity; ++i) records.push_back(rec("2", "x"));
  const std::size_t total = records.size();
  std::size_t fed = 0, fedAtWake = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await mine->send.WaitMessage(asio::use_awaitable);
        fedAtWake = fed;
      },
      asio::detached);
  Step();
  asio::co_spawn(io_, feedCounting(bus_, std::move(records), fed), asio::detached);
  Step();
  EXPECT_EQ(fed, total);
  EXPECT_EQ(Wire(*mine), frameOf(false, "", "mine"));
  EXPECT_GT(fedAtWake, 0u);
  EXPECT_LT(fedAtWake, total) << "woken while the bus still had records for the hub";
}

TEST_F(HubTest, AFullOutboxWakesItsWriterAndKeepsOrder) {
  // More records than an outbox holds: the hub wakes the writer before it waits for room, and the
  // writer gets everything in order, in takes no larger than the outbox.
  auto mux = NewClient();
  Register({mux});
  FakeWriter w(*mux);
  asio::co_spawn(io_, w.Run(), asio::detached);
  Step();
  std::vector<vek::Data> records;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 3 * Outbox::capacity + 7; ++i) {
    records.push_back(rec("1", std::to_string(i)));
    want.push_back(std::to_string(i));
  }
  Feed(records);
  EXPECT_EQ(w.got, want);
  EXPECT_GE(w.wakes, 4);
  for (std::size_t t : w.takes) EXPECT_LE(t, Outbox::capacity);
  EXPECT_EQ(bus_.size(), 0u);
}

TEST(Outbox, QuietPushesWaitForAnnounce) {
  asio::io_context io;
  Outbox box;
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await box.WaitMessage(asio::use_awaitable);
        ++woken;
      },
      asio::detached);
  runAMoment(io);
  auto m = std::make_shared<const Message>();
  box.Announce();
  runAMoment(io);
  EXPECT_EQ(woken, 0) << "nothing to announce";
  for (std::size_t i = 0; i < Outbox::capacity; ++i) EXPECT_TRUE(box.TryPushQuiet(m));
  EXPECT_FALSE(box.TryPushQuiet(m)) << "full";
  runAMoment(io);
  EXPECT_EQ(woken, 0) << "quiet pushes do not wake the writer";
  box.Announce();
  EXPECT_EQ(woken, 0) << "never woken inline";
  io.run_for(10ms);
  EXPECT_EQ(woken, 1);
  box.Close();
  EXPECT_FALSE(box.TryPushQuiet(m)) << "closed";
}

TEST(Outbox, TakesInOrderAndWakesEachSideOnce) {
  asio::io_context io;
  Outbox box;
  int writerWoken = 0, hubWoken = 0;
  auto waitMessage = [&]() -> asio::awaitable<void> {
    co_await box.WaitMessage(asio::use_awaitable);
    ++writerWoken;
  };
  asio::co_spawn(io, waitMessage(), asio::detached);
  runAMoment(io);
  EXPECT_EQ(writerWoken, 0);
  auto m = std::make_shared<const Message>();
  for (std::size_t i = 0; i < Outbox::capacity; ++i) EXPECT_TRUE(box.TryPush(m));
  EXPECT_FALSE(box.TryPush(m)) << "full";
  EXPECT_EQ(writerWoken, 0) << "never woken inline";
  runAMoment(io);
  EXPECT_EQ(writerWoken, 1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await box.WaitRoom(asio::use_awaitable);
        ++hubWoken;
      },
      asio::detached);
  runAMoment(io);
  EXPECT_EQ(hubWoken, 0);
  std::vector<MessagePtr> out;
  EXPECT_EQ(box.Take(out, 5), 5u);
  runAMoment(io);
  EXPECT_EQ(hubWoken, 1);
  EXPECT_EQ(box.Take(out, 100), Outbox::capacity - 5);
  EXPECT_EQ(m.use_count(), static_cast<long>(Outbox::capacity) + 1) << "pointers, not copies";
  // Closing wakes a waiting writer; nothing is added after it.
  asio::co_spawn(io, waitMessage(), asio::detached);
  runAMoment(io);
  box.Close();
  box.Close();
  io.run_for(10ms);
  EXPECT_EQ(writerWoken, 2);
  EXPECT_FALSE(box.TryPush(m));
  EXPECT_TRUE(box.Closed());
}

}  // namespace
}  // namespace vekweb
