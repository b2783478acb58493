// Texts of the gateway's diagnostic lines.
#include "vekcoap/log_text.hpp"

#include <fmt/format.h>
#include <net/if.h>

#include "vek/utf8.hpp"

namespace vekcoap {

namespace {

// Builds the text of the gateway's log lines from CoAP messages and UDP endpoints. Both request
// lines take their fields from requestFields, which quotes the path through QuotedList and Quote;
// the response line prints its path plain. Quote decodes its input character by character and asks
// printable what may stand as it is. The functions keep no state and return strings; writing them
// to the log is the caller's part.
bool in(char32_t r, char32_t lo, char32_t hi) {
  return r >= lo && r <= hi;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Controls,
// separators other than the ASCII space, format characters, private use and noncharacters are not.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // With the two lines above, this settles everything below 0xA1, including the C1 controls and
  // the no-break space (0xA0); the later tests see higher characters.
  if (r < 0xA1 || r == 0xAD) return false;
  // The gaps between the ranges are meant to print: 0x2010 to 0x2027 holds dashes, quotation marks
  // and the ellipsis.
  if (r == 0x1680 || in(r, 0x2000, 0x200F) || in(r, 0x2028, 0x202F) || in(r, 0x205F, 0x206F) ||
      r == 0x3000 || r == 0xFEFF || in(r, 0xFFF9, 0xFFFB))
    return false;
  if (in(r, 0x600, 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x110BD || in(r, 0xE0000, 0xE007F))
    return false;
  if (in(r, 0xE000, 0xF8FF) || r >= 0xF0000) return false;
  // The mask finds the last two code points of a plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if (in(r, 0xFDD0, 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string requestFields(const coap::Message& message, std::string_view route) {
  return fmt::format("path={}, Type={}, Code={}, MessageID={}, Token={}, Payload={}, vek.ch={}",
                     QuotedList(message.Values(coap::UriPath)), coap::TypeName(message.type),
                     coap::CodeName(message.code), message.messageID, TokenList(message.token),
                     message.payload, route);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The header has no increment: each pass moves i itself, by one byte or by the length of the
  // decoded character.
  for (std::size_t i = 0; i < s.size();) {
    const vek::Utf8Char c = vek::DecodeUtf8(s, i);
    // Size 0 means no valid sequence starts here. One byte is escaped and decoding resumes at the
    // next, so a truncated E2 82 becomes \xe2\x82.
    if (c.size == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += c.size;
    const char32_t r = c.cp;
    // Both characters also count as printable, so this test must come before that one.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (printable(r)) {
      vek::AppendUtf8(out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", unsigned(r));
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", unsigned(r));
          else
            out += fmt::format("\\U{:08x}", unsigned(r));
      }
    }
  }
  out += '"';
  return out;
}

std::string QuotedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += Quote(values[i]);
  }
  out += ']';
  return out;
}

std::string PlainList(const std::vector<std::string>& values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

std::string TokenList(std::string_view token) {
  std::string out = "[";
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i) out += ' ';
    // Without the cast, byte 0xff would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(token[i]));
  }
  out += ']';
  return out;
}

std::string EndpointText(const boost::asio::ip::udp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  auto v6 = address.to_v6();
  // The address is rebuilt from its bytes because to_string would add the zone itself; it is
  // appended below instead.
  std::string host = boost::asio::ip::address_v6(v6.to_bytes()).to_string();  // without zone
  // Scope 0 means no zone. An index that no interface has any more makes if_indextoname return
  // null, and the number is printed in place of the name.
  if (unsigned long scope = v6.scope_id()) {
    char name[IF_NAMESIZE];
    host += '%';
    host += if_indextoname(static_cast<unsigned>(scope), name) ? std::string(name)
                                                               : std::to_string(scope);
  }
  return fmt::format("[{}]:{}", host, endpoint.port());
}

std::string CoapRequestLine(const coap::Message& message, std::string_view route,
                            const boost::asio::ip::udp::endpoint& from) {
  return fmt::format("CoAP request: {}  from {}", requestFields(message, route),
                     EndpointText(from));
}

std::string HttpRequestLine(const coap::Message& message, std::string_view route) {
  return "HTTP request: " + requestFields(message, route);
}

std::string CoapResponseLine(const coap::Message& message,
                             const std::optional<boost::asio::ip::udp::endpoint>& requester) {
  return fmt::format(
      "CoAP response: path={}, Type={}, Code={}, MessageID={}, Token={}, Payload={} to {}\n\r",
      PlainList(message.Values(coap::UriPath)), coap::TypeName(message.type),
      coap::CodeName(message.code), message.messageID, TokenList(message.token), message.payload,
      requester ? EndpointText(*requester) : "<nil>");
}

}  // namespace vekcoap
