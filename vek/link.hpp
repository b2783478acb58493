// Link reader and writer tasks: a byte stream to records and back.
#pragma once

#include <memory>

#include "vek/chan.hpp"
#include "vek/data.hpp"

namespace vek {

inline constexpr std::size_t linkQueueSize = 10;

struct Link {
  Chan<Data> c;       // records read from the stream (capacity 10)
  Chan<Signal> done;  // hand-over: one signal when the stream has ended
};

// Starts the link reader on the stream's executor. The reader ends after its `done` signal has
// been taken, or at once if `done` has been closed by the caller (who then does not want it).
// While it waits to hand `done` over it holds neither the stream nor its buffers. Closing `c`
// stops the reader as the end of the stream does. Frames longer than maxFrameSize (frames.hpp)
// are reported and dropped.
template <class AsyncReadStream>
Link GetData(std::shared_ptr<AsyncReadStream> r);

// Starts the link writer on the stream's executor. It writes each record as one frame; frames
// already queued when it wakes share one write. A failed write logs the error and ends the process
// with status 1. It ends (releasing the stream) when the caller closes the queue.
template <class AsyncWriteStream>
Chan<Data> PutData(std::shared_ptr<AsyncWriteStream> w);

}  // namespace vek

#include "vek/link_impl.hpp"
