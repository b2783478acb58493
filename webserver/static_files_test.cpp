// Tests of the static website: types, validators, conditional requests, ranges.
#include "webserver/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "webserver/http_date.hpp"
#include "webserver/test_util.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;

// Climbing above the root is dropped, not reported, so "../secret" becomes "/secret". "..." is an
// ordinary name and stays.
TEST(CleanPath, NothingLeavesTheRoot) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"../secret", "/secret"},
      {"/../../x", "/x"},
      {"a/../../b", "/b"},
      {"a//b/./c", "/a/b/c"},
      {"..", "/"},
      {"a/b/..", "/a"},
      {"...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Builds a small site in "www" with a file named "secret" beside it, so that an escape would show
// up as the body "outside" and not merely as a missing file.
class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side apart; what an earlier run with the same
    // name left behind is removed next.
    base_ = fs::temp_directory_path() /
            fs::path("web_static_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "emptydir");
    write(root_ / "index.html", "<h1>home</h1>");
    write(root_ / "sub" / "index.html", "<h1>sub</h1>");
    write(root_ / "a.txt", "0123456789");
    // The length is given as 13: the 8 signature bytes and " rest". With no extension in the name,
    // the type has to come from the content.
    write(root_ / "picture", std::string("\x89PNG\r\n\x1A\n rest", 13));
    write(base_ / "secret", "outside");
    fs::create_symlink("a.txt", root_ / "link_in");
    // Relative to "www", this leads to the file next to it, so the target exists and a 404 for it
    // can only come from the bounded open.
    fs::create_symlink("../secret", root_ / "link_out");
    fs::create_symlink("/etc", root_ / "etc_link");
    fs::create_directory_symlink("sub", root_ / "sub_link");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    // The root has its own route, where no "*" part is matched; the empty path is cleaned to "/"
    // and leads to index.html.
    router_.Add("GET", "/", StaticFiles(root_.string()));
    router_.Add("GET", "/*", StaticFiles(root_.string()));
  }
  // Removes the links themselves and does not follow them, so the one to /etc does no harm here.
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }

  // Goes straight to the router without a socket or session, so only the handler's own answer is
  // seen.
  test::Answer get(std::string target,
                   std::initializer_list<std::pair<std::string, std::string>> h = {}) {
    return test::Call(test::MakeRequest(http::verb::get, std::move(target), h),
                      [&](Context& ctx) { return router_.Dispatch(ctx); });
  }

  fs::path base_, root_;
  Router router_;
};

// Plain and encoded dots are both resolved inside the site, so "/%2e%2e/secret" looks for
// "www/secret" and finds nothing. Links are judged by where they lead: those staying inside work,
// the others give 404. The FIFO must be refused without waiting for a writer.
TEST_F(Site, PathsResolveBelowTheRootOnly) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/index.html", 200, "<h1>home</h1>"},
      {"/sub", 200, "<h1>sub</h1>"},
      {"/sub/", 200, "<h1>sub</h1>"},
      {"/sub%2Findex.html", 200, "<h1>sub</h1>"},
      {"/a.txt?x=1", 200, "0123456789"},
      {"/../a.txt", 200, "0123456789"},
      {"/%2e%2e/secret", 404, "{\"message\":\"Not Found\"}\n"},
      {"/..%2Fsecret", 404, "{\"message\":\"Not Found\"}\n"},
      {"/link_in", 200, "0123456789"},
      {"/sub_link/", 200, "<h1>sub</h1>"},
      {"/link_out", 404, "{\"message\":\"Not Found\"}\n"},
      {"/etc_link/passwd", 404, "{\"message\":\"Not Found\"}\n"},
      {"/fifo", 404, "{\"message\":\"Not Found\"}\n"},
      {"/emptydir", 404, "{\"message\":\"Not Found\"}\n"},
      {"/missing", 404, "{\"message\":\"Not Found\"}\n"},
      {"/a.txt%00.html", 400, "{\"message\":\"Bad Request\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST_F(Site, HeadersOfAWholeFile) {
  auto a = get("/a.txt");
  EXPECT_EQ(a.headers[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers[http::field::content_length], "10");
  EXPECT_EQ(a.headers[http::field::accept_ranges], "bytes");
  EXPECT_FALSE(a.headers[http::field::etag].empty());
  struct stat st {};
  ::stat((root_ / "a.txt").c_str(), &st);
  // The header is built from the whole seconds of the file's time, so the expected value leaves
  // out the nanoseconds too.
  EXPECT_EQ(a.headers[http::field::last_modified],
            HttpDate(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec)));
  // Typed by its first bytes, while "/" is typed by the name index.html that the handler put in
  // place of the directory.
  EXPECT_EQ(get("/picture").headers[http::field::content_type], "image/png");
  EXPECT_EQ(get("/").headers[http::field::content_type], "text/html; charset=utf-8");
  // A missing root answers 404, not a fault.
  Router r;
  r.Add("GET", "/*", StaticFiles((base_ / "nope").string()));
  auto m = test::Call(test::MakeRequest(http::verb::get, "/x"),
                      [&](Context& ctx) { return r.Dispatch(ctx); });
  EXPECT_EQ(m.status, 404);
}

// Takes the file's real validators from a first answer, then sends them back in different forms. A
// date that cannot be parsed is ignored and the file is sent in full.
TEST_F(Site, ConditionalRequests) {
  auto first = get("/a.txt");
  const std::string etag(first.headers[http::field::etag]);
  const std::string lm(first.headers[http::field::last_modified]);
  // One hour older than the file: by this date it has changed since, so If-Modified-Since gives
  // 200 and If-Unmodified-Since 412.
  const std::string before = HttpDate(*ParseHttpDate(lm) - std::chrono::hours(1));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", lm}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      // If-None-Match wins over If-Modified-Since
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", lm}}, 200},
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", lm}}, 200},
  };
  for (const auto& c : cases) {
    Request req = test::MakeRequest(http::verb::get, "/a.txt");
    for (const auto& [k, v] : c.headers) req.set(k, v);
    auto a = test::Call(req, [&](Context& ctx) { return router_.Dispatch(ctx); });
    EXPECT_EQ(a.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
    // A 304 has no body but still carries the tag.
    if (a.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers[http::field::etag], etag);
    }
  }
}

// The file is 10 bytes long, with positions 0 to 9. An end past the last byte is cut back, so
// 8-100 yields "89"; a start at 10 lies outside and gives 416. An unknown unit is ignored and the
// whole file comes with 200.
TEST_F(Site, RangeRequests) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "{\"message\":\"Requested Range Not Satisfiable\"}\n", "bytes */10"},
      {"bytes=x", 416, "{\"message\":\"Requested Range Not Satisfiable\"}\n", "bytes */10"},
      {"items=1-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto a = get("/a.txt", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    // For the ignored unit the header must be absent, which reads as an empty value.
    EXPECT_EQ(a.headers[http::field::content_range], c.contentRange) << c.range;
  }

  auto multi = get("/a.txt", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  std::string type(multi.headers[http::field::content_type]);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The separator is random for each answer, so it is taken from the header before the body can be
  // compared.
  std::string b = type.substr(prefix.size());
  // Checks every byte: no line break before the first separator, one before each later separator,
  // and two dashes after the last.
  EXPECT_EQ(
      multi.body,
      "--" + b +
          "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
          "\r\n--" + b +
          "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45" +
          "\r\n--" + b + "--\r\n");
  // The length covers the part heads and separators, not just the four bytes of file data.
  EXPECT_EQ(multi.headers[http::field::content_length], std::to_string(multi.body.size()));

  const std::string etag(get("/a.txt").headers[http::field::etag]);
  // The range holds only while the validator still fits. A stale tag or a date other than the
  // file's gives the whole file with 200, so a client never joins pieces of two versions.
  EXPECT_EQ(get("/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", etag}}).status, 206);
  EXPECT_EQ(get("/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}}).status, 200);
  EXPECT_EQ(
      get("/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status,
      200);
}

TEST_F(Site, LargeFilesAreReadInChunks) {
  // 307207 bytes, an odd size that leaves a short last piece for chunks of any even size.
  std::string big(300 * 1024 + 7, 'x');
  // The pattern repeats every 26 bytes, which divides no power of two, so chunks of such a size
  // that were swapped or sent twice would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write(root_ / "big.bin", big);
  auto a = get("/big.bin");
  EXPECT_EQ(a.body, big);
  auto r = get("/big.bin", {{"Range", "bytes=70000-200000"}});
  // Both ends are included: 200000 - 70000 + 1 = 130001 bytes.
  EXPECT_EQ(r.body, big.substr(70000, 130001));
}

}  // namespace
}  // namespace web
