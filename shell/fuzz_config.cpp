// Fuzzes the configuration readers: the first byte picks the format. Whatever a reader accepts
// must pass the store and come back unchanged through the YAML writer and reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shell/config_file.hpp"
#include "shell/readers.hpp"
#include "shell/store.hpp"
#include "shell/yaml_writer.hpp"

// Parses the bytes after the first, loads them into a Store and writes its tree as YAML, which a
// second store must reproduce byte for byte. Input that the parser or the first store refuses ends
// the run normally; YAML that does not read back, or that differs, aborts so that the fuzzer
// records a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* exts[] = {"json", "toml", "yaml", "properties", "hcl", "env", "ini"};
  const char* ext = exts[data[0] % 7];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  shell::FlatMap flat;
  try {
    flat = shell::ParseConfig(ext, text);
  } catch (const shell::FileError&) {
    return 0;
  }
  shell::Store store(
      {{"verbose", shell::Kind::Bool, "false", ""}, {"tport", shell::Kind::Int, "3000", ""}});
  try {
    store.SetFile(flat);
  } catch (const shell::FileError&) {
    return 0;
  }
  std::string yaml = shell::WriteYaml(store.Tree());
  shell::FlatMap back;
  try {
    back = shell::Flatten(shell::ReadYaml(yaml));
  } catch (const shell::FileError& e) {
    std::fprintf(stderr, "written YAML does not read back: %s\n%s\n", e.what(), yaml.c_str());
    std::abort();
  }
  // Declares the same settings as the first store, so a difference in the output comes from the
  // round trip and not from the definitions.
  shell::Store again(
      {{"verbose", shell::Kind::Bool, "false", ""}, {"tport", shell::Kind::Int, "3000", ""}});
  again.SetFile(back);
  if (shell::WriteYaml(again.Tree()) != yaml) {
    std::fprintf(stderr, "round trip changed the settings:\n%s\n---\n%s\n", yaml.c_str(),
                 shell::WriteYaml(again.Tree()).c_str());
    std::abort();
  }
  return 0;
}
