// Tests of the simulator's configuration reader.
#include "veksim/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace veksim {
namespace {

// Exercises the configuration reader from whole JSON texts down to single endpoints and routes,
// and through real files. parseOk is for texts that should parse: on an error it records a failure
// with the reason and returns an empty Config, so the calling test goes on to its own checks.
// Tests of refusals call the parsers directly and look at the string alternative. The tables of
// cases print the input on failure.
Config parseOk(std::string_view text) {
  auto r = ParseConfig(text);
  if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err << "\nfor: " << text;
  return std::get_if<Config>(&r) ? std::get<Config>(r) : Config{};
}

TEST(Config, FullFile) {
  Config c = parseOk(R"({
    "listen": ["127.0.0.1:4000", "[::1]:4001"],
    "connect": ["localhost:3000"],
    "devices": [
      {"device": "echo", "route": "2"},
      {"device": "readings", "route": "4", "format": "senml_cbor", "period_ms": 250, "name": "room:"},
      {"device": "readings", "route": "5"},
      {"device": "coap", "route": "1.3.4", "temp_format": 50, "observe_ms": 300}
    ]})");
  // ASSERT rather than EXPECT, since the indexing below needs the entries to exist.
  ASSERT_EQ(c.listen.size(), 2u);
  EXPECT_EQ(c.listen[0], (Endpoint{"127.0.0.1", 4000}));
  EXPECT_EQ(c.listen[1], (Endpoint{"::1", 4001}));
  ASSERT_EQ(c.connect.size(), 1u);
  EXPECT_EQ(c.connect[0], (Endpoint{"localhost", 3000}));
  ASSERT_EQ(c.devices.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<EchoConfig>(c.devices[0].kind));
  auto& r = std::get<ReadingsConfig>(c.devices[1].kind);
  EXPECT_EQ(r.format, Format::SenmlCbor);
  EXPECT_EQ(r.period, std::chrono::milliseconds(250));
  EXPECT_EQ(r.name, "room:");
  // This device gives neither format nor period_ms, so it shows the defaults surviving: text and
  // 1000 ms.
  auto& d = std::get<ReadingsConfig>(c.devices[2].kind);
  EXPECT_EQ(d.format, Format::Text);
  EXPECT_EQ(d.period, std::chrono::milliseconds(1000));
  auto& k = std::get<CoapConfig>(c.devices[3].kind);
  EXPECT_EQ(k.tempFormat, 50);
  EXPECT_EQ(k.observePeriod, std::chrono::milliseconds(300));
  EXPECT_EQ(c.devices[3].route, "1.3.4");
}

// All three top-level keys are optional, and leaving them out gives empty lists, not the entries
// of DefaultConfig.
TEST(Config, EmptyObjectMeansNothing) {
  Config c = parseOk("{}");
  EXPECT_TRUE(c.listen.empty());
  EXPECT_TRUE(c.connect.empty());
  EXPECT_TRUE(c.devices.empty());
}

// The expected fragment shows which check refused the text. For example, temp_format 41 is inside
// integer()'s range of 0 to 65535 and is refused only by the test for 0 or 50, and period_ms 5 is
// a valid period but not a key that echo takes.
TEST(Config, Rejected) {
  struct Case {
    const char* text;
    const char* errorPart;
  };
  const Case cases[] = {
      {"", "not valid JSON"},
      {"[1]", "one JSON object"},
      {R"({"listen": "127.0.0.1:1"})", "list"},
      {R"({"listen": ["127.0.0.1"]})", "not host:port"},
      {R"({"listen": ["127.0.0.1:70000"]})", "no valid port"},
      {R"({"lisen": []})", "unknown key \"lisen\""},
      {R"({"devices": {}})", "must be a list"},
      {R"({"devices": [{"route": "2"}]})", "\"device\" is missing"},
      {R"({"devices": [{"device": "echo"}]})", "\"route\" is missing"},
      {R"({"devices": [{"device": "toaster", "route": "2"}]})", "unknown device"},
      {R"({"devices": [{"device": "echo", "route": "2", "period_ms": 5}]})", "unknown key"},
      {R"({"devices": [{"device": "echo", "route": 2}]})", "must be a string"},
      {R"({"devices": [{"device": "echo", "route": "1.128"}]})", "above 127"},
      {R"({"devices": [{"device": "echo", "route": "1..2"}]})", "channel numbers"},
      {R"({"devices": [{"device": "echo", "route": "02"}]})", "channel numbers"},
      {R"({"devices": [{"device": "echo", "route": "2"}, {"device": "echo", "route": "2"}]})",
       "taken by another device"},
      {R"({"devices": [{"device": "readings", "route": "4", "format": "xml"}]})", "\"format\""},
      {R"({"devices": [{"device": "readings", "route": "4", "period_ms": 0}]})", "between 1"},
      {R"({"devices": [{"device": "readings", "route": "4", "period_ms": 1.5}]})", "whole number"},
      {R"({"devices": [{"device": "coap", "route": "4", "temp_format": 41}]})", "temp_format"},
  };
  for (const Case& c : cases) {
    auto r = ParseConfig(c.text);
    auto* err = std::get_if<std::string>(&r);
    // An accepted text leaves err null, so the test must stop before the next line dereferences
    // it.
    ASSERT_NE(err, nullptr) << c.text;
    EXPECT_NE(err->find(c.errorPart), std::string::npos) << c.text << " gave: " << *err;
  }
}

// DefaultConfig fills the struct directly and skips ParseConfig's checks, so valid and distinct
// routes are verified here.
TEST(Config, DefaultServesTheGatewayDefaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.listen, (std::vector<Endpoint>{{"127.0.0.1", 3000}, {"127.0.0.1", 3001}}));
  std::set<std::string> routes;
  for (auto& d : c.devices) {
    EXPECT_EQ(RouteError(d.route), "") << d.route;
    EXPECT_TRUE(routes.insert(d.route).second) << d.route;
  }
  EXPECT_TRUE(routes.contains("1.3.4"));
}

TEST(Config, Endpoints) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: rejected
    std::uint16_t port;
  };
  const Case cases[] = {
      {"localhost:3000", "localhost", 3000},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:5683", "::1", 5683},
      {"host:65535", "host", 65535},
      {"host:65536", nullptr, 0},
      {"host:", nullptr, 0},
      {":80", nullptr, 0},
      {"host", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"host:8x", nullptr, 0},
      {"[]:80", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseEndpoint(c.text);
    if (!c.host) {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Endpoint>(r)) << c.text << ": " << std::get<std::string>(r);
    EXPECT_EQ(std::get<Endpoint>(r), (Endpoint{c.host, c.port})) << c.text;
    // The round trip holds because the accepted texts are already in the form ToString writes;
    // "host:080" would parse as port 80 and come back as "host:80".
    EXPECT_EQ(ToString(std::get<Endpoint>(r)), c.text);
  }
}

TEST(Config, Routes) {
  for (const char* ok : {"0", "2", "127", "1.3.4", "0.0.0", "127.127"})
    EXPECT_EQ(RouteError(ok), "") << ok;
  // Signs, spaces and letters stop from_chars, stray dots leave empty parts, "01" and "1.02" have
  // leading zeros, "1234" is too long, and "128" and "1.300" exceed 127. A lone "0", above, is a
  // valid channel.
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "128", "1.300", "a", "1.b", "-1", "+1", "01",
                          "1.02", "1234", " 1"})
    EXPECT_NE(RouteError(bad), "") << bad;
}

TEST(Config, LoadFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir =
      std::filesystem::temp_directory_path() / ("veksim_config_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto good = dir / "good.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before LoadConfig opens it.
  std::ofstream(good) << R"({"devices": [{"device": "echo", "route": "9"}]})";
  auto r = LoadConfig(good.string());
  ASSERT_TRUE(std::holds_alternative<Config>(r));
  EXPECT_EQ(std::get<Config>(r).devices.at(0).route, "9");

  auto bad = dir / "bad.json";
  std::ofstream(bad) << R"({"devices": 1})";
  r = LoadConfig(bad.string());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("bad.json"), std::string::npos);

  auto big = dir / "big.json";
  // One byte over the limit. Spaces alone are not valid JSON either, so the "larger than" text
  // shows that the size is checked before parsing.
  std::ofstream(big) << std::string(maxConfigSize + 1, ' ');
  r = LoadConfig(big.string());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("larger than"), std::string::npos);

  r = LoadConfig((dir / "missing.json").string());
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veksim
