// The channel-in-path rule: the bus route is the first Uri-Path segment when it starts with a
// digit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vekcoap/coap_message.hpp"

namespace vekcoap {

// Route "0" for a message whose path names none.
inline constexpr std::string_view defaultRoute = "0";

// Takes the route out of the message's Uri-Path: when the first value is non-empty and begins
// with an ASCII digit it is the route (as written) and is removed from the path; otherwise the
// route is "0" and the path stays.
std::string TakeChannel(coap::Message& m);

// The Uri-Path values of an HTTP path, still percent-encoded as the request wrote it: leading
// "/" dropped, the rest split at every "/", empty values kept, then each value decoded, so that
// %2F is a "/" inside one value; nothing left gives no values. Absent on a bad escape or a NUL.
std::optional<std::vector<std::string>> SplitHttpPath(std::string_view path);

}  // namespace vekcoap
