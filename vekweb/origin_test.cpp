// Tests of the same-origin rule of the WebSocket handshake.
#include "vekweb/origin.hpp"

#include <gtest/gtest.h>

namespace vekweb {
namespace {

// Ports 8081 and 8080 give texts of equal length, so that case is refused by the comparison of
// characters; an Origin without the port already fails on length. The path and query after the
// host play no part.
TEST(OriginAllowed, SameHostLetterCaseAside) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  } cases[] = {
      {std::nullopt, "anything", true},
      {"http://localhost:8080", "localhost:8080", true},
      {"https://LOCALHOST:8080", "localhost:8080", true},
      {"http://localhost:8080/path?q", "localhost:8080", true},
      {"http://127.0.0.1", "127.0.0.1", true},
      {"http://[::1]:80", "[::1]:80", true},
      {"http://localhost:8081", "localhost:8080", false},
      {"http://localhost", "localhost:8080", false},
      {"http://evil.example", "localhost:8080", false},
      {"http://localhost.evil.example:8080", "localhost:8080", false},
      {"null", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"::not a url::", "localhost:8080", false},
      {"file:///etc/passwd", "", false},
  };
  // An absent origin has no text to print, so a failure of that case is reported as "(none)".
  for (const auto& c : cases)
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed) << (c.origin ? *c.origin : "(none)");
}

}  // namespace
}  // namespace vekweb
