// Browser frame parser.
#include "vekweb/ws_parser.hpp"

#include "vek/utf8.hpp"

namespace vekweb {

namespace {

// Bit 0x8 is set in the control opcodes and clear in the others, which Next uses to tell them
// apart.
constexpr std::uint8_t opCont = 0x0, opTextIn = 0x1, opBinaryIn = 0x2, opCloseIn = 0x8,
                       opPingIn = 0x9, opPongIn = 0xA;

// Status codes a peer may send in a close frame.
bool validCloseCode(std::uint16_t c) {
  // The range left to libraries and applications. Below it only the listed codes pass, so 1005,
  // which stands for "no status" and may not be sent, is refused.
  if (c >= 3000 && c <= 4999) return true;
  switch (c) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Drops the parsed bytes first, so `in_` holds little more than the unfinished frame. This moves
// or frees memory that earlier events point into.
void WsParser::Feed(std::span<const std::uint8_t> bytes) {
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  in_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Kept in `end_`, so each later call of Next returns the same failure without looking at the
// input.
WsEvent WsParser::failWith(std::uint16_t code) {
  end_.kind = WsEvent::Kind::fail;
  end_.code = code;
  end_.data = {};
  return end_;
}

// Takes frames until one yields an event. An incomplete frame leaves `pos_` where it is, and its
// header is read again once more bytes have come.
WsEvent WsParser::Next() {
  if (end_.kind != WsEvent::Kind::more) return end_;
  // Delayed to this call because the last event's `data` pointed into `msg_`.
  if (releaseMsg_) {
    std::string().swap(msg_);
    releaseMsg_ = false;
  }
  for (;;) {
    if (pos_ == in_.size()) {
      // Nothing pending: give the memory back while the connection is idle.
      std::string().swap(in_);
      pos_ = 0;
      return {};
    }
    auto* p = reinterpret_cast<std::uint8_t*>(in_.data()) + pos_;
    const std::size_t n = in_.size() - pos_;
    if (n < 2) return {};
    const bool fin = p[0] & 0x80;
    const std::uint8_t op = p[0] & 0x0F;
    const bool control = op & 0x8;
    std::uint64_t len = p[1] & 0x7F;
    if (p[0] & 0x70) return failWith(closeProtocolError);  // no extension was agreed
    switch (op) {
      case opTextIn:
      case opBinaryIn:
        if (inMessage_) return failWith(closeProtocolError);
        break;
      case opCont:
        if (!inMessage_) return failWith(closeProtocolError);
        break;
      case opCloseIn:
      case opPingIn:
      case opPongIn:
        if (!fin || len > 125) return failWith(closeProtocolError);
        break;
      default:
        return failWith(closeProtocolError);
    }
    if (!(p[1] & 0x80)) return failWith(closeProtocolError);  // browsers mask every frame
    const std::size_t lenBytes = len == 126 ? 2 : len == 127 ? 8 : 0;
    // Two fixed bytes, the extended length and the 4-byte mask key: a 300-byte payload has a head
    // of 8.
    const std::size_t head = 2 + lenBytes + 4;
    if (n < head) return {};
    if (lenBytes) {
      len = 0;
      for (std::size_t i = 0; i < lenBytes; ++i) len = (len << 8) | p[2 + i];
      // Lengths must use the shortest form.
      if ((lenBytes == 2 && len < 126) || (lenBytes == 8 && (len < 65536 || len >> 63)))
        return failWith(closeProtocolError);
    }
    // Checked before the payload has arrived, so a huge claim is not buffered. `msg_` never grows
    // past `max_`, so the subtraction cannot wrap: with a bound of 1024 and 1000 bytes joined, 24
    // more pass and 25 fail.
    if (!control && len > max_ - msg_.size()) return failWith(closeTooBig);
    // Subtracting from `n`, which is at least `head` here, avoids the overflow that head + len
    // could have.
    if (n - head < len) return {};
    const std::uint8_t* key = p + 2 + lenBytes;
    std::uint8_t* payload = p + head;
    // Unmasks in place, which must happen once per frame, as a second pass would mask it again.
    // Hence it waits for the whole payload.
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= key[i & 3];
    pos_ += head + len;
    const std::string_view data(reinterpret_cast<const char*>(payload), len);

    if (control) {
      WsEvent ev;
      if (op == opPingIn) {
        ev.kind = WsEvent::Kind::ping;
        ev.data = data;
        return ev;
      }
      if (op == opPongIn) {
        ev.kind = WsEvent::Kind::pong;
        ev.data = data;
        return ev;
      }
      if (len == 1) return failWith(closeProtocolError);
      if (len >= 2) {
        // High byte first: 0x03 0xE8 is 1000.
        ev.code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!validCloseCode(ev.code)) return failWith(closeProtocolError);
        ev.data = data.substr(2);
        if (!vek::ValidUtf8(ev.data)) return failWith(closeBadPayload);
      }
      ev.kind = WsEvent::Kind::close;
      end_ = ev;
      return ev;
    }

    // A continuation keeps the type its first frame set; control frames in between never get here.
    if (op != opCont) binary_ = op == opBinaryIn;
    WsEvent ev;
    ev.kind = WsEvent::Kind::message;
    ev.binary = binary_;
    if (fin && !inMessage_) {
      ev.data = data;  // a message in one frame is handed out where it lies
    } else {
      msg_.append(data);
      inMessage_ = !fin;
      if (!fin) continue;
      ev.data = msg_;
      releaseMsg_ = true;
    }
    // Checked on the joined message, since a character may be split between two fragments.
    if (!ev.binary && !vek::ValidUtf8(ev.data)) return failWith(closeBadPayload);
    return ev;
  }
}

}  // namespace vekweb
