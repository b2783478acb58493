// Multiplexed message form and message kinds.
#include "vekweb/mux.hpp"

#include "vek/types.hpp"

namespace vekweb {

// The parts are views into the message and hold only while its memory does. In "2_text_a_b" the
// underscores found are at 1 and 6, which gives "2", "text" and "a_b". A label with an underscore
// of its own is cut: "1.3.4_senml_cbor_XY" gives the label "senml".
std::optional<MuxParts> SplitMux(std::string_view message) {
  auto first = message.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = message.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return MuxParts{message.substr(0, first), message.substr(first + 1, second - first - 1),
                  message.substr(second + 1)};
}

std::string MuxPrefix(std::string_view ch, std::string_view typ) {
  std::string out;
  out.reserve(ch.size() + typ.size() + 2);
  out.append(ch).append("_").append(typ).append("_");
  return out;
}

bool IsBinaryLabel(std::string_view typ) {
  for (std::uint8_t code :
       {vek::TypCoap, vek::TypRaw, vek::TypBline, vek::TypCbor, vek::TypHci, vek::TypSenmlCbor}) {
    auto label = vek::LabelTable::Compact().Label(code);
    // Without the test for empty, a code that has no label in the table would make an empty type
    // count as binary.
    if (!label.empty() && label == typ) return true;
  }
  return false;
}

bool IsUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Number of continuation bytes that must follow the lead byte c.
    int n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // The character takes n + 1 bytes. With E2 82 at the end n is 2 and 2 bytes remain, so it is
    // cut short. This test also keeps the reads up to p[n] inside the view.
    if (end - p <= n) return false;
    // Only the second byte can have a narrowed range: E0 80 AF fails here because 80 is below A0.
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= n; ++k)
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

bool SendAsBinary(std::string_view typ, std::string_view payload) {
  return IsBinaryLabel(typ) || !IsUtf8(payload);
}

}  // namespace vekweb
