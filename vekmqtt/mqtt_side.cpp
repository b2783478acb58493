#include "vekmqtt/mqtt_side.hpp"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vek/chan.hpp"
#include "vek/codec.hpp"
#include "vek/log.hpp"
#include "vekmqtt/backoff.hpp"
#include "vekmqtt/publish_window.hpp"

namespace vekmqtt {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(std::string_view text) {
  vek::Log(text);
  vek::Exit(1);
}

// While publications complete at least this often, the library's threads publish the records
// that arrive meanwhile.
constexpr auto handOverGap = std::chrono::milliseconds(1);

// Tasks of the MQTT side end only with the process; anything escaping one is a fault.
constexpr vek::FatalOnException mqttTaskFailed{"MQTT task failed"};

std::string connackMeaning(int rc) {
  switch (rc) {
    case 1:
      return " (unacceptable protocol version)";
    case 2:
      return " (identifier rejected)";
    case 3:
      return " (server unavailable)";
    case 4:
      return " (bad user name or password)";
    case 5:
      return " (not authorized)";
    default:
      return "";
  }
}

// Completion of one client operation (connect, subscribe), called on a library thread and
// received by the one task that waits for it.
struct OpListener final : mqtt::iaction_listener {
  vek::Chan<vek::Signal> done{1};
  void on_success(const mqtt::token&) override { done.TrySend(vek::Signal{}); }
  void on_failure(const mqtt::token&) override { done.TrySend(vek::Signal{}); }
};

struct OpResult {
  bool ok = false;
  int rc = 0;
  std::string text;
  bool sessionPresent = false;
};

}  // namespace

struct MqttSide::State {
  State(asio::any_io_executor e, LinkTable& t) : ex(std::move(e)), tdPutChs(t) {}

  // Publication completions, called on the library's threads. A success is handled right there,
  // and the thread goes on to publish what waits: the library's threads then do all the
  // publishing while the broker keeps up, instead of contending with ours for its locks on every
  // message. Failures are handed to the io_context in batches.
  struct PublishListener final : mqtt::iaction_listener {
    State* st = nullptr;
    void on_success(const mqtt::token& t) override { st->acked(attemptOf(t)); }
    void on_failure(const mqtt::token& t) override {
      Failure f{attemptOf(t), t.get_return_code()};
      State* s = st;
      bool first;
      {
        std::lock_guard lk(s->failMu);
        first = s->failList.empty();
        s->failList.push_back(f);
      }
      if (first) asio::post(s->ex, [s] { s->failures(); });
    }
    static std::uint64_t attemptOf(const mqtt::token& t) {
      return reinterpret_cast<std::uintptr_t>(t.get_user_context());
    }
  };
  struct Failure {
    std::uint64_t attempt;
    int rc;
  };

  asio::any_io_executor ex;
  LinkTable& tdPutChs;
  MqttSettings set;
  Topics topics;
  std::uint8_t qos = 1;
  std::string address;

  // The client of the current connection. Without a kept session every connection gets a client
  // of its own: the library would otherwise send publications still queued from the lost
  // connection ahead of the older ones we send again, out of order. A retired client is
  // destroyed once it has been idle for a while.
  std::shared_ptr<mqtt::async_client> mq;
  std::shared_ptr<std::atomic<int>> mqBusy;  // its message callbacks in progress
  struct Retired {
    std::shared_ptr<mqtt::async_client> client;
    std::shared_ptr<std::atomic<int>> busy;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Retired> retired;
  mqtt::connect_options opts;
  int version = MQTTVERSION_3_1_1;  // the level the broker accepted
  OpListener connectDone;
  OpListener subscribeDone;
  PublishListener publishDone;

  vek::Chan<mqttPacket> pubChan{pubChanSize};
  vek::Chan<mqtt::const_message_ptr> mqttCh{subChanSize};

  // Publishing, from the io_context or a library thread. One thread at a time publishes (the one
  // that set `sending`), in window order, without holding sendMu while it calls the library.
  std::mutex sendMu;
  PublishWindow window{1};
  std::deque<mqttPacket> ahead;  // taken from pubChan, not yet in the window
  bool connected = false;
  std::uint64_t conn = 0;  // number of the current connection, from 1
  bool sending = false;
  std::vector<PublishWindow::Send> batch;          // of the publishing thread
  std::chrono::steady_clock::time_point lastDone;  // of the latest completion
  asio::steady_timer kickTimer{ex};
  bool kickArmed = false;
  std::atomic<std::uint64_t> completed{0};
  MqttCounters counters;  // metrics: io_context only

  std::mutex failMu;
  std::vector<Failure> failList;   // filled by the library's threads
  std::vector<Failure> failBatch;  // being handled on the io_context

  vek::Chan<vek::Signal> lost{1};  // the connection may be lost

  // A publication completed: on a library thread, which then publishes what waits.
  void acked(std::uint64_t attempt) {
    std::unique_lock lk(sendMu);
    window.Acked(attempt);
    completed.fetch_add(1, std::memory_order_relaxed);
    lastDone = std::chrono::steady_clock::now();
    pumpLocked(lk);
  }

  // Publishes what waits, called on the io_context. While completions keep coming, the thread of
  // the next one publishes instead; a record waits for it at most handOverGap, then a timer
  // publishes it from here.
  void kick() {
    std::unique_lock lk(sendMu);
    if (window.Idle(conn) || std::chrono::steady_clock::now() - lastDone > handOverGap) {
      pumpLocked(lk);
      return;
    }
    lk.unlock();
    if (kickArmed) return;
    kickArmed = true;
    kickTimer.expires_after(handOverGap);
    kickTimer.async_wait([this](boost::system::error_code ec) {
      kickArmed = false;
      if (!ec) kick();
    });
  }

  // Takes packets from pubChan several at a time, so that a forwarding task waiting for room
  // there is woken once for all of them, not once per publication.
  void takeAhead() {
    for (std::size_t i = 0; i < takeAheadSize; ++i) {
      auto p = pubChan.TryReceive();
      if (!p) break;
      ahead.push_back(std::move(*p));
    }
  }

  // Fills the window from pubChan and publishes what it offers, in order, until nothing is left.
  void pumpLocked(std::unique_lock<std::mutex>& lk) {
    if (sending) return;  // the publishing thread looks again before it stops
    sending = true;
    for (;;) {
      while (window.HasRoom()) {
        if (ahead.empty()) takeAhead();
        if (ahead.empty()) break;
        window.Add(std::move(ahead.front()));
        ahead.pop_front();
      }
      batch.clear();
      if (connected)
        while (auto s = window.NextToSend(conn)) batch.push_back(*s);
      if (batch.empty()) break;
      // The packets stay in place meanwhile: only this thread adds to the window, and a packet
      // is released only after its completion, which comes after it is sent.
      std::shared_ptr<mqtt::async_client> cli = mq;
      lk.unlock();
      for (const PublishWindow::Send& s : batch) send(*cli, s);
      lk.lock();
    }
    sending = false;
  }

  void failures() {
    {
      std::lock_guard lk(failMu);
      failBatch.swap(failList);
    }
    for (const Failure& f : failBatch) failed(f.attempt, f.rc);
    failBatch.clear();
  }

  void failed(std::uint64_t attempt, int rc) {
    std::unique_lock lk(sendMu);
    const std::uint64_t on = window.Failed(attempt);
    const bool current = on == conn && connected;
    lk.unlock();  // the library is never called with sendMu held
    // A sending of the current connection that fails while the client still counts itself
    // connected is a real failure of the publication, not a lost connection.
    if (current && mq->is_connected())
      fatal(fmt::format("MQTT publish failed: {}", mqtt::exception(rc).what()));
    if (on != 0) lost.TrySend(vek::Signal{});
  }

  // Creates a client with our callbacks; throws mqtt::exception.
  void newClient() {
    auto busy = std::make_shared<std::atomic<int>>(0);
    // No persistence object: messages in flight are kept in memory only.
    // The library refuses publications beyond its buffer limit (100 by default) even while
    // connected; our window is the bound.
    mqtt::create_options co(MQTTVERSION_DEFAULT, static_cast<int>(2 * maxInflight));
    auto cli = std::make_shared<mqtt::async_client>(address, set.clientid, co, nullptr);
    // The library keeps a trace of every packet in memory, formatted, unless asked not to.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    State* self = this;
    cli->set_connection_lost_handler(
        [self](const std::string&) { self->lost.TrySend(vek::Signal{}); });
    // Runs on the library's delivery thread: waits there while the subscription queue is full,
    // so the client delivers nothing further until there is room (never blocks the io_context).
    cli->set_message_callback([self, busy](mqtt::const_message_ptr m) {
      busy->fetch_add(1);
      self->mqttCh.SendBlocking(std::move(m));
      busy->fetch_sub(1);
    });
    std::lock_guard lk(sendMu);
    if (mq) retired.push_back({std::move(mq), std::move(mqBusy), std::chrono::steady_clock::now()});
    mq = std::move(cli);
    mqBusy = std::move(busy);
  }

  void reapRetired() {
    constexpr auto idle = std::chrono::seconds(30);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(retired,
                  [&](const Retired& r) { return now - r.since > idle && r.busy->load() == 0; });
  }

  // Called without sendMu: the library may call back into acked() on this thread.
  void send(mqtt::async_client& cli, const PublishWindow::Send& s) {
    const mqttPacket& p = *s.packet;
    try {
      cli.publish(p.TopicName, p.Payload.data(), p.Payload.size(), qos, false,
                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.attempt)), publishDone);
    } catch (const mqtt::exception& e) {
      if (e.get_return_code() != MQTTASYNC_DISCONNECTED)
        fatal(fmt::format("MQTT publish failed: {}", e.what()));
      {
        std::lock_guard lk(sendMu);
        window.Failed(s.attempt);
      }
      lost.TrySend(vek::Signal{});
    }
  }

  void setConnected(bool up) {
    std::lock_guard lk(sendMu);
    if (up) ++conn;
    connected = up;
  }
};

namespace {

using StatePtr = std::shared_ptr<MqttSide::State>;

OpResult tokenResult(const mqtt::token_ptr& tok) {
  OpResult r;
  try {
    // The listener runs once the token is complete, so this does not wait.
    tok->wait();
    r.ok = true;
  } catch (const mqtt::exception& e) {
    r.rc = e.get_return_code();
    r.text = e.what();
  }
  return r;
}

asio::awaitable<OpResult> connectOnce(StatePtr st, int version) {
  st->opts.set_mqtt_version(version);
  mqtt::token_ptr tok;
  try {
    tok = st->mq->connect(st->opts, nullptr, st->connectDone);
  } catch (const mqtt::exception& e) {
    co_return OpResult{false, e.get_return_code(), e.what(), false};
  }
  co_await st->connectDone.done.Receive();
  OpResult r = tokenResult(tok);
  if (r.ok)
    r.sessionPresent = tok->get_connect_response().is_session_present();
  else if (r.rc > 0)
    r.text += connackMeaning(r.rc);
  co_return r;
}

asio::awaitable<OpResult> subscribeOnce(StatePtr st) {
  mqtt::token_ptr tok;
  try {
    tok = st->mq->subscribe(st->topics.subTopic, st->qos, nullptr, st->subscribeDone);
  } catch (const mqtt::exception& e) {
    co_return OpResult{false, e.get_return_code(), e.what(), false};
  }
  co_await st->subscribeDone.done.Receive();
  co_return tokenResult(tok);
}

// Re-establishes a lost connection: at once, then after 1 s, doubling up to 10 minutes.
asio::awaitable<void> reconnector(StatePtr st) {
  asio::steady_timer timer(st->ex);
  for (;;) {
    co_await st->lost.Receive();
    if (st->mq->is_connected()) continue;  // a late report about a connection already replaced
    st->setConnected(false);
    if (st->set.verbose) vek::Logf("MQTT connection to {} lost", st->address);
    st->reapRetired();
    if (!st->set.persist) {
      try {
        st->newClient();
      } catch (const mqtt::exception& e) {
        fatal(fmt::format("MQTT client for {}: {}", st->address, e.what()));
      }
    }
    Backoff backoff;
    for (;;) {
      auto wait = backoff.Next();
      if (wait.count() > 0) {
        timer.expires_after(wait);
        co_await timer.async_wait(asio::use_awaitable);
      }
      OpResult r = co_await connectOnce(st, st->version);
      if (!r.ok) {
        if (st->set.verbose) vek::Logf("MQTT reconnect to {} failed: {}", st->address, r.text);
        continue;
      }
      st->setConnected(true);
      ++st->counters.reconnects;  // metrics
      if (st->set.verbose) vek::Logf("MQTT reconnected to {}", st->address);
      // Without the old session the subscription is gone: make it again, or nothing more would
      // arrive from the broker.
      if (!r.sessionPresent) {
        OpResult s = co_await subscribeOnce(st);
        if (!s.ok && st->mq->is_connected())
          fatal(fmt::format("MQTT subscribe to {} failed: {}", st->topics.subTopic, s.text));
        if (!s.ok) st->lost.TrySend(vek::Signal{});
      }
      st->kick();
      break;
    }
  }
}

// Hands each received message to the writer of every open link, one link after the other: encoded
// once into one frame that every writer writes as it is.
asio::awaitable<void> subscriber(StatePtr st) {
  std::uint64_t version = ~std::uint64_t{0};
  std::vector<vek::Chan<vek::SharedFrame>> writers;
  for (;;) {
    mqtt::const_message_ptr m = co_await st->mqttCh.Receive();
    ++st->counters.received;  // metrics
    const std::string& payload = m->get_payload();
    // The record's payload refers into the received message: no copy before the frame.
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
    vek::Data td =
        topic2vek(st->topics, m->get_topic(),
                  vek::Bytes(std::shared_ptr<const std::uint8_t[]>(m, p), p, payload.size()));
    if (std::uint64_t v = st->tdPutChs.Version(); v != version) {
      version = v;
      writers = st->tdPutChs.Writers();
    }
    const vek::SharedFrame frame = vek::SharedFrame::Encode(td);
    if (!st->set.verbose) {
      // The frame is all the links need: the message's bytes go before the fan-out may wait.
      td.Payload = {};
      m.reset();
    }
    for (auto& w : writers) {
      vek::SharedFrame f = frame;
      if (w.TrySend(f)) continue;
      try {
        co_await w.Send(std::move(f));
      } catch (const boost::system::system_error&) {
        // The link ended meanwhile and closed its writer queue.
      }
    }
    if (st->set.verbose)
      vek::Printf("Subscribed from Topic: {} Ch: {}, Typ: {}, Payload 0x{}\n", m->get_topic(),
                  td.Ch, td.Typ, vek::Hex(td.Payload.span()));
  }
}

}  // namespace

std::string brokerAddress(const MqttSettings& s) {
  return fmt::format("tcp://{}:{}", s.murl, s.mport);
}

MqttSide::MqttSide(asio::any_io_executor ex, LinkTable& tdPutChs)
    : st_(std::make_shared<State>(std::move(ex), tdPutChs)) {
  st_->publishDone.st = st_.get();
}

asio::awaitable<void> MqttSide::Init(MqttSettings s, Topics t) {
  StatePtr st = st_;
  st->set = std::move(s);
  st->topics = std::move(t);
  st->qos = static_cast<std::uint8_t>(st->set.qos & 0xff);
  st->address = brokerAddress(st->set);

  // mqttClient: settings, checks, the start-up line, the client.
  if (st->qos > 2)
    fatal(fmt::format("{} is an invalid value for qos! 0, 1 and 2 are possible", st->qos));
  if (st->set.inflight < 1 || st->set.inflight > maxInflight)
    fatal(fmt::format("{} is an invalid value for inflight! 1 to {} are possible", st->set.inflight,
                      maxInflight));
  // At qos 0 nothing is acknowledged: the window only bounds what the library holds unwritten.
  st->window = PublishWindow(static_cast<std::size_t>(
      st->qos == 0 ? std::max<std::int64_t>(st->set.inflight, qos0Window) : st->set.inflight));
  vek::Printf(
      "<-> MQTT broker {}, User: {}, ClientID: {}\nPublish topic = {}{}, Subscribe topic = {}, qos "
      "= {}\n",
      st->address, st->set.user, st->set.clientid, st->topics.pubTopic,
      st->topics.timestamp ? "timestamp/" : "", st->topics.subTopic, st->qos);

  auto& o = st->opts;
  o.set_clean_session(!st->set.persist);
  o.set_keep_alive_interval(30);
  o.set_connect_timeout(30);
  o.set_automatic_reconnect(false);
  // Our own window bounds what is in flight; the library's limit must never hold a sending back.
  o.set_max_inflight(static_cast<int>(maxInflight));
  if (!st->set.user.empty()) {
    o.set_user_name(st->set.user);
    if (!st->set.passwd.empty()) o.set_password(st->set.passwd);
  }
  try {
    st->newClient();
  } catch (const mqtt::exception& e) {
    fatal(fmt::format("MQTT client for {}: {}", st->address, e.what()));
  }

  OpResult r = co_await connectOnce(st, MQTTVERSION_3_1_1);
  if (!r.ok && r.rc == 1) {
    r = co_await connectOnce(st, MQTTVERSION_3_1);
    if (r.ok) st->version = MQTTVERSION_3_1;
  }
  if (!r.ok) fatal(fmt::format("MQTT connect to {} failed: {}", st->address, r.text));
  st->setConnected(true);
  st->kick();  // records may have arrived meanwhile

  asio::co_spawn(st->ex, subscriber(st), mqttTaskFailed);
  asio::co_spawn(st->ex, reconnector(st), mqttTaskFailed);

  OpResult sub = co_await subscribeOnce(st);
  if (!sub.ok) fatal(fmt::format("MQTT subscribe to {} failed: {}", st->topics.subTopic, sub.text));
}

asio::awaitable<void> MqttSide::Publish(const vek::Data& td) {
  State& st = *st_;
  const std::int64_t now = st.topics.timestamp ? static_cast<std::int64_t>(std::time(nullptr)) : 0;
  mqttPacket p{vek2topic(st.topics, td, now), td.Payload};
  std::string topic = st.set.verbose ? p.TopicName : std::string();
  ++st.counters.published;  // metrics
  if (!st.pubChan.TrySend(p)) co_await st.pubChan.Send(std::move(p));
  st.kick();
  if (st.set.verbose)
    vek::Printf("[{}] Published to Topic: {}, Ch: {}, Typ: {}, Payload: 0x{}\n", st.pubChan.size(),
                topic, td.Ch, td.Typ, vek::Hex(td.Payload.span()));
}

std::size_t MqttSide::Unsent() const {
  std::lock_guard lk(st_->sendMu);
  return st_->pubChan.size() + st_->ahead.size() + st_->window.Pending();
}

std::uint64_t MqttSide::Completed() const {
  return st_->completed.load(std::memory_order_relaxed);
}

// metrics
const MqttCounters& MqttSide::Counters() const {
  return st_->counters;
}

bool MqttSide::Connected() const {
  std::lock_guard lk(st_->sendMu);
  return st_->connected;
}

}  // namespace vekmqtt
