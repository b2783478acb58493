// Simulated devices on bus routes: what each answers to a record and what it sends by itself.
// No I/O: the bus hands records in and sends what comes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vek/data.hpp"
#include "veksim/coap_device.hpp"
#include "veksim/config.hpp"

namespace veksim {

// A record to send: to one link, or to every link when `link` is allLinks.
inline constexpr LinkId allLinks = 0;
struct Outgoing {
  LinkId link;
  vek::Data td;
};

class Device {
 public:
  explicit Device(std::string route) : route_(std::move(route)) {}
  virtual ~Device() = default;
  const std::string& Route() const { return route_; }
  virtual std::string_view Kind() const = 0;
  // A record for this device's route arrived on `link`; `now` is Unix time in seconds.
  virtual std::vector<Outgoing> OnRecord(LinkId link, const vek::Data& td, double now) = 0;
  // How often Tick runs; absent for a device that only answers.
  virtual std::optional<std::chrono::milliseconds> Period() const { return std::nullopt; }
  virtual std::vector<Outgoing> Tick(double /*now*/) { return {}; }
  virtual void LinkGone(LinkId) {}
  // One line on what the device does, for the start-up listing.
  virtual std::string Describe() const = 0;

 private:
  std::string route_;
};

// Sends every record back to the link it came from, unchanged.
class EchoDevice final : public Device {
 public:
  using Device::Device;
  std::string_view Kind() const override { return "echo"; }
  std::vector<Outgoing> OnRecord(LinkId link, const vek::Data& td, double now) override;
  std::string Describe() const override;
};

// Sends a reading to every link each period; any record it receives is answered with a reading
// at once, to the link it came from.
class ReadingsDevice final : public Device {
 public:
  ReadingsDevice(std::string route, ReadingsConfig desc);
  std::string_view Kind() const override { return "readings"; }
  std::vector<Outgoing> OnRecord(LinkId link, const vek::Data& td, double now) override;
  std::optional<std::chrono::milliseconds> Period() const override { return config_.period; }
  std::vector<Outgoing> Tick(double now) override;
  std::string Describe() const override;

 private:
  vek::Data next(double now);
  ReadingsConfig config_;
  std::string baseName_;
  std::uint64_t seq_ = 0;
};

// The CoAP server of coap_device.hpp on a route: answers "coap" records, ignores other types,
// and sends Observe notifications each observe period.
class CoapBusDevice final : public Device {
 public:
  CoapBusDevice(std::string route, CoapConfig desc);
  std::string_view Kind() const override { return "coap"; }
  std::vector<Outgoing> OnRecord(LinkId link, const vek::Data& td, double now) override;
  std::optional<std::chrono::milliseconds> Period() const override { return config_.observePeriod; }
  std::vector<Outgoing> Tick(double now) override;
  void LinkGone(LinkId link) override { server_.LinkGone(link); }
  std::string Describe() const override;
  const CoapDevice& Server() const { return server_; }

 private:
  CoapConfig config_;
  CoapDevice server_;
};

std::unique_ptr<Device> MakeDevice(const DeviceConfig& desc);

}  // namespace veksim
