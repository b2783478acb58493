// The MQTT side against a real broker: what it reports as not yet sent, which decides when a
// client-mode gateway whose link has ended may exit.
#include "vekmqtt/mqtt_side.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "tests/vekmqtt/mosquitto.hpp"
#include "vekmqtt/link_table.hpp"

namespace vekmqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

vek::Data record(const std::string& payload) {
  return {"1", "text", vek::Bytes::Copy(payload)};
}

// A publication counts as unsent from the moment Publish takes it until the broker has
// acknowledged it: also while the publisher task has it in hand, whether it was handed straight to
// the waiting task or the task waits with it for room in the window. Until it counted those, a
// gateway whose link had ended could see nothing unsent and exit with a publication still to go.
TEST(MqttSide, CountsEveryPublicationUntilTheBrokerHasIt) {
  vekmqtt_test::Broker broker;
  asio::io_context io;
  LinkTable links;
  MqttSide side(io.get_executor(), links);
  MqttSettings s;
  s.murl = "127.0.0.1";
  s.mport = broker.port();
  s.qos = 1;
  s.inflight = 1;
  // The arguments below are named, not temporaries in the co_await expressions: g++ 12 destroys
  // such temporaries twice.
  const Topics topics{"kivo/t/#", "kivo/r/", false};
  std::size_t afterPublish = 0, whileHeld = 0, atEnd = 99;
  std::uint64_t completed = 0;
  std::exception_ptr failed;
  auto body = [&]() -> asio::awaitable<void> {
    co_await side.Init(s, topics);
    // Nothing is acknowledged while the broker is frozen.
    broker.Pause();
    // The first goes straight to the waiting publisher task, the others into the queue.
    for (const char* p : {"a", "b", "c"}) {
      const vek::Data r = record(p);
      co_await side.Publish(r);
    }
    afterPublish = side.Unsent();
    // The publisher puts the first into the window (room for one) and waits with the second.
    for (int i = 0; i < 5; ++i) co_await asio::post(io, asio::use_awaitable);
    whileHeld = side.Unsent();
    broker.Resume();
    asio::steady_timer tick(io);
    for (int i = 0; i < 1000 && side.Completed() < 3; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    completed = side.Completed();
    atEnd = side.Unsent();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failed = e;
    io.stop();
  });
  io.run_for(30s);
  broker.Resume();
  if (failed) std::rethrow_exception(failed);
  EXPECT_EQ(afterPublish, 3u);
  EXPECT_EQ(whileHeld, 3u);
  EXPECT_EQ(completed, 3u);
  EXPECT_EQ(atEnd, 0u);
}

}  // namespace
}  // namespace vekmqtt
