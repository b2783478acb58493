// The state the gateway's tasks share.
#include "vekcoap/gateway.hpp"

#include <exception>

#include "vek/log.hpp"

namespace vekcoap {

std::uint16_t MessageIds::Next() {
  std::lock_guard lk(m_);
  if (++nID_ >= maxID) nID_ = 1;
  return nID_;
}

Gateway::Gateway(boost::asio::any_io_executor e, bool v) : ex(std::move(e)), verbose(v) {
  coapCh.reserve(maxID);
  for (std::uint16_t i = 0; i < maxID; ++i) coapCh.emplace_back(0);
}

vek::Bytes EncodeOrDie(const coap::Message& m) {
  auto n = coap::EncodedSize(m);
  if (!n) {
    vek::Log(n.error().message());
    vek::Exit(1);
  }
  if (*n == 0) return {};
  auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(*n);
  coap::EncodeInto(m, buf.get());
  const std::uint8_t* p = buf.get();
  return vek::Bytes(std::move(buf), p, *n);
}

}  // namespace vekcoap
