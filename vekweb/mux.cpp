// Multiplexed message form and message kinds.
#include "vekweb/mux.hpp"

#include "vek/types.hpp"
#include "vek/utf8.hpp"

namespace vekweb {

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
    if (!label.empty() && label == typ) return true;
  }
  return false;
}

bool SendAsBinary(std::string_view typ, std::string_view payload) {
  return IsBinaryLabel(typ) || !vek::ValidUtf8(payload);
}

}  // namespace vekweb
