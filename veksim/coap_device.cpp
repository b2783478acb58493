// A simulated CoAP server on one route: request bytes in, reply bytes out.
#include "veksim/coap_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "vekcoap/coap_message.hpp"
#include "veksim/readings.hpp"

namespace veksim {
namespace {

// A CoAP code is class * 32 + detail, so 2.04 is 2 * 32 + 4 = 68.
constexpr std::uint8_t Changed = 68;            // 2.04
constexpr std::uint8_t BadRequest = 128;        // 4.00
constexpr std::uint8_t NotFound = 132;          // 4.04
constexpr std::uint8_t MethodNotAllowed = 133;  // 4.05
constexpr std::uint8_t NotAcceptable = 134;     // 4.06

constexpr std::uint32_t textPlain = 0;
constexpr std::uint32_t linkFormat = 40;
constexpr std::uint32_t applicationJson = 50;

// This text is separate from the path checks in Handle, so a new resource has to be entered in
// both places.
constexpr const char* links =
    "</temp>;rt=\"temperature\";ct=\"0 50\","
    "</led>;rt=\"switch\";ct=0,"
    "</clock>;rt=\"clock\";ct=0;obs,"
    "</info>;ct=40,"
    "</gone>,"
    "</silent>";

// Also trims blanks at both ends: " 1\n" becomes "1", and a string of nothing but blanks becomes
// empty. The unsigned char parameter keeps bytes above 127 within the range tolower accepts.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Gives the UTC time of day with the fraction cut off; 1700000000 becomes 22:13:20.
std::string clockText(double now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Sets only code, format and payload, so type, Message ID, token and an Observe option remain the
// caller's job. Passing nullopt leaves Content-Format out, as the 4.05 replies do.
void answer(coap::Message& r, std::uint8_t code, std::string payload,
            std::optional<std::uint32_t> format = textPlain) {
  r.code = code;
  if (format) r.SetUint(coap::ContentFormat, *format);
  r.payload = std::move(payload);
}

}  // namespace

CoapDevice::CoapDevice(std::string route, CoapConfig desc)
    : route_(std::move(route)), config_(desc) {}

std::optional<std::vector<std::uint8_t>> CoapDevice::Handle(LinkId link,
                                                            std::span<const std::uint8_t> bytes,
                                                            double now) {
  auto parsed = coap::Parse(bytes);
  if (!parsed) {
    ++ignored_;
    return std::nullopt;
  }
  const coap::Message& m = *parsed;
  // This must come before the next check, so that a Reset is not counted as ignored. Link and
  // Message ID must both match, because another link may use the same number.
  if (m.type == coap::Reset) {
    // The client refused a notification: it no longer observes.
    std::erase_if(observers_,
                  [&](const Observer& o) { return o.link == link && o.lastId == m.messageID; });
    return std::nullopt;
  }
  // Request codes are 0.01 to 0.31, that is 1 to 31; 32 and above are not requests. Code 0 passes
  // on to the ping check below.
  if (m.type == coap::Acknowledgement || m.code >= 32) {
    ++ignored_;
    return std::nullopt;
  }

  coap::Message r;
  r.type = m.type == coap::Confirmable ? coap::Acknowledgement : coap::NonConfirmable;
  r.messageID = m.messageID;
  r.token = m.token;
  if (m.code == 0) {
    // An empty confirmable message is a ping, answered with a Reset.
    if (m.type != coap::Confirmable) {
      ++ignored_;
      return std::nullopt;
    }
    r.type = coap::Reset;
    // Without a token the encoded Reset is just the four-byte header.
    r.token.clear();
    auto out = coap::Encode(r);
    return out ? std::optional(std::move(*out)) : std::nullopt;
  }

  const std::string path = join(m.Values(coap::UriPath));
  const bool get = m.code == coap::GET;
  // Tested before the method, so a PUT gets no answer either, and ignored_ stays as it is.
  if (path == "silent") return std::nullopt;
  if (path.empty()) {
    if (get)
      answer(r, coap::Content, "veksim CoAP device on " + route_ + "; resources in /info");
    else
      answer(r, MethodNotAllowed, "", std::nullopt);
  } else if (path == "temp") {
    auto accept = m.Uint(coap::Accept);
    // An Accept option overrides the configured format. The method is tested first below, so a PUT
    // gets 4.05 whatever format it names.
    std::uint32_t format = accept ? *accept : static_cast<std::uint32_t>(config_.tempFormat);
    Sample s = MakeSample(route_, static_cast<std::uint64_t>(now), now);
    if (!get)
      answer(r, MethodNotAllowed, "", std::nullopt);
    else if (format == textPlain)
      answer(r, coap::Content, fmt::format("{:.2f}", s.temperature));
    else if (format == applicationJson)
      answer(r, coap::Content, fmt::format("{{\"temp\":{:.2f},\"unit\":\"Cel\"}}", s.temperature),
             applicationJson);
    else
      answer(r, NotAcceptable, "temp is text/plain (0) or application/json (50)");
  } else if (path == "led") {
    if (get) {
      answer(r, coap::Content, led_ ? "on" : "off");
    } else if (m.code == coap::PUT) {
      std::string v = lower(m.payload);
      if (v == "on" || v == "1" || v == "true")
        led_ = true;
      else if (v == "off" || v == "0" || v == "false")
        led_ = false;
      else if (v == "toggle")
        led_ = !led_;
      else
        v.clear();
      // v is empty for a blank payload as well as for an unknown word, and in both cases led_ has
      // kept its value.
      if (v.empty())
        answer(r, BadRequest, "expected on, off or toggle");
      else
        answer(r, Changed, led_ ? "on" : "off");
    } else {
      answer(r, MethodNotAllowed, "", std::nullopt);
    }
  } else if (path == "info" || path == ".well-known/core") {
    if (get)
      answer(r, coap::Content, links, linkFormat);
    else
      answer(r, MethodNotAllowed, "", std::nullopt);
  } else if (path == "clock") {
    if (!get) {
      answer(r, MethodNotAllowed, "", std::nullopt);
    } else {
      auto observe = m.Uint(coap::Observe);
      if (observe && *observe == 0) {
        // Removing the same link and token first keeps one entry per pair. A renewal then moves to
        // the back as the newest, and with 16 entries present it pushes no other observer out.
        std::erase_if(observers_,
                      [&](const Observer& o) { return o.link == link && o.token == m.token; });
        // New entries go to the back, so the first one is the oldest.
        if (observers_.size() >= maxObservers) observers_.erase(observers_.begin());
        observers_.push_back({link, m.token, 0});
        // The Observe option in the reply tells the client that the registration was accepted; a
        // plain GET gets the time without it.
        r.SetUint(coap::Observe, nextObserveSeq());
      } else if (observe && *observe == 1) {
        // Deregistering is still a GET, so the current time is returned all the same.
        std::erase_if(observers_,
                      [&](const Observer& o) { return o.link == link && o.token == m.token; });
      }
      answer(r, coap::Content, clockText(now));
    }
  } else {
    answer(r, NotFound, path == "gone" ? "gone" : "no such resource");
  }
  auto out = coap::Encode(r);
  if (!out) return std::nullopt;  // only for an over-long token, which Parse never yields
  return std::move(*out);
}

std::vector<CoapDevice::Notification> CoapDevice::Notify(double now) {
  std::vector<Notification> out;
  for (Observer& o : observers_) {
    coap::Message n;
    n.type = coap::NonConfirmable;
    n.code = coap::Content;
    n.messageID = nextNotifyId();
    n.token = o.token;
    n.SetUint(coap::Observe, nextObserveSeq());
    answer(n, coap::Content, clockText(now));
    auto bytes = coap::Encode(n);
    if (!bytes) continue;
    // Only the latest ID is kept, so a Reset that names an earlier notification removes nobody.
    o.lastId = n.messageID;
    out.push_back({o.link, std::move(*bytes)});
  }
  return out;
}

// Drops the link's observers whatever their tokens. Until this is called, Notify goes on producing
// bytes for that link.
void CoapDevice::LinkGone(LinkId link) {
  std::erase_if(observers_, [&](const Observer& o) { return o.link == link; });
}

// Returns the current ID and steps on; 65535 is followed by 10000 rather than 0, which keeps the
// IDs out of the HTTP range.
std::uint16_t CoapDevice::nextNotifyId() {
  std::uint16_t id = notifyId_;
  notifyId_ = notifyId_ == 0xffff ? firstNotifyId : static_cast<std::uint16_t>(notifyId_ + 1);
  return id;
}

}  // namespace veksim
