// Writes the settings as YAML for `config`, quoted only where YAML needs it.
#include "shell/yaml_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace shell {
namespace {

constexpr size_t maxImplicitKey = 1000;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// U+0085, U+2028, U+2029 are line breaks to some YAML readers; U+FEFF is a byte order mark.
bool specialUnicode(std::string_view s, size_t i) {
  return s.substr(i).starts_with("\xC2\x85") || s.substr(i).starts_with("\xE2\x80\xA8") ||
         s.substr(i).starts_with("\xE2\x80\xA9") || s.substr(i).starts_with("\xEF\xBB\xBF");
}

bool hasControl(std::string_view s, bool allowNewline) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && allowNewline) continue;
    if (c < 0x20 || c == 0x7F || specialUnicode(s, i)) return true;
  }
  return false;
}

// A word or number that a YAML reader resolves to something other than text.
bool looksTyped(std::string_view s) {
  std::string l = Lower(s);
  static constexpr std::string_view words[] = {"true", "false", "yes",  "no", "on", "off",
                                               "y",    "n",     "null", "~",  "=",  "<<"};
  for (auto w : words) {
    if (l == w) return true;
  }
  std::string_view b = l;
  if (!b.empty() && (b.front() == '+' || b.front() == '-')) b.remove_prefix(1);
  if (b == ".inf" || b == ".nan") return true;
  bool numberStart =
      !b.empty() && (digit(b.front()) || (b.size() > 1 && b.front() == '.' && digit(b[1])));
  if (!numberStart) return false;
  // Numbers in every notation (0x1F, 0o17, 1_000, 1:30, 1e5, 2020-07-05, 2001-12-14t21:59:43z).
  bool numberChars = true;
  for (char c : b) {
    if (!(digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == ':' || c == '+' ||
          c == '-')) {
      numberChars = false;
    }
  }
  // Dates with a space before the time (2001-12-14 21:59:43.10 -5).
  bool dateStart =
      b.size() >= 5 && digit(b[0]) && digit(b[1]) && digit(b[2]) && digit(b[3]) && b[4] == '-';
  return numberChars || dateStart;
}

void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (specialUnicode(s, i)) {
      std::string_view rest = s.substr(i);
      out += rest.starts_with("\xC2\x85")       ? "\\u0085"
             : rest.starts_with("\xE2\x80\xA8") ? "\\u2028"
             : rest.starts_with("\xE2\x80\xA9") ? "\\u2029"
                                                : "\\uFEFF";
      i += rest.starts_with("\xC2\x85") ? 1 : 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Multi-line text that a literal block carries unchanged.
bool literalFits(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || hasControl(s, true)) return false;
  size_t firstEnd = s.find('\n');
  if (firstEnd == 0 || s.front() == ' ') return false;  // indentation is judged by the first line
  // A line of spaces alone could be taken for indentation.
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    std::string_view line =
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.find_first_not_of(' ') == std::string_view::npos) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

void literal(std::string& out, std::string_view s, int indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  out += '\n';
  std::string_view body = s.substr(0, s.size() - trailing);
  std::string pad(static_cast<size_t>(indent), ' ');
  size_t start = 0;
  for (;;) {
    size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out.append(pad).append(line);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (size_t k = 1; k < trailing; ++k) out += '\n';
}

void text(std::string& out, std::string_view s, int indent) {
  if (literalFits(s)) {
    literal(out, s, indent);
  } else if (NeedsQuotes(s)) {
    quoted(out, s);
    out += '\n';
  } else {
    out.append(s);
    out += '\n';
  }
}

void key(std::string& out, std::string_view k) {
  if (NeedsQuotes(k))
    quoted(out, k);
  else
    out.append(k);
}

void node(std::string& out, const Value& v, int indent);

// The value after "key:" or "-" on the current line; its children go at indent.
void afterIndicator(std::string& out, const Value& v, int indent) {
  switch (v.type) {
    case Value::Type::Null:
      out += " null\n";
      return;
    case Value::Type::Bool:
      out += v.b ? " true\n" : " false\n";
      return;
    case Value::Type::Int:
      out += fmt::format(" {}\n", v.i);
      return;
    case Value::Type::Float:
      out.append(" ").append(FormatFloat(v.f)).append("\n");
      return;
    case Value::Type::Text:
      out += ' ';
      text(out, v.text, indent);
      return;
    case Value::Type::List:
    case Value::Type::Map:
      if ((v.type == Value::Type::List ? v.list.empty() : v.map.empty())) {
        out += v.type == Value::Type::List ? " []\n" : " {}\n";
        return;
      }
      out += '\n';
      node(out, v, indent);
      return;
  }
}

void node(std::string& out, const Value& v, int indent) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (v.type == Value::Type::Map) {
    for (const auto& [k, child] : v.map) {
      std::string rendered;
      key(rendered, k);
      out += pad;
      if (rendered.size() > maxImplicitKey) {
        // Readers stop looking for the colon of a plain "key:" after 1024 characters.
        out.append("? ").append(rendered).append("\n").append(pad);
      } else {
        out += rendered;
      }
      out += ':';
      afterIndicator(out, child, indent + 2);
    }
  } else {
    for (const auto& child : v.list) {
      out += pad;
      out += '-';
      afterIndicator(out, child, indent + 2);
    }
  }
}

}  // namespace

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  return hasControl(s, false) || looksTyped(s);
}

std::string WriteYaml(const Value& map) {
  std::string out;
  if (map.map.empty()) return "{}\n";
  node(out, map, 0);
  return out;
}

namespace {

[[noreturn]] void fail(std::string_view step, const std::filesystem::path& path, int err) {
  throw std::system_error(err, std::generic_category(), fmt::format("{} {}", step, path.string()));
}

// The entry a path finally names: symbolic links followed, relative ones from their own
// directory; the last one may be dangling (the file is then created there).
std::filesystem::path finalTarget(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on a chain of links
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) fail("cannot read the link", p, ec.value());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  fail("cannot follow the links of", path, ELOOP);
}

bool writeAll(int fd, std::string_view content) {
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Truncates and rewrites the file itself: it keeps its inode, so its hard links, owner and
// group, at the price of a moment in which readers see a part of it.
void writeInPlace(const std::filesystem::path& target, const std::filesystem::path& shown,
                  std::string_view content, mode_t mode) {
  // Non-blocking: opening a FIFO without a reader must fail, not hang.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) fail("cannot create", shown, errno);
  auto abandon = [&](std::string_view step, int err) {
    ::close(fd);
    fail(step, shown, err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) abandon("cannot write", errno);
  if (!S_ISREG(st.st_mode)) abandon("cannot write", EINVAL);
  // The rights narrow before the old content goes: the new one may hold a password.
  if (::fchmod(fd, mode) != 0) abandon("cannot set the rights of", errno);
  if (::ftruncate(fd, 0) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0)
    abandon("cannot write", errno);
  if (::close(fd) != 0) fail("cannot write", shown, errno);
}

}  // namespace

void ReplaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path target = finalTarget(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // Every name of a hard-linked file shows the new content only if the inode itself is written.
  if (exists && old.st_nlink > 1) return writeInPlace(target, path, content, mode);

  std::filesystem::path dir = target.parent_path();
  std::string tmpl = (dir.empty() ? std::string() : dir.string() + "/") + "." +
                     target.filename().string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    // A writable file in a directory that takes no new entry is still written.
    if (errno == EACCES || errno == EPERM) return writeInPlace(target, path, content, mode);
    fail("cannot create", path, errno);
  }
  auto drop = [&] {
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
  };
  auto abandon = [&](std::string_view step) {
    drop();
    fail(step, path, errno);
  };
  if (exists) {
    struct stat fresh {};
    if (::fstat(fd, &fresh) != 0) abandon("cannot create");
    if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the owner may give the file away: keep it by writing into it instead.
      drop();
      return writeInPlace(target, path, content, mode);
    }
  }
  if (!writeAll(fd, content)) abandon("cannot write");
  if (::fchmod(fd, mode) != 0) abandon("cannot set the rights of");
  if (::fsync(fd) != 0) abandon("cannot write");
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    fail("cannot write", path, saved);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    fail("cannot replace", path, saved);
  }
  // Make the rename itself durable; the file is complete either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace shell
