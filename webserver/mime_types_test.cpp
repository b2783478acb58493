// Tests of content types by name and by content.
#include "webserver/mime_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

// Checks both lookups against fixed expectations: first names with mixed case, a dotted directory
// and missing or unknown extensions, then a table of leading bytes that covers markup, binary
// signatures and the two fallbacks.
TEST(ContentType, ByNameThenByContent) {
  EXPECT_EQ(TypeByName("index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByName("dir.d/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByName("x.svg"), "image/svg+xml");
  EXPECT_EQ(TypeByName("x.wasm"), "application/wasm");
  EXPECT_EQ(TypeByName("noext"), "");
  EXPECT_EQ(TypeByName("trailing."), "");
  EXPECT_EQ(TypeByName("a.unknownext"), "");
  // `head` is a std::string so that a case can hold NUL bytes by giving its length. Built from the
  // bare literal, "bin\0ary" would end at "bin" and come out as plain text.
  struct Case {
    std::string head;
    const char* type;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"GIF89a..", "image/gif"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByContent(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace web
