// The start-up sequence shared by the programs: banner, flags, configuration file, dispatch.
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "shell/config_file.hpp"
#include "shell/store.hpp"
#include "shell/yaml_writer.hpp"
#include "vek/log.hpp"
#include "vek/types.hpp"

namespace shell {
namespace {

// Written once by Run before any action starts, read-only afterwards.
Store& store() {
  // A function-local static is built on the first call, so code that runs during static
  // initialisation cannot meet it unconstructed.
  static Store s;
  return s;
}

// The parser's and dispatcher's own reports go to standard error, unstamped.
void printErr(std::string_view text) {
  // write may take only part of the text, so the loop sends the rest. A call interrupted by a
  // signal is repeated; any other error drops what is left.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct FlagError {
  std::string message;
};

std::string kindWord(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "";
    case Kind::Text:
      return "text";
    case Kind::Int:
      return "number";
  }
  return "";
}

std::string defaultShown(const Flag& f) {
  return f.kind == Kind::Text ? fmt::format("\"{}\"", f.def) : f.def;
}

std::string helpPage(const Program& p, const std::vector<Flag>& flags,
                     const std::vector<Command>& commands, const Command* sub) {
  std::string out;
  if (sub != nullptr) {
    out += sub->help + "\n\nUsage:\n";
    out += fmt::format("  {} {} [flags] [arguments]\n", p.name, sub->name);
  } else {
    out += p.shortHelp + "\n";
    if (!p.longHelp.empty()) out += "\n" + p.longHelp + "\n";
    out += "\nUsage:\n";
    if (p.rootAction) out += fmt::format("  {} [flags]\n", p.name);
    out += fmt::format("  {} [command] [flags] [arguments]\n", p.name);
    out += "\nCommands:\n";
    // The first pass finds the longest name, the second pads to it: with "config" and "help", w is
    // 6 and "help" gets two more blanks.
    size_t w = 0;
    for (const auto& c : commands) w = std::max(w, c.name.size());
    for (const auto& c : commands) out += fmt::format("  {:<{}}   {}\n", c.name, w, c.help);
  }
  out += "\nFlags (before or after the command):\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : flags) {
    std::string kind = kindWord(f.kind);
    rows.emplace_back(fmt::format("--{}{}{}", f.name, kind.empty() ? "" : " ", kind),
                      fmt::format("{} (default {})", f.help, defaultShown(f)));
  }
  rows.emplace_back("-h, --help", "shows this help");
  size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.first.size());
  for (const auto& r : rows) out += fmt::format("  {:<{}}   {}\n", r.first, w, r.second);
  return out;
}

// The flag table with the two flags every program has, unless the program lists them itself.
std::vector<Flag> allFlags(const Program& p) {
  // has lowers only the flag's name, so it must be asked with a lower-case word. A program's own
  // "Verbose" then counts as present, matching the store, where both spellings are one key.
  std::vector<Flag> flags = p.flags;
  auto has = [&](std::string_view n) {
    return std::any_of(flags.begin(), flags.end(),
                       [&](const Flag& f) { return Lower(f.name) == n; });
  };
  if (!has("verbose"))
    flags.insert(flags.begin(), Flag{"verbose", Kind::Bool, "false", "verbose outputs"});
  if (!has("cfgpath")) flags.push_back(Flag{"cfgpath", Kind::Text, ".", "Path of configfile"});
  return flags;
}

// Checks what CLI11 lets through or words its own way: a value missing at the end, a boolean
// that is none, "--name=" (CLI11 would take the next argument as the value). Returns the
// arguments before "--", with "--name=" split into "--name" and "".
std::vector<std::string> precheck(const std::vector<std::string>& args,
                                  const std::vector<Flag>& flags) {
  auto find = [&](std::string_view name) -> const Flag* {
    for (const auto& f : flags) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;  // the rest are arguments, handed over as they stand
    if (!a.starts_with("--")) {
      out.push_back(a);
      continue;
    }
    size_t eq = a.find('=');
    // For "--tport=3000" eq is 7, so 5 characters from position 2 give "tport"; without "=" the
    // name runs to the end.
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Flag* f = find(name);
    if (f == nullptr) {
      out.push_back(a);  // an unknown flag is reported after parsing
      continue;
    }
    if (f->kind == Kind::Bool) {
      if (eq != std::string::npos && !ParseBool(a.substr(eq + 1))) {
        throw FlagError{
            fmt::format("invalid value \"{}\" for flag --{}: not a boolean (true or false)",
                        a.substr(eq + 1), name)};
      }
      out.push_back(a);
      continue;
    }
    if (eq != std::string::npos) {
      out.push_back("--" + name);
      out.push_back(a.substr(eq + 1));
      continue;
    }
    if (i + 1 == args.size()) throw FlagError{fmt::format("flag needs a value: --{}", name)};
    // The value is copied unexamined and i steps past it, so a value that starts with "--" is not
    // checked as a flag here.
    out.push_back(a);
    out.push_back(args[++i]);
  }
  return out;
}

// Writes to the current directory, whatever cfgpath says. Tree holds the values in force, so a
// flag given together with config ends up in the file, as do settings read from an earlier one.
// Mode 0600 lets only the owner read and write it.
int writeConfig(const Program& p) {
  std::string file = p.name + ".yaml";
  try {
    ReplaceFile(file, WriteYaml(store().Tree()), 0600);
  } catch (const std::system_error& e) {
    vek::Printf("{}\n", e.what());
    return 1;
  }
  vek::Printf("Configfile: {}.yaml written!\n", p.name);
  return 0;
}

}  // namespace

int Run(const Program& program, int argc, char** argv) {
  const std::vector<Flag> flags = allFlags(program);
  std::vector<Command> commands;
  // The shell's own config and help replace commands the program lists under these names. help
  // must stay the last entry: the tests of c + 1 against the size and the loop over the help
  // topics leave it out by position.
  for (const auto& c : program.commands) {
    if (c.name != "config" && c.name != "help") commands.push_back(c);
  }
  commands.push_back(Command{
      "config",
      fmt::format(
          "writes the config file: '{}.yaml' with all available flags in the current directory",
          program.name),
      [&program](const std::vector<std::string>&) { return writeConfig(program); }});
  commands.push_back(Command{"help", "shows the help of a command", nullptr});

  vek::Printf("{}, V1.0 ({})\n\n", program.name, program.compileDate);

  // Must come before any setting is read or written, as it sets up the flags and their defaults. A
  // default that does not fit its kind throws here, and Run lets that through to its caller.
  store() = Store(flags);

  CLI::App app{program.shortHelp, program.name};
  app.set_help_flag("-h,--help", "shows this help");
  // Keeps CLI11 from failing on words it does not know; unknown flags are collected after parsing
  // and reported in the shell's own words.
  app.allow_extras();
  // At most one command is matched, so in "help config" the second word stays an argument of help.
  app.require_subcommand(0, 1);
  std::map<std::string, std::string> given;  // flag -> text as given
  std::vector<CLI::Option*> options;
  // CLI11 keeps references to these strings, and to the vectors in subArgs, and writes through
  // them while parsing. Both outer vectors therefore get their full size before the options are
  // added and must not grow afterwards.
  std::vector<std::string> values(flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = flags[i];
    CLI::Option* o = f.kind == Kind::Bool ? app.add_flag("--" + f.name, values[i], f.help)
                                          : app.add_option("--" + f.name, values[i], f.help);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given wins
    options.push_back(o);
  }
  std::vector<std::string> rootWords;
  app.add_option("words", rootWords);
  std::vector<std::vector<std::string>> subArgs(commands.size());
  std::vector<CLI::App*> subs;
  for (size_t i = 0; i < commands.size(); ++i) {
    CLI::App* s = app.add_subcommand(commands[i].name, commands[i].help);
    // Hands flags that follow the command up to the root app, where they are defined.
    s->fallthrough();
    s->allow_extras();
    s->add_option("arguments", subArgs[i]);
    subs.push_back(s);
  }
  auto chosen = [&]() -> int {
    for (size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->parsed()) return static_cast<int>(i);
    }
    return -1;
  };
  // If precheck has thrown, nothing is parsed yet, so chosen gives -1 and the general page is
  // printed. With help as the command, that page is used too.
  auto flagError = [&](const std::string& message) {
    int c = chosen();
    printErr(fmt::format("Error: {}\n\n{}", message,
                         helpPage(program, flags, commands,
                                  c >= 0 && c + 1 < static_cast<int>(commands.size())
                                      ? &commands[static_cast<size_t>(c)]
                                      : nullptr)));
    return 2;
  };

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // What follows the first "--" is set aside and joined to the words after parsing, so that "--x"
  // there is not refused as an unknown flag.
  auto dashes = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> afterDashes(dashes == args.end() ? dashes : dashes + 1, args.end());
  try {
    args = precheck(args, flags);
    // This overload of parse takes its arguments from the back of the vector, so they must be
    // reversed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const FlagError& e) {
    return flagError(e.message);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise asking for
    // help would be reported as a flag error.
    int c = chosen();
    vek::Print(helpPage(program, flags, commands,
                        c >= 0 && c + 1 < static_cast<int>(commands.size())
                            ? &commands[static_cast<size_t>(c)]
                            : nullptr));
    vek::Print("help requested\n");
    return 2;
  } catch (const CLI::ParseError& e) {
    return flagError(e.what());
  }
  // Each app returns only its own leftovers, so those of the commands are added. A lone "-" counts
  // as an argument, not a flag.
  std::vector<std::string> unknown = app.remaining();
  for (auto* s : subs) {
    auto r = s->remaining();
    unknown.insert(unknown.end(), r.begin(), r.end());
  }
  for (const auto& u : unknown) {
    if (u.starts_with("-") && u != "-") return flagError(fmt::format("unknown flag: {}", u));
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    // A flag that was not given must not enter the command-line layer, or its empty text would be
    // taken for a given value.
    if (options[i]->count() == 0) continue;
    try {
      store().SetCommandLine(flags[i].name, values[i]);
    } catch (const std::invalid_argument&) {
      return flagError(fmt::format("invalid value \"{}\" for flag --{}: not {}", values[i],
                                   flags[i].name, KindName(flags[i].kind)));
    }
  }

  bool verboseGiven = store().GetBool("verbose");  // the file is not read yet
  if (program.verboseFromCommandLine && verboseGiven) vek::Verbose = true;

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  auto dir = ConfigDir(
      store().GetString("cfgpath"), [](const char* n) { return std::getenv(n); }, cwd);
  std::optional<std::filesystem::path> file;
  if (dir) file = FindConfigFile(*dir, program.name, program.iniFile);
  if (!file) {
    if (verboseGiven) vek::Print("No config file!\n");
  } else {
    try {
      FlatMap settings = LoadConfigFile(*file);
      // Errors of the store name only the key, so the file's path is put in front. The new
      // exception leaves the inner try and lands in the outer handler, together with the errors of
      // loading.
      try {
        store().SetFile(settings);
      } catch (const FileError& e) {
        throw FileError(fmt::format("{}: {}", file->string(), e.what()));
      }
    } catch (const FileError& e) {
      vek::Logf("Fatal error config file: {}", e.what());
      return 2;
    }
  }

  int c = chosen();
  std::vector<std::string>& words = c < 0 ? rootWords : subArgs[static_cast<size_t>(c)];
  // "send a -- --b" gives send the arguments "a" and "--b". Without a command the words go to
  // rootWords and end as an unknown command.
  words.insert(words.end(), afterDashes.begin(), afterDashes.end());
  // Reports to standard error with a hint, and through vek::Printf without it. Status 1 stands for
  // a failed dispatch or an exception from a command, 2 for a bad flag, a bad file or the help
  // flag.
  auto dispatchError = [&](const std::string& text) {
    printErr(fmt::format("Error: {}\nRun '{} help' to see the commands.\n", text, program.name));
    vek::Printf("{}\n", text);
    return 1;
  };
  if (c < 0) {
    if (!rootWords.empty())
      return dispatchError(
          fmt::format("unknown command \"{}\" for {}", rootWords.front(), program.name));
    if (!program.rootAction) {
      vek::Print(helpPage(program, flags, commands, nullptr));
      return 0;
    }
    return program.rootAction();
  }
  const Command& cmd = commands[static_cast<size_t>(c)];
  const std::vector<std::string>& rest = subArgs[static_cast<size_t>(c)];
  if (cmd.name == "help") {
    if (rest.empty()) {
      vek::Print(helpPage(program, flags, commands, nullptr));
      return 0;
    }
    for (size_t i = 0; i + 1 < commands.size(); ++i) {
      if (commands[i].name == rest.front()) {
        vek::Print(helpPage(program, flags, commands, &commands[i]));
        return 0;
      }
    }
    return dispatchError(fmt::format("unknown command \"{}\" for {}", rest.front(), program.name));
  }
  // A command without an action is no failure: its help is printed and the status is 0.
  if (!cmd.action) {
    vek::Print(helpPage(program, flags, commands, &cmd));
    return 0;
  }
  try {
    return cmd.action(rest);
  } catch (const std::exception& e) {
    vek::Printf("{}\n", e.what());
    return 1;
  }
}

std::string GetString(std::string_view key) {
  return store().GetString(key);
}
std::int64_t GetInt(std::string_view key) {
  return store().GetInt(key);
}
bool GetBool(std::string_view key) {
  return store().GetBool(key);
}

}  // namespace shell
