// UTF-8 (RFC 3629) for every folder: the well-formedness check, one decoding step and the
// encoder. Well-formed means shortest form, no surrogates (U+D800-U+DFFF) and nothing above
// U+10FFFF; U+0000 is well-formed (callers that refuse it do so themselves).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vek {

// One decoded character: its code point and the number of bytes it took, 1 to 4. A size of 0
// means that no well-formed sequence starts at that byte; callers that go on skip that one byte.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t size = 0;
};

// Decodes the sequence that starts at s[i] (i < s.size()).
Utf8Char DecodeUtf8(std::string_view s, std::size_t i);

// Whether all of s is well-formed. Runs of ASCII are checked eight bytes at a time.
bool ValidUtf8(std::string_view s);

// Appends the encoding of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vek
