// Surroundings of a gateway under test: a pseudo-terminal as its device, a self-signed key pair
// for its TLS port, and a private network namespace where it may listen on port 443.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/vektest.hpp"

namespace vektest {

// A pseudo-terminal pair in raw mode: the test holds the master, the gateway opens name().
class Pty {
 public:
  Pty() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(fd_);
    ::unlockpt(fd_);
    name_ = ::ptsname(fd_);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~Pty() { ::close(fd_); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& name() const { return name_; }
  bool Write(const std::vector<std::uint8_t>& b) {
    return ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }
  // The next frame written by the gateway, zero byte included.
  std::optional<std::vector<std::uint8_t>> ReadFrame(Millis timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto zero = std::find(pending_.begin(), pending_.end(), 0);
      if (zero != pending_.end()) {
        std::vector<std::uint8_t> f(pending_.begin(), zero + 1);
        pending_.erase(pending_.begin(), zero + 1);
        return f;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[4096];
      auto n = ::read(fd_, buf, sizeof buf);
      if (n > 0) pending_.insert(pending_.end(), buf, buf + n);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::string name_;
  std::vector<std::uint8_t> pending_;
};

// Whether the test may make a network namespace of its own (root, unshare and ip).
inline bool PrivateNetworkAvailable() {
  return ::geteuid() == 0 && Run({"/usr/bin/unshare", "-n", "true"}).status == 0 &&
         Run({"/usr/sbin/ip", "-V"}).status == 0;
}

// Writes cert.pem and key.pem for CN=localhost into dir; `keyArgs` choose the key, for example
// {"-newkey", "rsa:2048"}. Returns openssl's result.
inline RunResult MakeKeyPair(const std::filesystem::path& dir, std::vector<std::string> keyArgs) {
  std::vector<std::string> argv{"/usr/bin/openssl", "req", "-x509"};
  argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
  for (std::string a : {"-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout"})
    argv.push_back(a);
  argv.push_back((dir / "key.pem").string());
  argv.push_back("-out");
  argv.push_back((dir / "cert.pem").string());
  return Run(argv);
}

// Starts a shell command line in a new network namespace whose loopback is up.
inline Process StartInPrivateNetwork(const std::string& commandLine, ProcessOptions opts = {}) {
  return Process::Start({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                         "/usr/sbin/ip link set lo up && exec " + commandLine},
                        std::move(opts));
}

// A command that runs inside the network namespace of process `pid`.
inline std::vector<std::string> InNetworkOf(pid_t pid, std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/nsenter", "-t", std::to_string(pid), "-n"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace vektest
