// A link: the reader and writer tasks over one byte stream to the bus, and how the link ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vek/chan.hpp"
#include "vek/data.hpp"
#include "vek/metrics.hpp"
#include "vek/shared_frame.hpp"
#include "vek/types.hpp"

namespace vek {

inline constexpr std::size_t linkQueueSize = 10;

// How a link ended. The library decides nothing for a program: it reports, the program chooses
// what to print and whether to go on.
enum class LinkEnd {
  PeerClosed = 1,  // the stream ended (end of file)
  ReadError,       // a read failed
  WriteError,      // a write failed
  Closed,          // the owner closed the link first
};

struct LinkEnded {
  LinkEnd how;
  error_code ec;  // the failing read's or write's error; eof for PeerClosed; empty for Closed
};

namespace detail {
struct LinkState;
}

// The link reader turns the stream into records on In() (capacity 10); the link writer writes
// the records put into Out() (capacity 10), each as one frame, and the frames put into Frames()
// (capacity 10) as they are; whatever is queued when it wakes goes out in one gather write.
// Frames longer than maxFrameSize (frames.hpp) are reported and dropped by the reader.
//
// The first of these ends the link and is reported once by Ended(): the end of the stream or a
// failed read (the reader has queued every record read before and stops; In() stays open), a
// failed write (the writer lets go of the stream and from then on drops what it is given, so no
// producer waits on a dead link), or Close(). The library closes no stream: that is the owner's
// business.
//
// Copies of a Link share one link. The tasks hold the stream until they end: the reader at the end
// of the stream or once In() is closed, the writer once Out() or Frames() is closed (after a
// failed write, at once).
//
// The link's queues are made for one thread (QueueUse::oneThread): the reader, the writer and
// every task that uses In(), Out(), Frames() or Ended() run on the thread that runs the streams'
// io_context, as the gateways' tasks do.
class Link {
 public:
  // Reader and writer on the same stream, which must take one read and one write at a time. The
  // reader labels the records it reads and the writer codes their labels with `labels`. A socket
  // or descriptor is put in non-blocking mode and read when it is readable, into a buffer that the
  // readers of a thread share; its io_context must run on one thread.
  template <class Stream>
  Link(std::shared_ptr<Stream> s, LabelTable labels) : Link(s, s, labels) {}
  // Reader and writer on two streams (a writer wrapped in a stream of its own, say).
  template <class ReadStream, class WriteStream>
  Link(std::shared_ptr<ReadStream> r, std::shared_ptr<WriteStream> w, LabelTable labels);

  Chan<Data> In() const;
  Chan<Data> Out() const;
  Chan<SharedFrame> Frames() const;

  // Waits until the link has ended and says how. Any number of tasks may wait.
  asio::awaitable<LinkEnded> Ended() const;
  // How the link ended, if it has.
  std::optional<LinkEnded> End() const;
  // Closed once the link has ended: for a Select beside other queues (it then throws closed).
  Chan<Signal> Done() const;

  // The owner is done with the link: closes In(), Out() and Frames() (records and frames still
  // queued are not written once the writer sees it), and the link ends as Closed unless it had
  // ended before.
  void Close() const;

  // A stable identity of the link, for tables keyed by link.
  const void* Id() const { return st_.get(); }

  // Frames, bytes and dropped frames so far, counted by the reader and the writer on their
  // executors; read them there (the programs run both on their one thread).
  const metrics::LinkCounters& Counters() const;

 private:
  std::shared_ptr<detail::LinkState> st_;
};

// The text of an end, for logs and tests ("peer closed", "read error: ...").
std::string EndText(const LinkEnded& e);

// The process log's line for each route part that did not parse when a record was encoded
// (`parts` of them, as the encoders count them): "Invalid channel string: " and the whole route.
void ReportInvalidRoute(std::string_view ch, std::size_t parts);

}  // namespace vek

#include "vek/link_impl.hpp"
