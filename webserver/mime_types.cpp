// Content types by name and by content.
#include "webserver/mime_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace web {

// Content types are found in two independent ways: the name's last extension is looked up in a
// fixed table, and the leading bytes are compared with known signatures. The name lookup gives an
// empty string when it has no answer, so that a caller can go on to the content. The content check
// has an answer for every input, falling back to plain text or, when control bytes turn up, to a
// generic binary type. Both work on constant tables and keep no state between calls.
std::string TypeByName(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 38> table{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"xml", "text/xml; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"bmp", "image/bmp"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"cbor", "application/cbor"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"toml", "application/toml"},
  }};
  auto slash = name.rfind('/');
  // The directory part goes first so that a dot in it cannot pass for an extension: "dir.d/app"
  // becomes "app", which has no dot and gives an empty result.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // The last dot decides, so "a.tar.gz" is looked up as "gz". In "trailing." the dot is at 8 and
  // the size is 9, so nothing follows it and there is no type.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  // The table's keys are lower case. The cast matters because std::tolower is undefined for
  // negative values, which a plain char above 0x7F can have.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : table)
    if (e == ext) return std::string(t);
  return {};
}

namespace {

// Only `s` is folded to upper case, so `prefix` has to be written in upper case to match.
bool startsWithCi(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string TypeByContent(std::string_view head) {
  head = head.substr(0, 512);
  std::string_view t = head;
  // Leading blanks are skipped for the HTML and XML checks alone. The signatures below are
  // compared with `head`, so an image must start at the very first byte.
  while (!t.empty() &&
         (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f'))
    t.remove_prefix(1);
  static constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML",
                                                  "<HTML",
                                                  "<HEAD",
                                                  "<SCRIPT",
                                                  "<IFRAME",
                                                  "<H1",
                                                  "<DIV",
                                                  "<FONT",
                                                  "<TABLE",
                                                  "<A",
                                                  "<STYLE",
                                                  "<TITLE",
                                                  "<B",
                                                  "<BODY",
                                                  "<BR",
                                                  "<P",
                                                  "<!--"};
  for (auto tag : htmlTags) {
    // The byte after the tag must end its name, so "<body>" does not match "<B" (the next byte is
    // 'o') and goes on to "<BODY". The size test comes before the index and also rejects content
    // that stops right after the tag.
    if (startsWithCi(t, tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // Signatures with a NUL byte carry an explicit length, since a string_view made from a bare
  // literal ends at the first NUL; one starting with NUL would be empty and match everything. The
  // wasm literal is split so that the 'a' of "asm" is not read as another hex digit of the escape.
  static constexpr Magic magics[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  };
  for (const auto& m : magics)
    if (startsWith(head, m.prefix)) return std::string(m.type);
  // Bytes 4 to 7 hold the RIFF chunk's size and are not compared. The name checked starts at 8 and
  // is 6 long, hence at least 14 bytes.
  if (head.size() >= 14 && startsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP")
    return "image/webp";
  // Tab, line feed, form feed, carriage return and escape (0x1B) still count as text, as do bytes
  // from 0x80 up, so UTF-8 passes. Empty content skips the loop and is plain text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace web
