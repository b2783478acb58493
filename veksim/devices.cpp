// Simulated devices: what each answers to a record and what it sends by itself.
#include "veksim/devices.hpp"

#include <fmt/format.h>

#include "veksim/readings.hpp"

namespace veksim {

// Turns arriving records and timer ticks into lists of records to send. An answer from OnRecord
// goes to the link that asked; Tick sends readings to all links, while CoAP notifications go to
// the links the server names. MakeDevice picks the class from the configuration's variant.
std::vector<Outgoing> EchoDevice::OnRecord(LinkId link, const vek::Data& td, double) {
  return {{link, td}};
}

std::string EchoDevice::Describe() const {
  return "echo: sends every record back";
}

ReadingsDevice::ReadingsDevice(std::string route, ReadingsConfig desc)
    : Device(std::move(route)), config_(std::move(desc)) {
  // Reads Route() because the route parameter has been moved from by now. Route "4" without a name
  // gives "veksim:4:".
  baseName_ = config_.name.empty() ? fmt::format("veksim:{}:", Route()) : config_.name;
}

// Answers and ticks draw on the same counter, so an answer to one link uses up a number the other
// links do not see.
vek::Data ReadingsDevice::next(double now) {
  Sample s = MakeSample(Route(), seq_++, now);
  auto bytes = Reading(config_.format, s, baseName_);
  return {Route(), std::string(FormatLabel(config_.format)), vek::Bytes::Copy(bytes)};
}

std::vector<Outgoing> ReadingsDevice::OnRecord(LinkId link, const vek::Data&, double now) {
  return {{link, next(now)}};
}

std::vector<Outgoing> ReadingsDevice::Tick(double now) {
  return {{allLinks, next(now)}};
}

std::string ReadingsDevice::Describe() const {
  return fmt::format("readings: {} every {} ms", FormatLabel(config_.format),
                     config_.period.count());
}

// The base takes a copy because the route is still needed: server_, initialised last, moves from
// it.
CoapBusDevice::CoapBusDevice(std::string route, CoapConfig desc)
    : Device(route), config_(desc), server_(std::move(route), desc) {}

std::vector<Outgoing> CoapBusDevice::OnRecord(LinkId link, const vek::Data& td, double now) {
  if (td.Typ != "coap") return {};
  auto reply = server_.Handle(link, td.Payload.span(), now);
  if (!reply) return {};
  return {{link, {Route(), "coap", vek::Bytes::Copy(*reply)}}};
}

std::vector<Outgoing> CoapBusDevice::Tick(double now) {
  std::vector<Outgoing> out;
  for (auto& n : server_.Notify(now))
    out.push_back({n.link, {Route(), "coap", vek::Bytes::Copy(n.bytes)}});
  return out;
}

std::string CoapBusDevice::Describe() const {
  return fmt::format(
      "coap: temp (Content-Format {}), led, info, clock (observable, every {} ms), gone, silent",
      config_.tempFormat, config_.observePeriod.count());
}

std::unique_ptr<Device> MakeDevice(const DeviceConfig& desc) {
  struct Maker {
    const std::string& route;
    std::unique_ptr<Device> operator()(const EchoConfig&) const {
      return std::make_unique<EchoDevice>(route);
    }
    std::unique_ptr<Device> operator()(const ReadingsConfig& r) const {
      return std::make_unique<ReadingsDevice>(route, r);
    }
    std::unique_ptr<Device> operator()(const CoapConfig& c) const {
      return std::make_unique<CoapBusDevice>(route, c);
    }
  };
  // Each alternative of the variant needs an overload in Maker that accepts it, or this line does
  // not compile.
  return std::visit(Maker{desc.route}, desc.kind);
}

}  // namespace veksim
