// Topics from records and records from topics.
#include "vekmqtt/topics.hpp"

#include <fmt/format.h>

#include "vek/log.hpp"

namespace vekmqtt {

Topics setTopics(const TopicSettings& s, bool server) {
  // With the defaults, a client (server false) gets the filter kivo/t/# and the prefix kivo/r/; a
  // server gets the two levels swapped.
  const bool subIsSub = s.reverse == server;
  const std::string& subLevel = subIsSub ? s.sub : s.pub;
  const std::string& pubLevel = subIsSub ? s.pub : s.sub;
  Topics t;
  t.subTopic = s.topic + "/" + subLevel + "/#";
  t.pubTopic = s.topic + "/" + pubLevel + "/";
  t.timestamp = s.timestamp;
  return t;
}

std::string vek2topic(const Topics& t, const vek::Data& record, std::int64_t now) {
  std::string topic;
  // The 12 covers a ten-digit seconds value and its slash; a longer number only makes the string
  // grow.
  topic.reserve(t.pubTopic.size() + 12 + record.Typ.size() + 1 + record.Ch.size());
  topic += t.pubTopic;
  if (t.timestamp) fmt::format_to(std::back_inserter(topic), "{}/", now);
  topic += record.Typ;
  topic += '/';
  topic += record.Ch;
  return topic;
}

TopicParts splitTopic(std::string_view subTopic, std::string_view topic) {
  TopicParts parts;
  // The prefix is the filter up to and including the "/" before "#"; it is cut by length.
  const std::size_t cut = subTopic.empty() ? 0 : subTopic.size() - 1;
  // substr throws when its start lies past the end, so a short topic has to leave here.
  if (topic.size() < cut) return parts;
  std::string_view rest = topic.substr(cut);
  std::string_view levels[3];
  std::size_t n = 0;
  for (;;) {
    std::size_t slash = rest.find('/');
    // Levels after the third are counted but not stored, so a long topic stays within the array
    // and the full count still reaches the log.
    if (n < 3) levels[n] = rest.substr(0, slash);
    ++n;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  parts.segments = n;
  if (n == 2) {
    parts.Typ = levels[0];
    parts.Ch = levels[1];
  } else if (n == 3) {
    // With three levels the first is the timestamp, which is dropped without looking at its text.
    parts.Typ = levels[1];
    parts.Ch = levels[2];
  }
  return parts;
}

vek::Data topic2vek(const Topics& t, std::string_view topic, vek::Bytes payload) {
  TopicParts parts = splitTopic(t.subTopic, topic);
  if (!parts.good()) vek::Logf("\nBad topic {} ({})\n", topic, parts.segments);
  return vek::Data{std::move(parts.Ch), std::move(parts.Typ), std::move(payload)};
}

}  // namespace vekmqtt
