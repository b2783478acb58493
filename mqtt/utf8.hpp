// Well-formedness of UTF-8 text (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <string_view>

namespace mqtt {

bool ValidUtf8(std::string_view s);

}  // namespace mqtt
