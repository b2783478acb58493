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

// The module's entry point, loaded on first use; the module stays for the life of the process.
MakeContextFunction load(std::string& error) {
  static MakeContextFunction entry = nullptr;
  static std::string loadError;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      loadError = fmt::format("TLS module: cannot find the program's directory: {}", ec.message());
    } else {
      const auto path = exe.parent_path().parent_path() / "lib" / "vek" / moduleFile;
      if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        entry = reinterpret_cast<MakeContextFunction>(dlsym(handle, entryPoint));
        if (!entry) loadError = fmt::format("TLS module {}: no entry point", path.string());
      } else {
        const char* why = dlerror();
        loadError = fmt::format("TLS module: {}", why ? why : path.string());
      }
    }
  }
  error = loadError;
  return entry;
}

}  // namespace

std::unique_ptr<Context> MakeContext(const Settings& settings, std::string& error) {
  MakeContextFunction make = load(error);
  if (!make) return nullptr;
  return std::unique_ptr<Context>(make(settings, error));
}

}  // namespace mqtt::tls
