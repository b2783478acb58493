// The gateway object.
#include "vekcoap/gateway.hpp"

#include <memory>
#include <utility>

#include "vek/log.hpp"

namespace vekcoap {

// listener is built from the member executor, because e has been moved from by then; this holds as
// long as executor is declared before listener.
Gateway::Gateway(boost::asio::any_io_executor e, Settings s)
    : executor(std::move(e)), settings(std::move(s)), listener(executor) {
  coapCh.reserve(maxID);
  for (std::uint16_t i = 0; i < maxID; ++i) coapCh.emplace_back(0);
}

std::uint16_t Gateway::nextID() {
  if (++nID >= maxID) nID = 1;
  return nID;
}

vek::Bytes EncodeOrDie(const coap::Message& message) {
  auto size = coap::EncodedSize(message);
  if (!size) {
    vek::Log(size.error().message());
    vek::Exit(1);
  }
  if (*size == 0) return {};
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(*size);
  coap::EncodeInto(message, buffer.get());
  // Read before the move, since a moved-from buffer is null and argument order is unspecified.
  const std::uint8_t* start = buffer.get();
  return vek::Bytes(std::move(buffer), start, *size);
}

}  // namespace vekcoap
