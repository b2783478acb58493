// Static files: safe path resolution below the site directory, validators, conditional and
// range requests.
#include "webserver/static_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

namespace web {

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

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
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : table)
    if (e == ext) return std::string(t);
  return {};
}

namespace {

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
    if (startsWithCi(t, tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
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
  if (head.size() >= 14 && startsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP")
    return "image/webp";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::string& HttpDateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != second) {
    text = HttpDate(now);
    second = s;
  }
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  std::string text(s);
  static constexpr const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : formats) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), f, &tm);
    if (end && *end == '\0') {
      std::time_t t = ::timegm(&tm);
      if (t == static_cast<std::time_t>(-1)) return std::nullopt;
      return std::chrono::system_clock::from_time_t(t);
    }
  }
  return std::nullopt;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

RangeResult ParseRange(std::string_view header, std::uint64_t size) {
  RangeResult whole;
  RangeResult bad;
  bad.kind = RangeResult::Unsatisfiable;
  header = trim(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return bad;
  std::string unit(trim(header.substr(0, eq)));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return whole;
  std::string_view set = header.substr(eq + 1);
  RangeResult out;
  out.kind = RangeResult::Partial;
  std::size_t count = 0;
  bool any = false;
  std::uint64_t total = 0;
  while (true) {
    auto comma = set.find(',');
    auto part = trim(set.substr(0, comma));
    if (!part.empty()) {
      any = true;
      if (++count > 100) return whole;
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return bad;
      auto a = trim(part.substr(0, dash));
      auto b = trim(part.substr(dash + 1));
      if (a.empty()) {
        auto suffix = parseNumber(b);
        if (!suffix) return bad;
        if (*suffix > 0 && size > 0) {
          std::uint64_t n = std::min(*suffix, size);
          out.ranges.push_back({size - n, n});
        }
      } else {
        auto first = parseNumber(a);
        if (!first) return bad;
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (!b.empty()) {
          auto l = parseNumber(b);
          if (!l || *l < *first) return bad;
          last = std::min(*l, last);
        }
        if (*first < size) out.ranges.push_back({*first, last - *first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any) return bad;
  if (out.ranges.empty()) return bad;
  for (const auto& r : out.ranges) total += r.length;
  if (total > size) return whole;
  return out;
}

bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  auto opaque = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  const bool etagWeak = etag.substr(0, 2) == "W/";
  while (true) {
    auto comma = list.find(',');
    auto t = trim(list.substr(0, comma));
    if (t == "*") return true;
    if (!t.empty()) {
      if (weak) {
        if (opaque(t) == opaque(etag)) return true;
      } else if (!etagWeak && t.substr(0, 2) != "W/" && t == etag) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

namespace {

// Opens `rel` below the directory `dirfd`; symbolic links may be followed only while they stay
// below it. Non-blocking, so that a FIFO cannot hold the request.
int openBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: resolve, then check that the real path stays below the directory.
  char dirReal[PATH_MAX], fileReal[PATH_MAX];
  std::string self = fmt::format("/proc/self/fd/{}", dirfd);
  if (!::realpath(self.c_str(), dirReal)) return -1;
  std::string full = std::string(dirReal) + "/" + rel;
  if (!::realpath(full.c_str(), fileReal)) return -1;
  std::string_view root(dirReal), file(fileReal);
  if (file != root && !(file.substr(0, root.size()) == root && file.size() > root.size() &&
                        (root == "/" || file[root.size()] == '/'))) {
    errno = EACCES;
    return -1;
  }
  return ::open(fileReal, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

std::string etagOf(const struct stat& st) {
  std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}\"", ns, static_cast<std::uint64_t>(st.st_size));
}

std::string boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

struct StaticHandler {
  std::string root;

  asio::awaitable<void> operator()(Context& ctx) const {
    serve(ctx);
    co_return;
  }

  void notFound(Context& ctx) const {
    ctx.SetError(HttpErrorText(http::status::not_found, "Not Found"));
    ctx.Message(http::status::not_found);
  }

  void serve(Context& ctx) const {
    const std::string path = CleanPath(ctx.Param("*"));
    int dirfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return notFound(ctx);
    std::string rel = path == "/" ? "." : path.substr(1);
    int fd = openBeneath(dirfd, rel);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      rel += "/index.html";
      fd = openBeneath(dirfd, rel);
      if (fd >= 0 && ::fstat(fd, &st) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::close(dirfd);
    if (fd < 0) return notFound(ctx);
    auto file = std::make_shared<FileHandle>(fd);
    if (!S_ISREG(st.st_mode)) return notFound(ctx);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    serveFile(ctx, std::move(file), st, rel);
  }

  void serveFile(Context& ctx, std::shared_ptr<FileHandle> file, const struct stat& st,
                 const std::string& name) const {
    const auto& req = ctx.Req();
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    const std::string etag = etagOf(st);
    const std::string lastModified = HttpDate(mtime);
    const bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;

    auto validators = [&](Response& res) {
      res.set(http::field::last_modified, lastModified);
      res.set(http::field::etag, etag);
    };
    auto precondition = [&] {
      Response res{http::status::precondition_failed, req.version()};
      validators(res);
      res.content_length(0);
      ctx.Reply(std::move(res));
    };
    auto notModified = [&] {
      Response res{http::status::not_modified, req.version()};
      validators(res);
      ctx.Reply(std::move(res));
    };

    if (auto im = req[http::field::if_match]; !im.empty()) {
      if (!EtagListMatches(im, etag, false)) return precondition();
    } else if (auto ius = req[http::field::if_unmodified_since]; !ius.empty()) {
      if (auto t = ParseHttpDate(ius); t && mtime > *t) return precondition();
    }
    if (auto inm = req[http::field::if_none_match]; !inm.empty()) {
      if (EtagListMatches(inm, etag, true)) return getOrHead ? notModified() : precondition();
    } else if (auto ims = req[http::field::if_modified_since]; !ims.empty() && getOrHead) {
      if (auto t = ParseHttpDate(ims); t && mtime <= *t) return notModified();
    }

    std::string type = TypeByName(name);
    if (type.empty()) {
      char head[512];
      ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
      type = TypeByContent(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }

    RangeResult rr;
    if (auto range = req[http::field::range]; !range.empty() && req.method() == http::verb::get) {
      bool useRange = true;
      if (auto ir = req[http::field::if_range]; !ir.empty()) {
        if (ir.starts_with("\"") || ir.starts_with("W/")) {
          useRange = ir == etag;
        } else {
          auto t = ParseHttpDate(ir);
          useRange = t && *t == mtime;
        }
      }
      if (useRange) rr = ParseRange(range, size);
    }

    Response res{http::status::ok, req.version()};
    validators(res);
    res.set(http::field::accept_ranges, "bytes");
    const bool head = req.method() == http::verb::head;
    switch (rr.kind) {
      case RangeResult::Unsatisfiable: {
        ctx.SetError(
            HttpErrorText(http::status::range_not_satisfiable, "Requested Range Not Satisfiable"));
        ctx.AnswerHeaders().set(http::field::content_range, fmt::format("bytes */{}", size));
        ctx.Message(http::status::range_not_satisfiable, "Requested Range Not Satisfiable");
        return;
      }
      case RangeResult::Whole:
        res.set(http::field::content_type, type);
        if (!head) res.body().AppendFile(file, 0, size);
        res.content_length(size);
        break;
      case RangeResult::Partial:
        res.result(http::status::partial_content);
        if (rr.ranges.size() == 1) {
          const auto& r = rr.ranges.front();
          res.set(http::field::content_type, type);
          res.set(http::field::content_range,
                  fmt::format("bytes {}-{}/{}", r.first, r.first + r.length - 1, size));
          if (!head) res.body().AppendFile(file, r.first, r.length);
          res.content_length(r.length);
        } else {
          const std::string b = boundary();
          res.set(http::field::content_type, "multipart/byteranges; boundary=" + b);
          Body::value_type body;
          bool first = true;
          for (const auto& r : rr.ranges) {
            body.Append(
                fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                            first ? "" : "\r\n", b, r.first, r.first + r.length - 1, size, type));
            body.AppendFile(file, r.first, r.length);
            first = false;
          }
          body.Append(fmt::format("\r\n--{}--\r\n", b));
          res.content_length(body.size());
          if (!head) res.body() = std::move(body);
        }
        break;
    }
    ctx.Reply(std::move(res));
  }
};

}  // namespace

Handler StaticFiles(std::string root) {
  if (root.empty()) root = ".";
  return StaticHandler{std::move(root)};
}

}  // namespace web
