// Static files: safe path resolution below the site directory, conditional and range requests.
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

#include "webserver/byte_ranges.hpp"
#include "webserver/http_date.hpp"
#include "webserver/mime_types.hpp"
#include "webserver/validators.hpp"

namespace web {

// Works on a stack of segments that view into p. For "a/../../b", "a" is pushed and popped, the
// second ".." finds the stack empty and is dropped, and "b" remains, giving "/b". The result
// therefore never climbs above "/".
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
  // The trailing slash is gone by construction, so the root, with no segments left, is the one
  // case that needs its slash put back.
  return out.empty() ? "/" : out;
}

namespace {

// Opens `rel` below the directory `dirfd`; symbolic links may be followed only while they stay
// below it. Non-blocking, so that a FIFO cannot hold the request.
int openBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // The kernel itself refuses a lookup that leaves dirfd through ".." or a link, at the moment of
  // opening. Absolute links are refused too, wherever they lead.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    // EAGAIN is worth a retry: the kernel returns it when a rename at the same time kept it from
    // proving that a ".." stayed below the directory.
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // Only ENOSYS, a kernel without this call, leads on to the fallback; any other error is final.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: resolve, then check that the real path stays below the directory.
  char dirReal[PATH_MAX], fileReal[PATH_MAX];
  std::string self = fmt::format("/proc/self/fd/{}", dirfd);
  if (!::realpath(self.c_str(), dirReal)) return -1;
  std::string full = std::string(dirReal) + "/" + rel;
  if (!::realpath(full.c_str(), fileReal)) return -1;
  std::string_view root(dirReal), file(fileReal);
  // A bare prefix test is not enough: with the root "/srv/www", the file "/srv/www2/x" begins with
  // it as well, so the next character must be a slash. The root "/" already ends in one and is let
  // through.
  if (file != root && !(file.substr(0, root.size()) == root && file.size() > root.size() &&
                        (root == "/" || file[root.size()] == '/'))) {
    errno = EACCES;
    return -1;
  }
  return ::open(fileReal, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Modification time in nanoseconds and size, both in hex: a time of exactly one second and a size
// of 10 give "3b9aca00-a". A change to either makes a new tag without reading the content.
std::string etagOf(const struct stat& st) {
  std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}\"", ns, static_cast<std::uint64_t>(st.st_size));
}

// 32 random hex digits, so that the separator is very unlikely to occur in the file; the content
// is not searched for it. One generator per thread needs no lock.
std::string boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

struct StaticHandler {
  std::string root;

  // The coroutine never suspends: serve looks up the file and sets the answer in one go.
  asio::awaitable<void> operator()(Context& ctx) const {
    serve(ctx);
    co_return;
  }

  void notFound(Context& ctx) const {
    ctx.SetError(HttpErrorText(http::status::not_found, "Not Found"));
    ctx.Message(http::status::not_found);
  }

  void serve(Context& ctx) const {
    // The parameter is already decoded, so a "%2e%2e" arrives as ".." and is resolved here like a
    // literal one.
    const std::string path = CleanPath(ctx.Param("*"));
    // Opened anew for each request, so a root that is missing gives 404 then and not a fault at
    // start. O_PATH yields a handle good for lookups only.
    int dirfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return notFound(ctx);
    // The lookup is relative to dirfd and an absolute path would be refused, so the leading slash
    // is cut; the root itself becomes ".".
    std::string rel = path == "/" ? "." : path.substr(1);
    int fd = openBeneath(dirfd, rel);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      // The index goes through the same bounded open, so an index.html that links outside is
      // refused like any other file. One that is itself a directory fails the regular-file check
      // below.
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

  // Preconditions come first, since they can settle the request without the file's content; then
  // follow the content type, the range and the answer.
  void serveFile(Context& ctx, std::shared_ptr<FileHandle> file, const struct stat& st,
                 const std::string& name) const {
    const auto& req = ctx.Req();
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds, because HTTP dates carry no fraction. With nanoseconds kept, a file would
    // look newer than its own Last-Modified.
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
      // If-Match needs a strong match, while If-None-Match below also takes a weak tag. In each
      // pair the date header counts only when the tag header is absent.
      if (!EtagListMatches(im, etag, false)) return precondition();
    } else if (auto ius = req[http::field::if_unmodified_since]; !ius.empty()) {
      if (auto t = ParseHttpDate(ius); t && mtime > *t) return precondition();
    }
    if (auto inm = req[http::field::if_none_match]; !inm.empty()) {
      // A matching tag means "not modified" for GET and HEAD, but for other methods the condition
      // has failed, hence 412.
      if (EtagListMatches(inm, etag, true)) return getOrHead ? notModified() : precondition();
    } else if (auto ims = req[http::field::if_modified_since]; !ims.empty() && getOrHead) {
      if (auto t = ParseHttpDate(ims); t && mtime <= *t) return notModified();
    }

    std::string type = TypeByName(name);
    if (type.empty()) {
      char head[512];
      // Reads at a fixed offset and so leaves the file position alone. A failed read counts as
      // empty content.
      ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
      type = TypeByContent(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }

    RangeResult rr;
    if (auto range = req[http::field::range]; !range.empty() && req.method() == http::verb::get) {
      bool useRange = true;
      if (auto ir = req[http::field::if_range]; !ir.empty()) {
        // A quote or W/ marks a tag, anything else is taken as a date. The tag must be identical,
        // so a weak one never fits, and the date must be equal, not merely later. Otherwise the
        // whole file is sent.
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
        // Message builds the answer itself, so the extra header is handed over through the
        // context.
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
          // For "bytes=-3" of a 10-byte file, first is 7 and length 3, which gives "bytes 7-9/10";
          // the last position is inclusive.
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
          // Each part is a text head followed by a piece of the file. The line break before a
          // separator belongs to the separator, so the first part goes without one.
          for (const auto& r : rr.ranges) {
            body.Append(
                fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                            first ? "" : "\r\n", b, r.first, r.first + r.length - 1, size, type));
            body.AppendFile(file, r.first, r.length);
            first = false;
          }
          body.Append(fmt::format("\r\n--{}--\r\n", b));
          // Taken before the move below, which gives the body away.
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
  // An empty root means the working directory, looked up at each request.
  if (root.empty()) root = ".";
  return StaticHandler{std::move(root)};
}

}  // namespace web
