// Counters of a program and their text exposition (Prometheus text format 0.0.4). No I/O and no
// locks: the counters are plain integers owned by the one thread that updates them, and a scrape
// reads them on that same thread (the program's io_context), so counting costs an increment.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::metrics {

enum class Type : std::uint8_t { counter, gauge };

// What a metric family is: its name (counters end in _total), kind and one-line help text.
struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
};

using Label = std::pair<std::string_view, std::string_view>;

// One scrape's text. Samples of a family may be added in any order and from several collectors;
// the text holds each family once, with its HELP and TYPE lines, in the order families were first
// added.
class Exposition {
 public:
  void Add(const Family& f, std::initializer_list<Label> labels, std::uint64_t value);
  void Add(const Family& f, std::initializer_list<Label> labels, std::int64_t value);
  void Add(const Family& f, std::initializer_list<Label> labels, double value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Add(const Family& f, std::initializer_list<Label> labels,
                                            T value) {
    if constexpr (std::is_signed_v<T>)
      Add(f, labels, static_cast<std::int64_t>(value));
    else
      Add(f, labels, static_cast<std::uint64_t>(value));
  }
  void Add(const Family& f, std::initializer_list<Label> labels, bool value) {
    Add(f, labels, std::uint64_t{value ? 1u : 0u});
  }

  std::string Text() const;

 private:
  std::string& samples(const Family& f, std::initializer_list<Label> labels);
  struct Entry {
    const Family* family;
    std::string samples;
  };
  std::vector<Entry> families_;
};

// A label value or HELP text escaped as the format wants: backslash, line feed and (label values
// only) double quote.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
// A sample value: integers exactly, NaN and infinities by their names.
std::string FormatValue(double v);

// The collectors of a program, run in the order they were added on every scrape.
class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;

  // Removes its collector when it goes (a link that closes takes its series with it).
  class Registration {
   public:
    Registration() = default;
    Registration(Registry* r, std::list<Collector>::iterator it) : r_(r), it_(it) {}
    Registration(Registration&& o) noexcept : r_(std::exchange(o.r_, nullptr)), it_(o.it_) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    Registry* r_ = nullptr;
    std::list<Collector>::iterator it_;
  };

  [[nodiscard]] Registration Add(Collector c);
  std::string Scrape() const;
  std::size_t Size() const { return collectors_.size(); }

 private:
  std::list<Collector> collectors_;
};

// Why the link reader dropped a frame.
enum class InvalidFrame : std::uint8_t { cobs, shortPacket, crc, tooLong };
inline constexpr std::size_t invalidFrameReasons = 4;
std::string_view ReasonLabel(InvalidFrame r);

// One bus link as its reader and writer count it. In and out are counted by different tasks of
// the same thread.
struct LinkCounters {
  std::uint64_t framesIn = 0;  // frames decoded into records
  std::uint64_t bytesIn = 0;   // bytes read from the stream
  std::uint64_t framesOut = 0;
  std::uint64_t bytesOut = 0;
  std::array<std::uint64_t, invalidFrameReasons> invalid{};
  void Invalid(InvalidFrame r) { ++invalid[static_cast<std::size_t>(r)]; }
};

// A queue's depth beside its capacity, read at scrape time.
struct QueueLevel {
  std::string_view name;
  std::size_t depth;
  std::size_t capacity;
};

// The series of one link: frames, bytes, invalid frames, queues and whether it is up, all under
// the label link=<name>.
void AddLink(Exposition& out, std::string_view name, const LinkCounters& c, bool up,
             std::initializer_list<QueueLevel> queues);

}  // namespace vek::metrics
