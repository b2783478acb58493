// Topic roles, record-to-topic and topic-to-record mapping.
#include "vekmqtt/topics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vek/capture.hpp"

namespace vekmqtt {
namespace {

// Equal reverse and server values put t in the filter, unequal ones r; the four rows are all the
// combinations.
TEST(SetTopics, RolesByReverseAndMode) {
  struct Case {
    bool reverse, server;
    const char* sub;
    const char* pub;
  };
  const Case cases[] = {
      {false, false, "kivo/t/#", "kivo/r/"},
      {false, true, "kivo/r/#", "kivo/t/"},
      {true, false, "kivo/r/#", "kivo/t/"},
      {true, true, "kivo/t/#", "kivo/r/"},
  };
  for (const Case& c : cases) {
    TopicSettings s;
    s.reverse = c.reverse;
    Topics t = setTopics(s, c.server);
    EXPECT_EQ(t.subTopic, c.sub) << "reverse " << c.reverse << " server " << c.server;
    EXPECT_EQ(t.pubTopic, c.pub) << "reverse " << c.reverse << " server " << c.server;
  }
}

TEST(SetTopics, UsesConfiguredLevels) {
  // The values are topic, sub, pub, reverse and timestamp, in that order. The topic may itself
  // contain a slash, since setTopics only joins strings.
  TopicSettings s{"plant/7", "down", "up", false, true};
  Topics t = setTopics(s, false);
  EXPECT_EQ(t.subTopic, "plant/7/down/#");
  EXPECT_EQ(t.pubTopic, "plant/7/up/");
  EXPECT_TRUE(t.timestamp);
}

TEST(Vek2Topic, Layout) {
  struct Case {
    bool timestamp;
    const char* typ;
    const char* ch;
    const char* want;
  };
  // Empty parts keep their slashes, so a record with neither label nor route still yields two
  // levels after the prefix.
  const Case cases[] = {
      {false, "text", "1.3.4", "kivo/r/text/1.3.4"},
      {true, "text", "1.3.4", "kivo/r/1603964800/text/1.3.4"},
      {false, "", "1.3.4", "kivo/r//1.3.4"},
      {false, "coap", "", "kivo/r/coap/"},
      {false, "", "", "kivo/r//"},
  };
  for (const Case& c : cases) {
    TopicSettings s;
    s.timestamp = c.timestamp;
    Topics t = setTopics(s, false);
    // Data takes the route before the type label, the opposite of their order in the topic.
    vek::Data record{c.ch, c.typ, vek::Bytes::Copy("x")};
    EXPECT_EQ(vek2topic(t, record, 1603964800), c.want);
  }
}

// Builds a topic tail of n levels, "0/1/2" for n = 3, to go past the three slots that splitTopic
// stores.
std::string levels(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += '/';
    s += std::to_string(i);
  }
  return s;
}

TEST(SplitTopic, Segments) {
  struct Case {
    std::string topic;
    std::size_t segments;
    const char* typ;
    const char* ch;
  };
  // "kivo/t/" leaves an empty rest, which still counts as one level, while "kivo/t" is shorter
  // than the seven-character prefix and counts none. Typ and Ch stay empty unless there are 2 or 3
  // levels.
  const Case cases[] = {
      {"kivo/t/coap/2.1", 2, "coap", "2.1"},
      {"kivo/t/1603964800/text/1.3.4", 3, "text", "1.3.4"},
      {"kivo/t/text/", 2, "text", ""},
      {"kivo/t//1.2", 2, "", "1.2"},
      {"kivo/t//", 2, "", ""},
      {"kivo/t/x", 1, "", ""},
      {"kivo/t/", 1, "", ""},
      {"kivo/t/a/b/c/d", 4, "", ""},
      {"kivo/t/" + levels(100), 100, "", ""},
      // The bare filter parent, shorter than the prefix.
      {"kivo/t", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const Case& c : cases) {
    TopicParts p = splitTopic("kivo/t/#", c.topic);
    EXPECT_EQ(p.segments, c.segments) << c.topic;
    EXPECT_EQ(p.Typ, c.typ) << c.topic;
    EXPECT_EQ(p.Ch, c.ch) << c.topic;
    EXPECT_EQ(p.good(), c.segments == 2 || c.segments == 3) << c.topic;
  }
}

TEST(SplitTopic, PrefixIsCutByLengthNotCompared) {
  // "abcd/x/" is seven characters long, like "kivo/t/", so text/1.2 remains although the names
  // differ.
  TopicParts p = splitTopic("kivo/t/#", "abcd/x/text/1.2");
  EXPECT_EQ(p.Typ, "text");
  EXPECT_EQ(p.Ch, "1.2");
}

TEST(Topic2Vek, RoundTripsPublishedTopics) {
  for (bool timestamp : {false, true}) {
    TopicSettings s;
    s.timestamp = timestamp;
    // What a client-mode gateway publishes, a server-mode one with equal settings receives.
    Topics client = setTopics(s, false);
    Topics server = setTopics(s, true);
    vek::Data record{"1.3.4", "text", vek::Bytes::Copy("hello")};
    vek::FdCapture err(2);
    // The client publishes under kivo/r/, the prefix of the server's filter. With the timestamp
    // on, the seconds level is dropped again, so both rounds give the same record.
    vek::Data got = topic2vek(server, vek2topic(client, record, 1603964800), record.Payload);
    EXPECT_EQ(got, record);
    // Descriptor 2 is standard error, so an empty capture shows that no "Bad topic" line was
    // written.
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(Topic2Vek, BadTopicIsLoggedAndStillDelivered) {
  Topics t = setTopics(TopicSettings{}, false);
  struct Case {
    std::string topic;
    std::string count;
  };
  const Case cases[] = {{"kivo/t/x", "1"},
                        {"kivo/t/a/b/c/d", "4"},
                        {"kivo/t/" + levels(100), "100"},
                        {"kivo/t", "0"}};
  for (const Case& c : cases) {
    vek::FdCapture err(2);
    vek::Data got = topic2vek(t, c.topic, vek::Bytes::Copy("payload"));
    // The number in parentheses is the level count from splitTopic, which tells a topic that is
    // too short from one that is too long.
    EXPECT_EQ(vek::StripStamps(err.Text()), "\nBad topic " + c.topic + " (" + c.count + ")\n");
    EXPECT_EQ(got.Ch, "");
    EXPECT_EQ(got.Typ, "");
    EXPECT_EQ(got.Payload.view(), "payload");
  }
}

}  // namespace
}  // namespace vekmqtt
