// Finds and loads the TLS module, from the program's own installation only: ../lib/vek beside
// the directory of the running program (/usr/bin/vekmqtt loads /usr/lib/vek/...; a build tree
// keeps the same shape).
#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "mqtt/tls.hpp"

namespace mqtt::tls {

namespace {

struct Loaded {
  MakeContextFunction entry = nullptr;
  std::string error;
};

// Loads the module once, on first use; it stays for the life of the process.
Loaded load() {
  Loaded l;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    l.error = fmt::format("TLS module: cannot find the program's directory: {}", ec.message());
    return l;
  }
  const auto path = exe.parent_path().parent_path() / "lib" / "vek" / moduleFile;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    l.error = fmt::format("TLS module: {}", why ? why : path.string());
    return l;
  }
  l.entry = reinterpret_cast<MakeContextFunction>(dlsym(handle, entryPoint));
  if (!l.entry) l.error = fmt::format("TLS module {}: no entry point", path.string());
  return l;
}

}  // namespace

std::unique_ptr<Context> MakeContext(const Settings& settings, std::string& error) {
  static const Loaded loaded = load();
  if (!loaded.entry) {
    error = loaded.error;
    return nullptr;
  }
  return std::unique_ptr<Context>(loaded.entry(settings, error));
}

}  // namespace mqtt::tls
