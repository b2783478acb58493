/*
 * Keeps publications in a queue with a cursor marking the next one to send. NextToSend hands out
 * that entry under a fresh attempt number, which Acked or Failed later reports back. A new
 * connection number rewinds the cursor, so unacknowledged entries go out again in order.
 */
#include "vekmqtt/publish_window.hpp"

namespace vekmqtt {

void PublishWindow::Add(mqttPacket p) {
  entries_.push_back(Entry{std::move(p)});
  ++pending_;
}

std::optional<PublishWindow::Send> PublishWindow::NextToSend(std::uint64_t conn) {
  if (conn != conn_) {
    conn_ = conn;
    cursor_ = 0;
    live_ = 0;
  }
  if (conn == failedConn_) return std::nullopt;
  while (cursor_ < entries_.size() && entries_[cursor_].acked) ++cursor_;
  if (cursor_ == entries_.size()) return std::nullopt;
  Entry& e = entries_[cursor_];
  // Forgetting the superseded attempt makes its late completion a no-op in complete().
  if (e.attempt != 0) attempts_.erase(e.attempt);
  e.attempt = nextAttempt_++;
  e.conn = conn;
  attempts_.emplace(e.attempt, frontSeq_ + cursor_);
  ++cursor_;
  ++live_;
  return Send{&e.packet, e.attempt};
}

PublishWindow::Entry* PublishWindow::complete(std::uint64_t attempt) {
  auto it = attempts_.find(attempt);
  if (it == attempts_.end()) return nullptr;
  // Attempts store sequence numbers because positions shift when the front is popped: with
  // frontSeq_ 5, sequence 7 is entries_[2].
  Entry* e = &entries_[it->second - frontSeq_];
  attempts_.erase(it);
  if (e->conn == conn_) --live_;
  return e;
}

void PublishWindow::popAcked() {
  while (!entries_.empty() && entries_.front().acked) {
    entries_.pop_front();
    ++frontSeq_;
    if (cursor_ > 0) --cursor_;
  }
}

void PublishWindow::Acked(std::uint64_t attempt) {
  Entry* e = complete(attempt);
  if (e == nullptr) return;
  e->acked = true;
  // Frees the payload now, as the entry may stay queued behind an older unacknowledged one.
  e->packet = {};
  --pending_;
  popAcked();
}

std::uint64_t PublishWindow::Failed(std::uint64_t attempt) {
  Entry* e = complete(attempt);
  if (e == nullptr) return 0;
  e->attempt = 0;
  failedConn_ = e->conn;
  return e->conn;
}

}  // namespace vekmqtt
