// Helpers shared by the tests of the gateway's MQTT client against brokers that misbehave or are
// set up unusually: the gateway started against any broker port, waiting for conditions with a
// deadline, and the process log read line by line.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_broker.hpp"
#include "tests/vekmqtt/mosquitto.hpp"

namespace vekmqtt_test {

using Kind = vektest::FakeBroker::Kind;
using SteadyClock = std::chrono::steady_clock;

// The gateway in server mode, bus port `tport`, against a broker on 127.0.0.1:`mport`, with an
// empty configuration directory.
inline vektest::Process StartServer(std::uint16_t mport, std::uint16_t tport,
                                    std::vector<std::string> flags = {}) {
  static vektest::TempDir cfg;
  flags.insert(flags.end(), {"--tport", std::to_string(tport), "--cfgpath", cfg.path().string()});
  return vektest::Process::Start(GatewayArgs("server", mport, std::move(flags)));
}

template <class F>
bool Eventually(F f, vektest::Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!f()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Time left until a deadline shared by cases that run side by side, at least 100 ms.
inline vektest::Millis Left(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<vektest::Millis>(deadline - SteadyClock::now());
  return std::max(left, vektest::Millis(100));
}

inline std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Seconds between two instants, for messages.
inline double Seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace vekmqtt_test
