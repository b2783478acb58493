// A simulated CoAP server on one route: request bytes in, reply bytes out, no I/O.
//
// Resources: temp (GET; text/plain or application/json, by Accept or the configured default),
// led (GET, PUT on/off/toggle), info and .well-known/core (link format), gone (always 4.04),
// silent (never answers), clock (GET; observable, notifications from Notify). Every reply carries
// the request's Message ID and token: an ACK for a confirmable request, a NON for a
// non-confirmable one (the HTTP side of the CoAP gateway matches replies by Message ID).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "veksim/config.hpp"

namespace veksim {

using LinkId = std::uint64_t;

class CoapDevice {
 public:
  // Observers kept per device; a new registration beyond this replaces the oldest.
  static constexpr std::size_t maxObservers = 16;
  // Notifications use Message IDs from here up, clear of the IDs the HTTP side uses (1..999).
  static constexpr std::uint16_t firstNotifyId = 10000;

  CoapDevice(std::string route, CoapConfig desc);

  // Handles the payload of a "coap" record that arrived on `link`; `now` is Unix time in
  // seconds. Returns the reply's bytes, or nothing (malformed input, a response, the silent
  // resource).
  std::optional<std::vector<std::uint8_t>> Handle(LinkId link, std::span<const std::uint8_t> req,
                                                  double now);

  struct Notification {
    LinkId link;
    std::vector<std::uint8_t> bytes;
  };
  // One notification per observer of clock.
  std::vector<Notification> Notify(double now);

  void LinkGone(LinkId link);

  std::size_t Observers() const { return observers_.size(); }
  bool Led() const { return led_; }
  // Messages left unanswered other than the silent resource and Resets.
  std::uint64_t Ignored() const { return ignored_; }

 private:
  struct Observer {
    LinkId link;
    std::string token;
    std::uint16_t lastId = 0;  // of the latest notification, to match a Reset
  };

  std::uint16_t nextNotifyId();
  std::uint32_t nextObserveSeq() { return observeSeq_++ & 0xffffff; }

  std::string route_;
  CoapConfig config_;
  bool led_ = false;
  std::vector<Observer> observers_;
  std::uint32_t observeSeq_ = 2;  // 0 and 1 mean register and deregister in requests
  std::uint16_t notifyId_ = firstNotifyId;
  std::uint64_t ignored_ = 0;
};

}  // namespace veksim
