// Topic layout between bus records and MQTT: the subscription filter, the publication prefix and
// the mapping of records to topics and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vek/data.hpp"

namespace vekmqtt {

struct TopicSettings {
  std::string topic = "kivo";
  std::string sub = "t";
  std::string pub = "r";
  bool reverse = false;
  bool timestamp = false;
};

struct Topics {
  std::string subTopic;  // {topic}/{x}/#
  std::string pubTopic;  // {topic}/{y}/, always ending in "/"
  bool timestamp = false;
};

// Chooses which of `sub` and `pub` names the subscription: `sub` exactly when `reverse` and server
// mode are both off or both on, so a server-mode and a client-mode gateway with equal settings
// meet.
Topics setTopics(const TopicSettings& s, bool server);

// The topic of a record: pubTopic, "{now}/" with timestamp on, Typ, "/", Ch.
std::string vek2topic(const Topics& t, const vek::Data& record, std::int64_t now);

// A received topic split into type label and route. `segments` counts the levels after the
// prefix; only 2 and 3 (the seconds level of a timestamped topic) are good. A topic shorter than
// the prefix (the bare {topic}/{x}, which the filter also matches) counts 0 segments.
struct TopicParts {
  std::string Typ;
  std::string Ch;
  std::size_t segments = 0;
  bool good() const { return segments == 2 || segments == 3; }
};
TopicParts splitTopic(std::string_view subTopic, std::string_view topic);

// The record for a received message. A malformed topic is logged as "Bad topic" and still gives
// a record, with empty route and type label.
vek::Data topic2vek(const Topics& t, std::string_view topic, vek::Bytes payload);

}  // namespace vekmqtt
