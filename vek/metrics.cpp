// The text exposition and the registry of collectors.
#include "vek/metrics.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vek::metrics {

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Quotes stay as they are, unlike in label values, because help text is not quoted; a raw line
// break would still cut the HELP line short.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatValue(double v) {
  // fmt would print "nan" and "inf", while the exposition format spells these values NaN, +Inf and
  // -Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Starts a sample line in the family's entry and returns that entry's text, ending in a space. The
// caller must append the value and a line break at once, as each Add does: a link label "a" gives
// vek_link_up{link="a"} and then the value.
std::string& Exposition::samples(const Family& f, std::initializer_list<Label> labels) {
  Entry* e = nullptr;
  // Families are matched by name, so samples added in turns for several families still end up
  // together under one header.
  for (Entry& x : families_)
    if (x.family->name == f.name) {
      e = &x;
      break;
    }
  // The entry keeps the address of f and Text() reads it later, so a Family must outlive the
  // Exposition. For a repeated name, the help and type of the first Family added are the ones
  // printed.
  if (!e) e = &families_.emplace_back(Entry{&f, {}});
  std::string& s = e->samples;
  s += f.name;
  if (labels.size() > 0) {
    s += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
      if (!first) s += ',';
      first = false;
      s += name;
      s += "=\"";
      s += EscapeLabelValue(value);
      s += '"';
    }
    s += '}';
  }
  s += ' ';
  return s;
}

void Exposition::Add(const Family& f, std::initializer_list<Label> labels, std::uint64_t value) {
  samples(f, labels) += fmt::format("{}\n", value);
}

void Exposition::Add(const Family& f, std::initializer_list<Label> labels, std::int64_t value) {
  samples(f, labels) += fmt::format("{}\n", value);
}

void Exposition::Add(const Family& f, std::initializer_list<Label> labels, double value) {
  std::string& s = samples(f, labels);
  s += FormatValue(value);
  s += '\n';
}

std::string Exposition::Text() const {
  std::string out;
  for (const Entry& e : families_) {
    const Family& f = *e.family;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, EscapeHelp(f.help), f.name,
                       f.type == Type::counter ? "counter" : "gauge");
    out += e.samples;
  }
  return out;
}

// Drops the collector held so far before taking over the other's. Emptying o.r_ leaves a single
// owner, so a later reset of o cannot erase the same element again.
Registry::Registration& Registry::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    r_ = std::exchange(o.r_, nullptr);
    it_ = o.it_;
  }
  return *this;
}

// Clearing r_ makes a second call do nothing. While r_ is set it is dereferenced here, so the
// registry must outlive its active registrations.
void Registry::Registration::reset() {
  if (r_) r_->collectors_.erase(it_);
  r_ = nullptr;
}

Registry::Registration Registry::Add(Collector c) {
  collectors_.push_back(std::move(c));
  return Registration(this, std::prev(collectors_.end()));
}

// Collectors run in the order they were added and fill one Exposition, so those reporting the same
// family share its header. A collector must not reset its own registration while it runs, since
// the loop still stands on its element.
std::string Registry::Scrape() const {
  Exposition out;
  for (const Collector& c : collectors_) c(out);
  return out.Text();
}

std::string_view ReasonLabel(InvalidFrame r) {
  switch (r) {
    case InvalidFrame::cobs:
      return "cobs";
    case InvalidFrame::shortPacket:
      return "short";
    case InvalidFrame::crc:
      return "crc";
    case InvalidFrame::tooLong:
      return "too_long";
  }
  return "unknown";
}

namespace {

constexpr Family linkFrames{"vek_link_frames_total", Type::counter,
                            "Frames on the bus link: decoded records in, records written out."};
constexpr Family linkBytes{"vek_link_bytes_total", Type::counter,
                           "Bytes read from and written to the bus link."};
constexpr Family linkInvalid{"vek_link_invalid_frames_total", Type::counter,
                             "Frames read from the bus link and dropped, by reason."};
constexpr Family queueDepth{"vek_link_queue_depth", Type::gauge,
                            "Records waiting in a queue of the bus link."};
constexpr Family queueCapacity{"vek_link_queue_capacity", Type::gauge,
                               "Capacity of a queue of the bus link."};
constexpr Family linkUp{"vek_link_up", Type::gauge, "1 while the bus link is up, else 0."};

}  // namespace

// The link label keeps several links apart within the same families, so each needs its own name; a
// repeated one would yield duplicate series.
void AddLink(Exposition& out, std::string_view name, const LinkCounters& c, bool up,
             std::initializer_list<QueueLevel> queues) {
  out.Add(linkFrames, {{"link", name}, {"direction", "in"}}, c.framesIn);
  out.Add(linkFrames, {{"link", name}, {"direction", "out"}}, c.framesOut);
  out.Add(linkBytes, {{"link", name}, {"direction", "in"}}, c.bytesIn);
  out.Add(linkBytes, {{"link", name}, {"direction", "out"}}, c.bytesOut);
  // The index serves both as the enum value and as the position in c.invalid, so the reasons must
  // be numbered from 0 without gaps. A new one also needs a case in ReasonLabel, or it is reported
  // as "unknown". Reasons with a zero count are written too.
  for (std::size_t i = 0; i < invalidFrameReasons; ++i)
    out.Add(linkInvalid, {{"link", name}, {"reason", ReasonLabel(static_cast<InvalidFrame>(i))}},
            c.invalid[i]);
  for (const QueueLevel& q : queues) {
    out.Add(queueDepth, {{"link", name}, {"queue", q.name}}, q.depth);
    out.Add(queueCapacity, {{"link", name}, {"queue", q.name}}, q.capacity);
  }
  out.Add(linkUp, {{"link", name}}, up);
}

}  // namespace vek::metrics
