// Frames from browsers (RFC 6455, server side, no extensions): checked, unmasked and joined into
// whole messages of bounded size. Pure: bytes in, events out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vekweb {

// Close status codes the gateway sends.
inline constexpr std::uint16_t closeNormal = 1000;
inline constexpr std::uint16_t closeGoingAway = 1001;
inline constexpr std::uint16_t closeProtocolError = 1002;
inline constexpr std::uint16_t closeBadPayload = 1007;
inline constexpr std::uint16_t closePolicy = 1008;
inline constexpr std::uint16_t closeTooBig = 1009;

struct WsEvent {
  enum class Kind {
    more,     // the bytes so far hold no further event: read more
    message,  // a whole text or binary message in `data`
    ping,     // answer with a pong carrying `data`
    pong,
    close,  // the browser closes with `code` (0: no status) and `data` as reason
    fail,   // the browser broke the protocol: close with `code`
  };
  Kind kind = Kind::more;
  bool binary = false;
  std::uint16_t code = 0;
  std::string_view data;  // valid until the next call of Feed or Next
};

class WsParser {
 public:
  explicit WsParser(std::size_t maxMessage) : max_(maxMessage) {}

  // Appends bytes as read from the connection.
  void Feed(std::span<const std::uint8_t> bytes);
  // The next event. After `fail` or `close` the parser is done and returns the same again.
  WsEvent Next();

  // Bytes held: a frame not yet complete, and the parts of a message not yet complete.
  std::size_t Held() const { return in_.size() - pos_ + msg_.size(); }

 private:
  WsEvent failWith(std::uint16_t code);

  const std::size_t max_;
  std::string in_;  // received bytes; [pos_, end) not yet parsed
  std::size_t pos_ = 0;
  std::string msg_;  // the message being joined from several frames
  bool inMessage_ = false;
  bool binary_ = false;
  bool releaseMsg_ = false;  // msg_ was handed out by the last event
  WsEvent end_;              // set once the parser is done
};

}  // namespace vekweb
