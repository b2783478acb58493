// The hub task, its index of clients, and the outboxes between the hub and the writers.
#include "vekweb/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "vek/log.hpp"
#include "vek/post.hpp"
#include "vekweb/mux.hpp"
#include "vekweb/ws_frames.hpp"

namespace vekweb {

namespace asio = boost::asio;

namespace {
// Records taken from the bus queue in one round: two rounds fill a multiplexed client's outbox,
// and its writer then sends them in one write.
constexpr std::size_t burst = Outbox::capacity / 2;
}  // namespace

MessagePtr Encode(vek::Data td, bool forRoute, bool forMux) {
  auto m = std::make_shared<Message>();
  m->binary = SendAsBinary(td.Typ, td.Payload.view());
  if (forRoute) m->routeFrames = FrameMessage(m->binary, {}, td.Payload.span());
  if (forMux) m->muxFrames = FrameMessage(m->binary, MuxPrefix(td.Ch, td.Typ), td.Payload.span());
  m->record = std::move(td);
  return m;
}

// Outbox

bool Outbox::TryPush(const MessagePtr& m) {
  if (!TryPushQuiet(m)) return false;
  if (n_ == 1) wake(message_);
  return true;
}

std::size_t Outbox::Take(std::vector<MessagePtr>& out, std::size_t max) {
  const bool wasFull = Full();
  std::size_t k = 0;
  for (; k < max && n_ > 0; ++k) {
    out.push_back(std::move((*ring_)[head_]));
    head_ = (head_ + 1) % capacity;
    --n_;
  }
  if (wasFull && k > 0) wake(room_);
  return k;
}

void Outbox::Close() {
  if (closed_) return;
  closed_ = true;
  wake(room_);
  wake(message_);
}

void Outbox::post(std::unique_ptr<Waiter> w) {
  auto ex = w->ex;
  vek::Post(ex, [w = std::move(w)]() { w->Complete(); });
}

// Client and hub

Client::Client(Hub* h, const void* c, std::string route, std::string label)
    : hub(h), conn(c), ch(std::move(route)), typ(std::move(label)), mux(ch == muxChannel) {}

Hub::Hub() : register_(0), unregister(0) {}

Hub::Group* Hub::routeGroup(std::string_view ch, std::string_view typ) {
  key_.assign(ch).push_back('\0');
  key_.append(typ);
  auto it = byRoute_.find(key_);
  return it == byRoute_.end() ? nullptr : &it->second;
}

void Hub::add(std::shared_ptr<Client> c) {
  if (c->slot != Client::notRegistered) return;
  Group* g = &mux_;
  if (!c->mux) {
    key_.assign(c->ch).push_back('\0');
    key_.append(c->typ);
    g = &byRoute_[key_];
  }
  c->group = g;
  c->slot = g->size();
  g->push_back(std::move(c));
  ++size_;
}

void Hub::remove(const std::shared_ptr<Client>& c) {
  Group* g = c->group;
  const std::size_t i = c->slot;
  if (!g || i >= g->size() || (*g)[i] != c) return;
  if (i + 1 != g->size()) {
    (*g)[i] = std::move(g->back());
    (*g)[i]->slot = i;
  }
  g->pop_back();
  if (g->empty() && g != &mux_) {
    key_.assign(c->ch).push_back('\0');
    key_.append(c->typ);
    byRoute_.erase(key_);
  }
  c->group = nullptr;
  c->slot = Client::notRegistered;
  --size_;
  c->send.Close();
}

void Hub::prepare(std::vector<vek::Data>& records, Round& round) {
  round.mux.clear();
  for (std::size_t k = 0; k < round.groups; ++k) round.routed[k].second.clear();
  round.groups = 0;
  const bool anyMux = !mux_.empty();
  for (vek::Data& td : records) {
    Group* g = byRoute_.empty() ? nullptr : routeGroup(td.Ch, td.Typ);
    if (!g && !anyMux) continue;
    MessagePtr m = Encode(std::move(td), g != nullptr, anyMux);
    ++encoded_;
    if (anyMux) round.mux.push_back(m);
    if (!g) continue;
    std::size_t k = 0;
    while (k < round.groups && round.routed[k].first != g) ++k;
    if (k == round.groups) {
      if (k == round.routed.size()) round.routed.emplace_back();
      round.routed[k].first = g;
      ++round.groups;
    }
    round.routed[k].second.push_back(std::move(m));
  }
}

void Hub::announce() {
  for (const auto& c : unannounced_) {
    c->unannounced = false;
    c->send.Announce();
  }
  unannounced_.clear();
  sinceAnnounce_ = 0;
}

void Hub::announceLater(const asio::any_io_executor& ex, vek::Chan<vek::Data> in,
                        std::uint64_t handed) {
  vek::Post(ex, [this, ex, in = std::move(in), handed]() mutable {
    // Records came in meanwhile or wait on the bus queue: the link is still busy with what it
    // read, let the hub take them first.
    if ((handed_ != handed || in.size() > 0) && !unannounced_.empty())
      return announceLater(ex, std::move(in), handed_);
    announcePosted_ = false;
    announce();
  });
}

asio::awaitable<void> Hub::deliver(Group& group, const std::vector<MessagePtr>& messages) {
  // Client after client, each given the whole round; its writer is told later (announce).
  for (std::size_t i = 0; i < group.size(); ++i) {
    // A client stays at its slot while the hub waits here: only the hub changes the index.
    Client& c = *group[i];
    Outbox& out = c.send;
    for (const MessagePtr& m : messages) {
      while (!out.TryPushQuiet(m)) {
        if (out.Closed()) break;
        // Full: wake the writers and wait until this one takes some or ends.
        announce();
        co_await out.WaitRoom(asio::as_tuple(asio::use_awaitable));
      }
      if (out.Closed()) break;
      if (!c.unannounced) {
        c.unannounced = true;
        unannounced_.push_back(group[i]);
      }
    }
  }
}

asio::awaitable<void> Hub::run(vek::Chan<vek::Data> tdGetCh) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<vek::Data> records;
  records.reserve(burst);
  Round round;
  for (;;) {
    // Registrations first, then records; wait only when neither is there.
    if (auto c = register_.TryReceive()) {
      vek::Print("\nHub register");
      add(std::move(*c));
      continue;
    }
    if (auto c = unregister.TryReceive()) {
      remove(*c);
      continue;
    }
    std::optional<vek::Data> first = tdGetCh.TryReceive();
    if (!first) {
      // About to wait for records: tell the writers once the bus link has nothing more in hand.
      if (!unannounced_.empty() && !announcePosted_) {
        announcePosted_ = true;
        announceLater(ex, tdGetCh, handed_);
      }
      auto v = co_await vek::Select(std::nullopt, register_, unregister, tdGetCh);
      if (std::holds_alternative<vek::Closed>(v)) co_return;  // the bus queue was closed
      if (v.index() == 1) {
        vek::Print("\nHub register");
        add(std::move(std::get<1>(v)));
        continue;
      }
      if (v.index() == 2) {
        remove(std::get<2>(v));
        continue;
      }
      first.emplace(std::move(std::get<3>(v)));
    }
    records.push_back(std::move(*first));
    while (records.size() < burst) {
      auto more = tdGetCh.TryReceive();
      if (!more) break;
      records.push_back(std::move(*more));
    }
    sinceAnnounce_ += records.size();
    handed_ += records.size();
    prepare(records, round);
    records.clear();
    if (!round.mux.empty()) co_await deliver(mux_, round.mux);
    for (std::size_t k = 0; k < round.groups; ++k)
      co_await deliver(*round.routed[k].first, round.routed[k].second);
    if (sinceAnnounce_ >= Outbox::capacity) announce();
  }
}

}  // namespace vekweb
