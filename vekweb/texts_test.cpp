// Tests of the printed forms of values in vekweb's lines.
#include "vekweb/texts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <regex>
#include <vector>

#include "vek/capture.hpp"
#include "vek/memstream.hpp"
#include "vekweb/links.hpp"

namespace vekweb {
namespace {

TEST(Texts, PrintedForms) {
  const std::vector<std::uint8_t> hi{'h', 'i'}, route{0x81, 0x83, 0x04}, none;
  EXPECT_EQ(ByteList(hi), "[104 105]");
  EXPECT_EQ(ByteList(none), "[]");
  EXPECT_EQ(ByteList(std::vector<std::uint8_t>{0, 255}), "[0 255]");
  EXPECT_EQ(HexRun(route), "818304");
  EXPECT_EQ(HexRun(none), "");
  int a, b, c;
  EXPECT_TRUE(std::regex_match(ClientForm(&a, &b, &c),
                               std::regex(R"(\{0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+\})")));
}

TEST(Texts, CloseMessages) {
  EXPECT_EQ(CloseText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseText(0, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseText(1011, "oops"), "websocket: close 1011 (internal server error): oops");
  EXPECT_EQ(CloseText(4000, "app"), "websocket: close 4000: app");
}

TEST(Links, OnlyStandardSerialSpeeds) {
  for (long long b :
       {50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
    EXPECT_TRUE(StandardBaud(b)) << b;
  for (long long b : {0, -9600, 1, 230400, 250000, 460800, 1000000, 9601})
    EXPECT_FALSE(StandardBaud(b)) << b;
}

// How the one link ended decides the line on the process log; the gateway stops either way.
TEST(Links, EndOfTheLinkLine) {
  namespace error = boost::asio::error;
  struct Case {
    vek::LinkEnded end;
    std::string log;
  } cases[] = {
      {{vek::LinkEnd::PeerClosed, error::eof}, "VEK link tcp://h:1 closed: the gateway stops\n"},
      {{vek::LinkEnd::ReadError, error::connection_reset},
       "VEK link tcp://h:1 closed: the gateway stops\n"},
      {{vek::LinkEnd::WriteError, error::broken_pipe}, "Broken pipe\n"},
      {{vek::LinkEnd::WriteError, error::connection_reset}, "Connection reset by peer\n"},
  };
  for (const auto& c : cases) {
    vek::FdCapture log(STDERR_FILENO);
    EXPECT_EQ(linkEnded(c.end, "tcp://h:1"), 1);
    EXPECT_EQ(vek::StripStamps(log.Text()), c.log);
  }
}

// A failed write to the link ends the gateway with status 1 and the write error's text, after the
// verbose line of the record it could not write.
void failingWrite() {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);  // to see the order of the two lines
  vek::Verbose = true;
  boost::asio::io_context io;
  auto s = std::make_shared<vek::MemStream>(io.get_executor());
  s->FailWritesAfter(1);
  vek::Link link(s, vek::LabelTable::Compact());
  boost::asio::co_spawn(io, watchLink(link, "tcp://h:1"), boost::asio::detached);
  link.Out().TrySend(vek::Data{"1.3", "text", vek::Bytes::Copy("hi")});
  for (int i = 0; i < 100 && s->writes.empty(); ++i) io.run_one_for(std::chrono::milliseconds(10));
  link.Out().TrySend(vek::Data{"2", "coap", vek::Bytes::Copy("x")});
  io.run_for(std::chrono::seconds(5));
}

TEST(LinksDeath, FailedWriteEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failingWrite(), testing::ExitedWithCode(1),
              "VEK-Write: Ch: 1.3, Typ: text, Payload 0x68 69\n"
              "VEK-Write: Ch: 2, Typ: coap, Payload 0x78\n"
              "[0-9/]+ [0-9:]+ Broken pipe\n");
}

}  // namespace
}  // namespace vekweb
