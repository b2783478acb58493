// The multiplexed message form "route_label_payload" and the message kind of a type label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vekweb {

struct MuxParts {
  std::string_view ch;
  std::string_view typ;
  std::string_view payload;
};

// Splits at the first two underscores only; absent when there are fewer than two.
std::optional<MuxParts> SplitMux(std::string_view message);

// The prefix "%s_%s_" written before a record's payload for a multiplexed client.
std::string MuxPrefix(std::string_view ch, std::string_view typ);

// Records of these labels go to browsers as binary messages, all others as text.
bool IsBinaryLabel(std::string_view typ);

// The message kind of a record: binary by label, and also when a text label's payload is not
// UTF-8, since a browser fails the whole connection on a text message that is not.
bool SendAsBinary(std::string_view typ, std::string_view payload);

// The route of a multiplexed client.
inline constexpr std::string_view muxChannel = "127";

}  // namespace vekweb
