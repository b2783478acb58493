// Tests of the hub's clients and of the task that offers them each record.
#include "vekweb/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vekweb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

vek::Data rec(std::string ch, std::string payload) {
  return vek::Data{std::move(ch), "text", vek::Bytes::Copy(payload)};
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
  void SetUp() override { asio::co_spawn(io_, hub_->run(bus_), asio::detached); }
  void Step(std::chrono::milliseconds t = 50ms) {
    io_.restart();
    io_.run_for(t);
  }
  std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(hub_.get(), nullptr); }
  void Register(std::vector<std::shared_ptr<Client>> cs) {
    asio::co_spawn(io_, sendAll(hub_->register_, std::move(cs)), asio::detached);
    Step();
  }
  void Feed(std::vector<vek::Data> rs) {
    asio::co_spawn(io_, feed(bus_, std::move(rs)), asio::detached);
    Step();
  }

  asio::io_context io_;
  std::shared_ptr<Hub> hub_ = newHub();
  vek::Chan<vek::Data> bus_{10};
};

TEST_F(HubTest, EveryClientGetsEveryRecordWithTheSamePayloadBytes) {
  auto a = NewClient(), b = NewClient();
  ::testing::internal::CaptureStdout();
  Register({a, b});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nHub register\nHub register");
  EXPECT_EQ(hub_->Size(), 2u);
  auto r = rec("1", "payload");
  Feed({r, rec("2", "x")});
  for (auto& c : {a, b}) {
    auto first = c->send.TryReceive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Payload.data(), r.Payload.data()) << "shared, not copied";
    EXPECT_EQ(c->send.TryReceive()->Ch, "2");
  }
}

TEST_F(HubTest, UnregisterClosesTheQueueOnce) {
  auto a = NewClient(), b = NewClient(), stranger = NewClient();
  Register({a, b});
  asio::co_spawn(io_, sendAll(hub_->unregister, {a, a, stranger}), asio::detached);
  Step();
  EXPECT_TRUE(a->send.closed());
  EXPECT_FALSE(b->send.closed());
  EXPECT_FALSE(stranger->send.closed());
  EXPECT_EQ(hub_->Size(), 1u);
  Feed({rec("1", "only b")});
  EXPECT_EQ(b->send.size(), 1u);
}

TEST_F(HubTest, RecordsWithoutClientsAreTakenAndDropped) {
  std::vector<vek::Data> many;
  for (int i = 0; i < 50; ++i) many.push_back(rec("1", "x"));
  Feed(many);
  EXPECT_EQ(bus_.size(), 0u);
}

TEST_F(HubTest, AFullQueueHoldsTheHubUntilItsWriterTakesOrEnds) {
  auto slow = NewClient(), other = NewClient();
  Register({slow, other});
  std::vector<vek::Data> batch;
  for (int i = 0; i < 25; ++i) batch.push_back(rec(std::to_string(i), "x"));
  Feed(batch);
  // The slow client's 20 places are full: the hub waits for it (the clients after it wait for
  // the rest of that round).
  EXPECT_EQ(slow->send.size(), Client::sendQueueSize);
  std::size_t otherGot = 0;
  auto drainOther = [&] {
    while (other->send.TryReceive()) ++otherGot;
  };
  // Its writer takes one: the hub goes on by one record.
  slow->send.TryReceive();
  Step();
  EXPECT_EQ(slow->send.size(), Client::sendQueueSize);
  // Its writer ends (closing the queue): the hub no longer waits for it.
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
  EXPECT_EQ(hub_->Size(), 3u);
}

}  // namespace
}  // namespace vekweb
