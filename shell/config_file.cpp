// Finds the configuration file in the cfgpath directory and reads it in its format.
#include "shell/config_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/readers.hpp"
#include "vek/utf8.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Turns a directory setting into parsed settings in three steps that the caller runs in order.
// ConfigDir expands the setting to a path, FindConfigFile picks the first candidate name that
// exists there, and LoadConfigFile reads that file within the size limit and hands its bytes to
// ParseConfig. ParseConfig settles the encoding, rejects non-text, and then runs the reader chosen
// by extension. A missing directory or file is an empty optional, while a file that is found but
// cannot be used raises FileError.
bool propertiesExtension(std::string_view ext) {
  return ext == "properties" || ext == "props" || ext == "prop";
}

}  // namespace

// Expects the extension without its dot and in lower case. An unknown or empty one gives nullptr,
// which ParseConfig turns into a FileError.
Reader ReaderFor(std::string_view ext) {
  if (ext == "json") return ReadJson;
  if (ext == "toml") return ReadToml;
  if (ext == "yaml" || ext == "yml") return ReadYaml;
  if (propertiesExtension(ext)) return ReadProperties;
  if (ext == "hcl") return ReadHcl;
  if (ext == "dotenv" || ext == "env") return ReadDotenv;
  if (ext == "ini") return ReadIni;
  return nullptr;
}

std::optional<fs::path> ConfigDir(std::string_view cfgpath, const Getenv& getenv,
                                  const fs::path& cwd) {
  if (cfgpath.empty()) return std::nullopt;
  std::string path(cfgpath);
  if (cfgpath.front() == '$') {
    size_t slash = cfgpath.find('/');
    // For "$CONF/x" the slash is at 5, so four characters from index 1 give "CONF".
    std::string name(
        cfgpath.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}')
      name = name.substr(1, name.size() - 2);
    // A bare "$" or "${}" leaves no name and is treated like an unset variable, without asking
    // getenv.
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    path = std::string(value) +
           std::string(slash == std::string_view::npos ? "" : cfgpath.substr(slash));
  }
  fs::path p(path);
  if (p.is_relative()) p = cwd / p;
  // Works on the text alone, so the directory need not exist and symbolic links are not resolved.
  p = p.lexically_normal();
  // "/a/b/" cleans to "/a/b/"; drop the empty last part, but keep the root.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::vector<std::string_view> ConfigExtensions(bool withIni) {
  std::vector<std::string_view> ext = {"json",  "toml", "yaml", "yml",    "properties",
                                       "props", "prop", "hcl",  "dotenv", "env"};
  if (withIni) ext.push_back("ini");
  return ext;
}

std::optional<fs::path> FindConfigFile(const fs::path& dir, std::string_view base, bool withIni) {
  for (auto ext : ConfigExtensions(withIni)) {
    fs::path candidate = dir / fmt::format("{}.{}", base, ext);
    struct stat st {};
    // lstat does not follow links, so a dangling link still wins here and its error shows up on
    // loading, instead of a later extension quietly taking its place.
    if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

std::string readBounded(const fs::path& file) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
  // could refuse it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw FileError(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  // Closes the descriptor on the normal return and on every throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw FileError(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) throw FileError(fmt::format("{}: is a directory", file.string()));
  if (!S_ISREG(st.st_mode)) throw FileError(fmt::format("{}: not a regular file", file.string()));
  auto tooLarge = [&] {
    return FileError(
        fmt::format("{}: larger than {} bytes (1 MiB)", file.string(), maxConfigFileSize));
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxConfigFileSize) throw tooLarge();
  // One byte of room beyond the limit tells a file of exactly 1048576 bytes, which is accepted,
  // from one that has grown past it.
  std::string data(maxConfigFileSize + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxConfigFileSize) throw tooLarge();  // grew while being read
  data.resize(got);
  return data;
}

// ISO-8859-1: every byte is the code point of the same number.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 up take two bytes in UTF-8, as 0xE9 becomes C3 A9, so twice the input is the
  // most needed.
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) vek::AppendUtf8(out, c);
  return out;
}

void checkText(std::string_view text) {
  size_t line = 1;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') || c == 0x7F) {
      throw FileError(fmt::format("not a text file (byte 0x{:02X} in line {})", c, line));
    }
    size_t n = vek::DecodeUtf8(text, i).size;
    // A size of 0 marks an invalid sequence; stopping here also keeps the loop from standing
    // still.
    if (n == 0) throw FileError(fmt::format("not UTF-8 text (line {})", line));
    i += n;
  }
}

}  // namespace

FlatMap ParseConfig(std::string_view extension, std::string_view text) {
  // Owns the converted text that the view may point to below, so it has to live until the reader
  // is done.
  std::string widened;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);  // declared UTF-8: read as nothing else
  } else if (propertiesExtension(extension) && !vek::ValidUtf8(text)) {
    // Properties files are ISO-8859-1 by definition; UTF-8 is what is written today, so a
    // file that is valid UTF-8 is read as such and only one that is not is read byte by byte.
    widened = latin1ToUtf8(text);
    text = widened;
  }
  // Runs after the conversion, so Latin-1 letters pass as UTF-8 while control bytes are still
  // refused.
  checkText(text);
  Reader read = ReaderFor(extension);
  if (read == nullptr) throw FileError("unknown file type");
  return Flatten(read(text));
}

FlatMap LoadConfigFile(const fs::path& file) {
  // Stays outside the try block because readBounded already puts the path in its messages, and
  // catching them would add it twice.
  std::string data = readBounded(file);
  std::string ext = file.extension().string();
  try {
    return ParseConfig(ext.empty() ? ext : ext.substr(1), data);
  } catch (const FileError& e) {
    throw FileError(fmt::format("{}: {}", file.string(), e.what()));
  }
}

}  // namespace shell
