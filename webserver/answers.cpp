// JSON string and XML element forms of a payload text.
#include "webserver/answers.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "vek/utf8.hpp"

namespace web {

// Escapes a payload text so that it can stand as one JSON string or inside one XML element. Both
// functions walk the text by code point with DecodeUtf8, replace what needs escaping and copy the
// rest as its original bytes. A length of 0 marks an invalid byte: it becomes U+FFFD and the walk
// moves on by that one byte, so the loops always advance.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = vek::DecodeUtf8(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else
          out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string XmlString(std::string_view text) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<string>";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = vek::DecodeUtf8(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default: {
        // Valid UTF-8 is not enough for XML: 0x01 and U+FFFE decode well but are replaced too.
        const bool allowed = (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                             (cp >= 0x10000 && cp <= 0x10FFFF);
        if (allowed)
          out.append(text.substr(i, n));
        else
          out += "\xEF\xBF\xBD";
      }
    }
    i += n;
  }
  out += "</string>";
  return out;
}

}  // namespace web
