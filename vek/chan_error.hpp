// The one error of a queue: it was closed.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace vek {

enum class ChanErrc { closed = 1 };

const boost::system::error_category& chanCategory();
inline boost::system::error_code make_error_code(ChanErrc e) {
  return {static_cast<int>(e), chanCategory()};
}

}  // namespace vek

template <>
struct boost::system::is_error_code_enum<vek::ChanErrc> : std::true_type {};
