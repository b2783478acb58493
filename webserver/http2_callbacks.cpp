// The nghttp2 callbacks of a server connection.
#include "webserver/http2_callbacks.hpp"

#include <exception>
#include <string_view>

namespace web::h2 {

namespace {

// Turns what nghttp2 reports about one server connection into changes of its Conn, and creates the
// session that does the reporting. SetUpSession registers the callbacks and hands nghttp2 the Conn
// as user pointer, which this helper casts back. A request enters the stream map in
// onBeginHeaders, is filled by onHeader and onDataChunk, and goes to Conn::Dispatch from
// onFrameRecv once END_STREAM is in; onStreamClose takes it out of the map. onBeginFrame charges
// the peer's frames to the token buckets, and onFrameSend keeps the time of the last answer frame
// for the write deadline.
Conn& conn(void* user) {
  return *static_cast<Conn*>(user);
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Trailers are HEADERS frames too, but of another category; without this test they would replace
  // the stream being received with an empty one.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& c = conn(user);
  try {
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    s->lastRecv = Clock::now();
    c.streams[s->id] = s;
  } catch (const std::exception&) {
    // An exception must not unwind through nghttp2's C frames. This code is fatal to the session,
    // so the read loop then terminates the connection.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  auto& c = conn(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* s = c.Find(frame->hd.stream_id);
  if (!s || s->headersTooLarge) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 per field.
  s->headerBytes += namelen + valuelen + 32;
  // With a limit of 16384, a field x-big of 20480 bytes counts 5 + 20480 + 32 = 20517 and crosses
  // it alone. The fields gathered so far are dropped, and the 431 waits until onFrameRecv sees the
  // end of the header block.
  if (s->headerBytes > c.opts.headerLimit) {
    s->headersTooLarge = true;
    s->req = Request{};
    s->cookie.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  try {
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (n.starts_with(':')) {
      // :scheme (and :protocol, which is never enabled) carry nothing the handlers read.
    } else if (n == "cookie") {
      // HTTP/2 may split the cookie header into fields; HTTP/1.1 handlers expect one.
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += v;
    } else {
      // insert keeps a repeated field as a further entry, where set would replace the earlier one.
      s->req.insert(n, v);
    }
  } catch (const std::exception&) {
    // Unlike the fatal code above, this one makes nghttp2 reset just this stream.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int onDataChunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void* user) {
  auto& c = conn(user);
  H2Stream* s = c.Find(id);
  // Data may still arrive for a stream that was answered or refused; it is dropped here and not
  // counted against any budget.
  if (!s || s->dispatched || s->headersTooLarge || s->bodyTooLarge) return 0;
  s->lastRecv = Clock::now();
  // Tested before the append, so a body of exactly bodyLimit bytes passes and one byte more gets
  // the 413.
  if (s->req.body().size() + len > c.opts.bodyLimit) {
    s->bodyTooLarge = true;
    c.ReleaseBody(*s);
    c.AnswerBare(*s, http::status::payload_too_large);
    return 0;
  }
  // Past the connection's budget the stream is refused (untouched by any handler, so a client
  // may send it again) rather than the window held shut, which would stall every upload at once.
  if (c.heldBody + len > c.opts.http2.connectionBodyBudget) {
    s->bodyTooLarge = true;
    c.ReleaseBody(*s);
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  try {
    s->req.body().append(reinterpret_cast<const char*>(data), len);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // Both counters grow together, and only after the append succeeded, because ReleaseBody later
  // subtracts the stream's share from the connection's total.
  s->heldBody += len;
  c.heldBody += len;
  return 0;
}

// Counted as each frame begins: nghttp2 passes some (PRIORITY) no further.
int onBeginFrame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user) {
  auto& c = conn(user);
  bool control = false;
  switch (hd->type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      // Acknowledgements answer frames of ours and cost no token.
      control = (hd->flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
      control = true;
      break;
    case NGHTTP2_DATA:
      // An empty DATA frame that ends the stream has a purpose; one without END_STREAM carries
      // nothing and is charged.
      control = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
      break;
    default:
      break;
  }
  const bool overBudget =
      hd->type == NGHTTP2_RST_STREAM ? !c.SpendResetToken() : control && !c.SpendControlToken();
  if (overBudget) {
    // The GOAWAY has to be queued before the failure is returned: the read loop answers that
    // failure with a Terminate of its own, and the code queued first is the one sent.
    nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
    c.recvStopped = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = conn(user);
  c.lastActivity = Clock::now();
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* s = c.Find(frame->hd.stream_id);
      if (!s || s->dispatched) break;
      s->lastRecv = c.lastActivity;
      if (s->headersTooLarge) {
        c.AnswerBare(*s, http::status::request_header_fields_too_large);
      } else if (endStream) {
        try {
          // The task needs shared ownership of the stream, so the map's shared_ptr is passed, not
          // the raw pointer from Find.
          c.Dispatch(c.streams.at(s->id));
        } catch (const std::exception&) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      }
      break;
    }
    case NGHTTP2_SETTINGS:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) c.settingsAcked = true;
      break;
    default:
      break;
  }
  return 0;
}

int onFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& c = conn(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = c.Find(frame->hd.stream_id);
  if (!s) return 0;
  // Only HEADERS and DATA get this far, so acknowledgements do not postpone the write deadline of
  // a stream whose answer is stuck.
  s->lastSent = Clock::now();
  // An answer that ended before the request did (the bare ones): the rest is not wanted.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(ng, s->id) == 0)
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& c = conn(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  // Moved out before the erase because the map may hold the last reference, and the stream is
  // still used below.
  auto s = std::move(it->second);
  c.streams.erase(it);
  // A handler may still be running; runStream reads this flag afterwards and drops the answer.
  s->closed = true;
  c.ReleaseBody(*s);
  c.lastActivity = Clock::now();
  return 0;
}

}  // namespace

bool SetUpSession(Conn& c) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, onBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Our own bucket ends such a peer with ENHANCE_YOUR_CALM; nghttp2's (which would send
  // INTERNAL_ERROR) stays as a backstop at twice the bounds, refilled in whole seconds.
  nghttp2_option_set_stream_reset_rate_limit(opt, 2ull * c.opts.http2.resetBurst,
                                             2ull * c.opts.http2.resetPerSecond);
  // nghttp2 copies the callbacks and the options, so both are freed right after. The session keeps
  // a raw pointer to c, which stays good because ~Conn deletes the session.
  const int rv = nghttp2_session_server_new2(&c.ng, cb, &c, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, c.opts.http2.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(c.opts.headerLimit)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  c.control = TokenBucket(c.opts.http2.controlBurst, c.opts.http2.controlPerSecond, c.start);
  c.resets = TokenBucket(c.opts.http2.resetBurst, c.opts.http2.resetPerSecond, c.start);
  // This only queues the SETTINGS; the write loop sends them with its first batch.
  return nghttp2_submit_settings(c.ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

}  // namespace web::h2
