// The error category of the queues: the one error, a closed queue.
#include "vek/chan_error.hpp"

#include <string>

namespace vek {

const boost::system::error_category& chanCategory() {
  struct Category final : boost::system::error_category {
    const char* name() const noexcept override { return "vek.chan"; }
    std::string message(int ev) const override {
      return ev == static_cast<int>(ChanErrc::closed) ? "queue closed" : "unknown queue error";
    }
  };
  static const Category category;
  return category;
}

}  // namespace vek
