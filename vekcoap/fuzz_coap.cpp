// Fuzz target: every input either fails to parse or survives encode and parse unchanged; the
// quick check agrees with the parser.
#include <cstdint>
#include <cstdlib>

#include "vekcoap/coap_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = coap::Parse(std::span(data, size));
  auto h = coap::Check(std::span(data, size));
  if (!m) {
    if (m.error().message().empty() || h || h.error() != m.error()) std::abort();
    return 0;
  }
  if (!h || h->type != m->type || h->code != m->code || h->messageID != m->messageID) std::abort();
  auto wire = coap::Encode(*m);
  if (!wire || wire->size() > size) std::abort();  // dropping options never grows a message
  auto back = coap::Parse(*wire);
  if (!back || !(*back == *m)) std::abort();
  return 0;
}
