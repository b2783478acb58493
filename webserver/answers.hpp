// Texts as one JSON string value or inside one XML element, for answers that carry a payload.
#pragma once

#include <string>
#include <string_view>

namespace web {

// The text as one JSON string value with its quotes: standard escapes, \u00XX for other control
// characters, <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and every byte that
// is not valid UTF-8 as \ufffd.
std::string JsonString(std::string_view text);

// `<?xml version="1.0" encoding="UTF-8"?>` and a newline, then <string>text</string>, the text
// escaped (& < > " ' as entities, tab, newline, carriage return as character references,
// characters not allowed in XML and invalid UTF-8 as U+FFFD).
std::string XmlString(std::string_view text);

}  // namespace web
