// vekmqtt's MQTT side: start-up, the publisher task and the fan-out of broker messages.
#include "vekmqtt/mqtt_side.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <ctime>
#include <utility>
#include <vector>

#include "mqtt/client.hpp"
#include "vek/chan.hpp"
#include "vek/codec.hpp"
#include "vek/log.hpp"

namespace vekmqtt {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(std::string_view text) {
  vek::Log(text);
  vek::Exit(1);
}

// Tasks of the MQTT side end only with the process; anything escaping one is a fault.
constexpr vek::FatalOnException mqttTaskFailed{"MQTT task failed"};

// The most messages, and about the most bytes, the fan-out encodes into one shared frame.
constexpr std::size_t maxRun = 64;
constexpr std::size_t maxRunBytes = 16 * 1024;

}  // namespace

struct MqttSide::State {
  State(asio::any_io_executor e, LinkTable& t) : ex(std::move(e)), tdPutChs(t) {}

  asio::any_io_executor ex;
  LinkTable& tdPutChs;
  MqttSettings set;
  Topics topics;
  std::uint8_t qos = 1;
  std::string address;
  std::unique_ptr<mqtt::Client> mq;
  vek::Chan<mqttPacket> pubChan{pubChanSize};
  // Publications taken by Publish that are not in the client's window yet: in pubChan, handed
  // straight to the waiting publisher task, or held by it while the window is full. Neither
  // pubChan nor the client counts the last two.
  std::size_t queued = 0;
  vek::Chan<mqtt::Message> received{subChanSize};  // the subscription queue
  MqttCounters counters;                           // metrics
};

namespace {

using StatePtr = std::shared_ptr<MqttSide::State>;

// Moves publications from pubChan into the client's window, in order; waits while it is full.
asio::awaitable<void> publisher(StatePtr st) {
  // Receive suspends only when pubChan is empty: what waits is taken without a wake-up each.
  while (std::optional<mqttPacket> p = co_await st->pubChan.Receive()) {
    boost::system::error_code ec;
    if (!st->mq->TryPublish(p->TopicName, p->Payload, ec))
      ec = co_await st->mq->Publish(std::move(p->TopicName), std::move(p->Payload));
    --st->queued;  // in the window now, counted by the client
    if (ec) fatal(fmt::format("MQTT publish failed: {}", ec.message()));
  }
}

// Hands each received message to the writer of every open link, one link after the other: encoded
// once into one frame that every writer writes as it is. Messages already waiting behind it are
// encoded into the same shared frame, one after the other: a link then takes a run of messages as
// one queue entry and writes it with one system call. (With verbose output each message goes
// alone, so that its lines keep their order.)
asio::awaitable<void> subscriber(StatePtr st) {
  std::uint64_t version = ~std::uint64_t{0};
  std::vector<vek::Chan<vek::SharedFrame>> writers;
  std::vector<vek::Data> run;
  while (std::optional<mqtt::Message> next = co_await st->received.Receive()) {
    mqtt::Message& m = *next;
    ++st->counters.received;  // metrics
    vek::Data record = topic2vek(st->topics, m.topic, m.payload);
    if (std::uint64_t v = st->tdPutChs.Version(); v != version) {
      version = v;
      writers = st->tdPutChs.Writers();
    }
    vek::SharedFrame frame;
    if (!st->set.verbose && !vek::Verbose.load(std::memory_order_relaxed)) {
      // The frame is all the links need: the messages' bytes go before the fan-out may wait.
      run.clear();
      run.push_back(std::move(record));
      m.payload = {};
      std::size_t bytes = m.topic.size() + run.back().Payload.size();
      while (run.size() < maxRun && bytes < maxRunBytes) {
        std::optional<mqtt::Message> more = st->received.TryReceive();
        if (!more) break;
        ++st->counters.received;  // metrics
        bytes += more->topic.size() + more->payload.size();
        run.push_back(topic2vek(st->topics, more->topic, std::move(more->payload)));
      }
      frame = vek::SharedFrame::Encode(run, vek::LabelTable::Full());
      run.clear();
    } else {
      frame = vek::SharedFrame::Encode(record, vek::LabelTable::Full());
    }
    for (auto& w : writers) {
      vek::SharedFrame f = frame;
      // False when the link ended meanwhile and closed its writer queue: nothing more to do.
      if (!w.TrySend(f)) (void)co_await w.SendUnlessClosed(std::move(f));
    }
    if (st->set.verbose)
      vek::Printf("Subscribed from Topic: {} Ch: {}, Typ: {}, Payload 0x{}\n", m.topic, record.Ch,
                  record.Typ, vek::Hex(record.Payload.span()));
  }
}

mqtt::ClientOptions clientOptions(const MqttSettings& s, std::uint8_t qos) {
  mqtt::ClientOptions o;
  o.host = s.murl;
  o.port = static_cast<std::uint16_t>(s.mport);
  o.tls = s.tls;
  o.cafile = s.cafile;
  o.certfile = s.certfile;
  o.keyfile = s.keyfile;
  o.verbose = s.verbose;
  auto& c = o.session;
  c.clientId = s.clientid;
  c.user = s.user;
  c.password = s.passwd;
  c.cleanSession = !s.persist;
  c.qos = qos;
  // At qos 0 nothing is acknowledged: the window only bounds what waits to be written.
  c.window = static_cast<std::size_t>(qos == 0 ? std::max<std::int64_t>(s.inflight, qos0Window)
                                               : s.inflight);
  c.availability = s.availability;
  c.maxPacket = static_cast<std::size_t>(s.maxpacket);
  return o;
}

}  // namespace

std::string brokerAddress(const MqttSettings& s) {
  return fmt::format("{}://{}:{}", s.tls ? "ssl" : "tcp", s.murl, s.mport);
}

MqttSide::MqttSide(asio::any_io_executor ex, LinkTable& tdPutChs)
    : st_(std::make_shared<State>(std::move(ex), tdPutChs)) {}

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
  if (st->set.maxpacket < 16 || st->set.maxpacket > maxMaxPacket)
    fatal(fmt::format("{} is an invalid value for maxpacket! 16 to {} are possible",
                      st->set.maxpacket, maxMaxPacket));
  vek::Printf(
      "<-> MQTT broker {}, User: {}, ClientID: {}\nPublish topic = {}{}, Subscribe topic = {}, qos "
      "= {}\n",
      st->address, st->set.user, st->set.clientid, st->topics.pubTopic,
      st->topics.timestamp ? "timestamp/" : "", st->topics.subTopic, st->qos);

  st->mq = std::make_unique<mqtt::Client>(st->ex, clientOptions(st->set, st->qos), st->received);
  std::string err = co_await st->mq->Connect();
  if (!err.empty()) fatal(fmt::format("MQTT connect to {} failed: {}", st->address, err));

  asio::co_spawn(st->ex, subscriber(st), mqttTaskFailed);
  asio::co_spawn(st->ex, publisher(st), mqttTaskFailed);

  err = co_await st->mq->Subscribe(st->topics.subTopic);
  if (!err.empty()) fatal(fmt::format("MQTT subscribe to {} failed: {}", st->topics.subTopic, err));
}

asio::awaitable<void> MqttSide::Publish(const vek::Data& record) {
  State& st = *st_;
  const std::int64_t now = st.topics.timestamp ? static_cast<std::int64_t>(std::time(nullptr)) : 0;
  mqttPacket p{vek2topic(st.topics, record, now), record.Payload};
  std::string topic = st.set.verbose ? p.TopicName : std::string();
  ++st.counters.published;  // metrics
  ++st.queued;
  if (!st.pubChan.TrySend(p)) co_await st.pubChan.Send(std::move(p));
  if (st.set.verbose)
    vek::Printf("[{}] Published to Topic: {}, Ch: {}, Typ: {}, Payload: 0x{}\n", st.pubChan.size(),
                topic, record.Ch, record.Typ, vek::Hex(record.Payload.span()));
}

std::size_t MqttSide::Unsent() const {
  return st_->queued + (st_->mq ? st_->mq->Pending() : 0);
}

std::uint64_t MqttSide::Completed() const {
  return st_->mq ? st_->mq->Completed() : 0;
}

const MqttCounters& MqttSide::Counters() const {
  return st_->counters;
}

std::uint64_t MqttSide::Reconnects() const {
  return st_->mq ? st_->mq->Reconnects() : 0;
}

bool MqttSide::Connected() const {
  return st_->mq && st_->mq->Connected();
}

}  // namespace vekmqtt
