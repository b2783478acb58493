// The requester table: for each route, the CoAP client that asked last on it.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vekcoap {

// A route without an entry carries the HTTP mark: its replies go to the HTTP front end. So the
// HTTP mark is kept by removing the route's entry, and only CoAP requesters take room. Routes
// come from outside, so the table is bounded: past `capacity` routes, the route whose requester
// was recorded longest ago loses its entry.
class Requesters {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  static constexpr std::size_t defaultCapacity = 16384;

  explicit Requesters(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

  void SetUdp(std::string_view route, const Endpoint& requester);
  void SetHttp(std::string_view route);
  // The route's CoAP requester; absent for the HTTP mark.
  std::optional<Endpoint> Get(std::string_view route) const;
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    Endpoint requester;
    std::list<std::string>::iterator age;
  };

  const std::size_t capacity_;
  std::list<std::string> order_;  // routes, least recently recorded first
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> table_;
};

}  // namespace vekcoap
