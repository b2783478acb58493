// Fuzzes the session with broker bytes: whatever arrives, in chunks chosen by the input, the
// events are the same as from one feed, nothing crashes, and the window stays within its bound.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt/session.hpp"

namespace {

std::string describe(const mqtt::Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mqtt::Message>)
          return "m" + v.topic + "=" + std::string(v.payload.view());
        else if constexpr (std::is_same_v<T, mqtt::Completed>)
          return "c" + std::to_string(v.count);
        else if constexpr (std::is_same_v<T, mqtt::Subscribed>)
          return "s" + std::to_string(v.granted);
        else if constexpr (std::is_same_v<T, mqtt::Refused>)
          return "r" + std::to_string(v.code);
        else if constexpr (std::is_same_v<T, mqtt::Accepted>)
          return "a";
        else
          return "f";
      },
      e);
}

// Feeds the input in chunks; `clock` adds publications, keep-alive looks and time between them.
std::vector<std::string> run(std::span<const std::uint8_t> in, std::uint8_t qos, std::size_t chunk,
                             bool clean, bool clock) {
  mqtt::SessionOptions o;
  o.qos = qos;
  o.window = 3;
  o.maxPacket = 512;
  o.cleanSession = clean;
  mqtt::Session s(o);
  auto now = mqtt::Clock::time_point{};
  s.Open(mqtt::ProtocolLevel::v311, now);
  s.Subscribe("f/#");
  while (s.HasRoom()) s.Publish("t", vek::Bytes::Copy("p"));
  mqtt::Output out;
  std::vector<std::string> evs;
  for (std::size_t at = 0; at < in.size(); at += chunk) {
    if (clock)
      while (s.HasRoom()) s.Publish("t", vek::Bytes::Copy("p"));
    s.Feed(in.subspan(at, std::min(chunk, in.size() - at)), now);
    while (auto e = s.Next()) evs.push_back(describe(*e));
    while (s.TakeOutput(out, mqtt::OutputLimits{4, 8, 256}, now)) s.Written(out, now);
    if (s.Pending() > o.window + 1) std::abort();  // the window, and "online" at most
    if (clock) {
      now += std::chrono::seconds(3);
      s.Tick(now);
    }
  }
  return evs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t qos = data[0] % 3;
  const bool clean = (data[0] & 0x80) == 0;
  const std::size_t chunk = 1 + data[1] % 64;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  // The events of the broker's bytes do not depend on how reads split them.
  const std::size_t whole = std::max<std::size_t>(in.size(), 1);
  if (run(in, qos, chunk, clean, false) != run(in, qos, whole, clean, false)) std::abort();
  run(in, qos, chunk, clean, true);
  return 0;
}
