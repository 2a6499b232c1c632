/*
 * Runs gRPC calls as client streams on one HTTP/2 connection through nghttp2, without touching a
 * socket: bytes read go in by feed(), bytes to write come out of drain_output(). submit() queues a
 * request and records a Stream under its id, and nghttp2's callbacks fill that Stream until the
 * answer ends, fails or is reset. A known outcome only queues the call; its complete() runs once
 * nghttp2 has returned. Calls the peer did not process gather in a list of their own, which the
 * owner gets from take_unprocessed() or close().
 */
#include "store/h2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "store/h2/grpc_wire.h"

namespace veldra::store::h2 {
namespace {

// One flags byte, then the message length in four bytes, big-endian.
constexpr size_t PREFIX_BYTES = 5;
// Bounds what one answer's header blocks may make us hold (grpc-message, details); advertised
// to the peer as SETTINGS_MAX_HEADER_LIST_SIZE and enforced per stream.
constexpr uint32_t MAX_HEADER_LIST_BYTES = 64 * 1024;
constexpr size_t MAX_QUOTED = 64;

// Peer-chosen text quoted in a status message: bounded, and without bytes that would break a log line.
std::string quoted(std::string_view text) {
  // A text of 70 bytes gives its first 64 and "..."; a newline in it becomes '?'.
  std::string out = "\"";
  for (char c : text.substr(0, MAX_QUOTED)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > MAX_QUOTED) out += "...";
  return out + "\"";
}

grpc::Status internal(const std::string& message) { return {grpc::StatusCode::INTERNAL, message}; }

uint32_t read_be32(const uint8_t* p) {
  // Each byte is widened before its shift, as a plain int would overflow on a top byte of 0x80 or
  // more; 00 00 01 02 gives 258.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// nghttp2 wants non-const pointers but does not write through them. Without the NO_COPY flags it
// copies the bytes at submit; with them they must stay in place until the HEADERS frame is sent.
nghttp2_nv header(std::string_view name, std::string_view value, uint8_t flags) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

// One call on the connection, from submit until it completes or is handed back.
struct Stream {
  OutgoingCall* call = nullptr;
  int32_t id = 0;
  size_t body_sent = 0;       // of the length prefix and the request
  bool headers_sent = false;  // the peer may have seen the call: it can no longer move elsewhere
  bool peer_reset = false;

  // The answer's headers.
  bool got_response = false;
  int http_status = 0;
  std::string content_type;
  std::string grpc_encoding;
  // Unset means the header never came, which end_of_answer() reports apart from a value that does
  // not parse.
  std::optional<std::string> grpc_status;
  std::string grpc_message;
  std::string grpc_details;
  // Summed over every header block of the stream, trailers included, so spreading headers over
  // blocks does not raise the bound.
  size_t header_bytes = 0;

  // The answer's message.
  uint8_t prefix[PREFIX_BYTES] = {};
  size_t prefix_len = 0;
  bool in_body = false;  // the prefix was read, the message's bytes are coming
  bool message_complete = false;
  // The length from the prefix; at most max_answer_bytes once in_body is set.
  size_t declared = 0;
  std::string message;
};

}  // namespace

struct Session::Impl {
  explicit Impl(SessionSettings s) : settings(std::move(s)) {}

  SessionSettings settings;
  nghttp2_session* ng = nullptr;
  // A Stream keeps its address while others come and go, but finish(), reset_and_finish() and
  // hand_back() erase it: after any of them a reference to it dangles, so callers return at once.
  std::map<int32_t, Stream> streams;  // by stream id, which is also the order calls came in
  std::vector<OutgoingCall*> done;    // outcome set, complete() still to run
  std::vector<OutgoingCall*> unprocessed;
  std::vector<nghttp2_nv> nva;
  // Bytes serialised during feed(), held until drain_output() takes them.
  std::string pending_out;
  // Why the connection is of no more use: the peer's GOAWAY or the first failure. Empty until
  // then.
  std::string problem;
  std::string last_error;
  uint64_t pings_acked = 0;
  uint64_t frames_read = 0;
  uint64_t headers_or_data_read = 0;
  uint64_t answered = 0;
  bool established = false;
  bool goaway = false;
  bool failed = false;
  bool closed = false;
  bool too_many_pings = false;
  bool completing = false;

  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  bool accepting() const {
    // A client's ids are odd and rise by two: with last_stream_id 5, calls 1, 3 and 5 are taken
    // and the next, 7, is not.
    return !goaway && !failed && !closed && nghttp2_session_get_next_stream_id(ng) <= settings.last_stream_id;
  }

  // The call's outcome is known: it completes once the current nghttp2 call has returned, since
  // its owner may start its next call (or free it) from inside complete().
  void finish(Stream& s, grpc::Status status) {
    OutgoingCall* call = s.call;
    // An answer is given only with OK and a whole message; OK without a message leaves it empty.
    if (status.ok() && s.message_complete) {
      call->answer = std::move(s.message);
    } else {
      call->answer.reset();
    }
    call->status = std::move(status);
    done.push_back(call);
    streams.erase(s.id);
  }

  // Ends a call the peer is still answering (or we are still sending): the stream is reset so
  // neither side spends more on it.
  void reset_and_finish(Stream& s, grpc::Status status) {
    // Goes before finish(), which erases the Stream holding the id. The close callback that
    // follows finds no entry, so the call is not ended twice.
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    finish(s, std::move(status));
  }

  void hand_back(Stream& s) {
    // No status is set and complete() does not run: the call stays open for whoever takes the
    // list.
    unprocessed.push_back(s.call);
    streams.erase(s.id);
  }

  void run_completions() {
    if (completing) return;  // a complete() reached us again: the outer loop picks up the new ones
    completing = true;
    // By index, with the size read afresh each time: a complete() may add to `done`, and the
    // vector may then reallocate.
    for (size_t i = 0; i < done.size(); ++i) done[i]->complete();
    done.clear();
    completing = false;
  }

  bool flush(std::string& out) {
    for (;;) {
      const uint8_t* data = nullptr;
      // `data` belongs to nghttp2 and is good only until the next call, hence the copy. Zero means
      // there is nothing to send for now.
      const ssize_t n = nghttp2_session_mem_send(ng, &data);
      if (n < 0) {
        fail_session("HTTP/2 error on the connection to the store: " +
                     std::string(nghttp2_strerror(static_cast<int>(n))));
        return false;
      }
      if (n == 0) return true;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }

  void fail_session(std::string why) {
    // The first cause is kept; errors that follow from it do not replace it.
    if (failed) return;
    failed = true;
    problem = std::move(why);
  }

  // ---------------------------------------------------------------- the answer

  void on_header(Stream& s, std::string_view name, std::string_view value) {
    // For example, grpc-status with value 0 counts 11 + 1 + 32 = 44 bytes.
    s.header_bytes += name.size() + value.size() + 32;  // HPACK's accounting
    if (s.header_bytes > MAX_HEADER_LIST_BYTES) {
      reset_and_finish(
          s, internal("The store's answer headers exceed " + std::to_string(MAX_HEADER_LIST_BYTES) + " bytes"));
      return;
    }
    if (name == ":status") {
      s.http_status = 0;
      // Anything but digits gives 1000, and so does every character after it: "200" goes 2, 20,
      // 200, while "20x" ends at 1000 and fails the check for 200. The bound also keeps a long run
      // of digits from overflowing.
      for (char c : value)
        s.http_status = (c >= '0' && c <= '9' && s.http_status < 1000) ? s.http_status * 10 + (c - '0') : 1000;
    } else if (name == "content-type") {
      s.content_type = value;
    } else if (name == "grpc-encoding") {
      s.grpc_encoding = value;
    } else if (name == "grpc-status") {
      s.grpc_status = std::string(value);
    } else if (name == "grpc-message") {
      s.grpc_message = value;
    } else if (name == "grpc-status-details-bin") {
      s.grpc_details = value;
    }
  }

  // The first header block; `end` when it is the whole answer (trailers-only).
  void on_response_headers(Stream& s, bool end) {
    if (s.http_status >= 100 && s.http_status < 200) {
      // got_response stays false, so the next block is again judged as the first.
      s.http_status = 0;  // informational: the real answer follows
      return;
    }
    s.got_response = true;
    // A grpc-status in this block outranks the HTTP status. Without one, a 503 from a proxy, say,
    // is mapped to a gRPC code.
    if (!s.grpc_status && s.http_status != 200) {
      const grpc::StatusCode code = status_from_http(s.http_status);
      reset_and_finish(s, {code, "Received http2 header with status: " + std::to_string(s.http_status)});
      return;
    }
    if (s.http_status == 200 && !is_grpc_content_type(s.content_type)) {
      reset_and_finish(
          s, internal("The store answered with content-type " + quoted(s.content_type) + ", not application/grpc"));
      return;
    }
    // Refused at the headers, before any message bytes are buffered; on_data() checks the
    // message's own flag as well.
    if (!s.grpc_encoding.empty() && s.grpc_encoding != "identity") {
      reset_and_finish(s, internal("The store compressed its answer with " + quoted(s.grpc_encoding) +
                                   " though no compression was asked for"));
      return;
    }
    if (end) end_of_answer(s);
  }

  void end_of_answer(Stream& s) {
    if (s.prefix_len > 0 || s.in_body) {
      // With 100 bytes declared and 40 received this reports 45 of 105; with only three bytes of
      // the prefix, 3 of 5.
      const size_t got = s.in_body ? PREFIX_BYTES + s.message.size() : s.prefix_len;
      const size_t want = s.in_body ? PREFIX_BYTES + s.declared : PREFIX_BYTES;
      reset_and_finish(s, internal("The store's answer ended inside a message (" + std::to_string(got) + " of " +
                                   std::to_string(want) + " bytes)"));
      return;
    }
    if (!s.grpc_status) {
      reset_and_finish(s, internal("The store's answer ended without grpc-status"));
      return;
    }
    // From here the store's own status decides the call: an error status counts in `answered` just
    // as OK does, an unparsable one does not.
    const auto code = parse_grpc_status(*s.grpc_status);
    if (!code) {
      reset_and_finish(s, internal("The store answered an invalid grpc-status " + quoted(*s.grpc_status)));
      return;
    }
    // Details that are not base64 are dropped rather than failing a status the store did send.
    ++answered;
    finish(s, grpc::Status(*code, percent_decode(s.grpc_message), base64_decode(s.grpc_details).value_or("")));
  }

  void on_data(Stream& s, const uint8_t* data, size_t len) {
    // Chunks need not match message borders. Twelve bytes holding a prefix that declares 7 go
    // through twice: 5 to the prefix, 7 to the message. A prefix split over two chunks is resumed
    // from prefix_len.
    while (len > 0) {
      if (s.in_body) {
        const size_t take = std::min(len, s.declared - s.message.size());
        s.message.append(reinterpret_cast<const char*>(data), take);
        data += take;
        len -= take;
        if (s.message.size() == s.declared) {
          s.in_body = false;
          s.message_complete = true;
        }
        continue;
      }
      // Bytes left over after a whole message would start a second one, and these calls take a
      // single answer.
      if (s.message_complete) {
        reset_and_finish(s, internal("The store answered more than one message"));
        return;
      }
      const size_t take = std::min(len, PREFIX_BYTES - s.prefix_len);
      std::memcpy(s.prefix + s.prefix_len, data, take);
      s.prefix_len += take;
      data += take;
      len -= take;
      if (s.prefix_len < PREFIX_BYTES) return;
      // Cleared so that end_of_answer() does not take a finished prefix for a message cut short.
      s.prefix_len = 0;
      if (s.prefix[0] == 1) {
        reset_and_finish(s, internal("The store sent a compressed message though no compression was asked for"));
        return;
      }
      if (s.prefix[0] != 0) {
        reset_and_finish(
            s, internal("The store sent a malformed message prefix (flags " + std::to_string(s.prefix[0]) + ")"));
        return;
      }
      s.declared = read_be32(s.prefix + 1);
      // Checked before the reserve below, since the four length bytes could declare nearly 4 GiB.
      if (s.declared > settings.max_answer_bytes) {
        reset_and_finish(s, {grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "Received message larger than max (" + std::to_string(s.declared) + " vs. " +
                                 std::to_string(settings.max_answer_bytes) + ")"});
        return;
      }
      s.message.reserve(s.declared);
      // An empty message is complete with its prefix; waiting in_body for bytes that never come
      // would fail it at the end of the stream.
      s.in_body = s.declared > 0;
      s.message_complete = s.declared == 0;
    }
  }

  void on_stream_close(Stream& s, uint32_t code) {
    // With REFUSED_STREAM the peer states that it did no work on the call, so the call may run
    // again elsewhere.
    if (code == NGHTTP2_REFUSED_STREAM) {
      hand_back(s);
      return;
    }
    // A call that got its outcome earlier has left the map, so this is a close before a full
    // answer, whatever the code.
    const std::string who = s.peer_reset ? "Stream reset by the store: " : "Stream to the store reset: ";
    finish(s, {status_from_reset(code), who + h2_error_name(code)});
  }

  void on_goaway(const nghttp2_goaway& frame) {
    goaway = true;
    const std::string_view debug(reinterpret_cast<const char*>(frame.opaque_data), frame.opaque_data_len);
    if (frame.error_code == NGHTTP2_ENHANCE_YOUR_CALM && debug == "too_many_pings") too_many_pings = true;
    problem = "the store sent GOAWAY (" + h2_error_name(frame.error_code) + ")";
    if (!debug.empty()) problem += ": " + quoted(debug);
    // Above its last stream id the peer processed nothing: nghttp2 closes those streams (or
    // never sends their HEADERS) and they may start on another connection.
    for (auto it = streams.upper_bound(frame.last_stream_id); it != streams.end();) {
      // With streams 1, 3, 5 and 7 open and a last id of 3, calls 5 and 7 are given back while 1
      // and 3 stay to be answered. Erased here, they are not found by the close callbacks that
      // follow.
      unprocessed.push_back(it->second.call);
      it = streams.erase(it);
    }
  }

  // ---------------------------------------------------------------- nghttp2 callbacks

  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  static int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Impl& impl = self(user_data);
    // Headers for a call that has ended already are skipped; returning 0 keeps the connection
    // going for the others.
    if (Stream* s = impl.find(frame->hd.stream_id)) {
      impl.on_header(*s, {reinterpret_cast<const char*>(name), namelen},
                     {reinterpret_cast<const char*>(value), valuelen});
    }
    return 0;
  }

  static int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& impl = self(user_data);
    // The same bit means ACK on SETTINGS and PING, so `end` is used for HEADERS and DATA only.
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    ++impl.frames_read;
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) ++impl.headers_or_data_read;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // The peer's own SETTINGS count, not its ACK of ours.
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) impl.established = true;
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) ++impl.pings_acked;
        break;
      case NGHTTP2_GOAWAY:
        impl.on_goaway(frame->goaway);
        break;
      case NGHTTP2_HEADERS:
        if (Stream* s = impl.find(frame->hd.stream_id)) {
          // The first final block opens the answer; a later one that ends the stream is its
          // trailers.
          if (!s->got_response) {
            impl.on_response_headers(*s, end);
          } else if (end) {
            impl.end_of_answer(*s);
          }
        }
        break;
      case NGHTTP2_DATA:
        // The frame's bytes have passed through on_data_chunk_cb by now, so the message can be
        // judged as a whole.
        if (Stream* s = impl.find(frame->hd.stream_id); s && end) impl.end_of_answer(*s);
        break;
      case NGHTTP2_RST_STREAM:
        // nghttp2 reports the frame before it closes the stream, so on_stream_close() finds the
        // flag set.
        if (Stream* s = impl.find(frame->hd.stream_id)) s->peer_reset = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk_cb(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user_data) {
    Impl& impl = self(user_data);
    if (Stream* s = impl.find(stream_id); s && s->got_response) impl.on_data(*s, data, len);
    return 0;
  }

  static int on_invalid_frame_cb(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user_data) {
    Impl& impl = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    // nghttp2 resets the stream (or the connection) itself.
    if (Stream* s = impl.find(frame->hd.stream_id)) {
      // Ended ahead of the stream's close, so the call reports this cause rather than a bare reset
      // code.
      impl.finish(*s, internal("Malformed HTTP/2 answer from the store: " + std::string(nghttp2_strerror(lib_error))));
    }
    return 0;
  }

  static int on_stream_close_cb(nghttp2_session*, int32_t stream_id, uint32_t code, void* user_data) {
    Impl& impl = self(user_data);
    if (Stream* s = impl.find(stream_id)) impl.on_stream_close(*s, code);
    return 0;
  }

  static int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& impl = self(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // From here on close() ends the call instead of giving it back.
      if (Stream* s = impl.find(frame->hd.stream_id)) s->headers_sent = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY && !impl.closed) {
      // Only nghttp2 sends GOAWAY here: it found the peer breaking the protocol.
      std::string why = "HTTP/2 protocol error by the store (" + h2_error_name(frame->goaway.error_code) + ")";
      if (!impl.last_error.empty()) why += ": " + impl.last_error;
      impl.fail_session(std::move(why));
    }
    return 0;
  }

  static int on_frame_not_send_cb(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    Impl& impl = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // The HEADERS could not go out, for instance because a GOAWAY came first, so the peer knows
    // nothing of the call. A cancelled call has left the map by now and is not given back.
    if (Stream* s = impl.find(frame->hd.stream_id); s && !s->headers_sent) impl.hand_back(*s);
    return 0;
  }

  static int on_error_cb(nghttp2_session*, int, const char* message, size_t len, void* user_data) {
    // Kept to explain the GOAWAY that nghttp2 may send next, and cut to 200 bytes.
    self(user_data).last_error.assign(message, std::min(len, size_t{200}));
    return 0;
  }

  // The request body: the 5-byte prefix, then the request, read straight from the call.
  static ssize_t read_body_cb(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user_data) {
    Stream* s = self(user_data).find(stream_id);
    // The call has ended and its owner may have freed the request. This error makes nghttp2 reset
    // the one stream and leaves the connection up.
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string& request = s->call->request;
    const size_t total = PREFIX_BYTES + request.size();
    // A request of 10 bytes makes a total of 15: with a buffer of 8, the first call writes the
    // prefix and 3 bytes, the second the other 7 and sets EOF. body_sent carries the position
    // between calls, even inside the prefix.
    size_t n = 0;
    if (s->body_sent < PREFIX_BYTES) {
      const auto size = static_cast<uint32_t>(request.size());
      const uint8_t prefix[PREFIX_BYTES] = {0, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
      n = std::min(length, PREFIX_BYTES - s->body_sent);
      std::memcpy(buf, prefix + s->body_sent, n);
      s->body_sent += n;
    }
    if (s->body_sent >= PREFIX_BYTES && n < length) {
      const size_t take = std::min(length - n, total - s->body_sent);
      std::memcpy(buf + n, request.data() + (s->body_sent - PREFIX_BYTES), take);
      s->body_sent += take;
      n += take;
    }
    // Puts END_STREAM on this DATA frame; an empty request gets it together with its prefix.
    if (s->body_sent == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Session::Session(SessionSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::on_frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data_chunk_cb);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, Impl::on_invalid_frame_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_stream_close_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::on_frame_send_cb);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, Impl::on_frame_not_send_cb);
  nghttp2_session_callbacks_set_error_callback2(callbacks, Impl::on_error_cb);
  // The callbacks get the Impl as user_data, so it must keep its address for as long as the
  // nghttp2 session lives.
  const int rv = nghttp2_session_client_new(&impl_->ng, callbacks, impl_.get());
  // The session has its own copy of the callbacks, so this goes whether or not creation worked.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();

  const SessionSettings& s = impl_->settings;
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(s.stream_window, NGHTTP2_MAX_WINDOW_SIZE)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_BYTES},
  };
  // Only queued here; the first drain_output() writes it, after the client's connection preface.
  nghttp2_submit_settings(impl_->ng, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // The SETTINGS entry sizes the windows of streams only; the connection's own window, stream 0,
  // is set separately.
  nghttp2_session_set_local_window_size(
      impl_->ng, NGHTTP2_FLAG_NONE, 0,
      static_cast<int32_t>(std::min<uint32_t>(s.connection_window, NGHTTP2_MAX_WINDOW_SIZE)));
}

Session::~Session() {
  const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "The connection to the store was closed");
  // Nobody is left to start the handed-back calls elsewhere: they end here too.
  for (OutgoingCall* call : close(status)) {
    call->status = status;
    call->answer.reset();
    call->complete();
  }
  nghttp2_session_del(impl_->ng);
}

void Session::drain_output(std::string& out) {
  Impl& impl = *impl_;
  // What feed() serialised is older and must come first: the peer decodes frames and compressed
  // headers in the order they were made.
  if (out.empty()) {
    out.swap(impl.pending_out);
  } else {
    out += impl.pending_out;
    impl.pending_out.clear();
  }
  // After close() only bytes serialised before it still go out.
  if (impl.closed) return;
  impl.flush(out);
  if (!impl.done.empty()) {
    impl.run_completions();
    impl.flush(out);  // what the completed calls' owners started meanwhile
  }
}

bool Session::wants_output() const {
  return !impl_->pending_out.empty() || (!impl_->closed && nghttp2_session_want_write(impl_->ng) != 0);
}

bool Session::feed(std::string_view bytes) {
  Impl& impl = *impl_;
  // A failed or closed session reads nothing more; false tells the caller to stop feeding it.
  if (impl.failed || impl.closed) return false;
  const ssize_t rv = nghttp2_session_mem_recv(impl.ng, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    impl.fail_session("HTTP/2 error on the connection to the store: " +
                      std::string(nghttp2_strerror(static_cast<int>(rv))));
  } else {
    // Serialised now so that a GOAWAY nghttp2 answers a protocol error with is known at once.
    impl.flush(impl.pending_out);
  }
  // nghttp2 has returned, so an owner may submit or cancel from inside complete().
  impl.run_completions();
  if (impl.failed) return false;
  // After a GOAWAY the connection is kept until its last open call has ended.
  return !(impl.goaway && impl.streams.empty());
}

bool Session::submit(OutgoingCall& call) {
  Impl& impl = *impl_;
  // On false the call is left as it was, so the caller can offer it to another connection.
  if (!impl.accepting()) return false;
  const SessionSettings& s = impl.settings;
  constexpr uint8_t STATIC = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  std::string timeout;
  auto& nva = impl.nva;
  nva.clear();
  // Names are literals, and settings and path outlive the session's use of them.
  nva.push_back(header(":method", "POST", STATIC));
  nva.push_back(header(":scheme", s.scheme, STATIC));
  nva.push_back(header(":path", call.path, STATIC));
  nva.push_back(header(":authority", s.authority, STATIC));
  nva.push_back(header("content-type", "application/grpc", STATIC));
  nva.push_back(header("te", "trailers", STATIC));
  nva.push_back(header("user-agent", s.user_agent, STATIC));
  if (call.deadline) {
    timeout = encode_grpc_timeout(*call.deadline - std::chrono::system_clock::now());
    // The value is copied, unlike those above: `timeout` is a local and is gone before the HEADERS
    // are sent.
    nva.push_back(header("grpc-timeout", timeout, NGHTTP2_NV_FLAG_NO_COPY_NAME));
  }
  if (call.metadata) {
    for (const auto& [name, value] : *call.metadata) nva.push_back(header(name, value, NGHTTP2_NV_FLAG_NONE));
  }
  nghttp2_data_provider body{};
  body.read_callback = Impl::read_body_cb;
  const int32_t id = nghttp2_submit_request(impl.ng, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (id < 0) return false;
  // Ids only rise, so the end is the right place. nghttp2 has merely queued the request, and its
  // callbacks look up this entry when it is sent later.
  Stream& stream = impl.streams.emplace_hint(impl.streams.end(), id, Stream{})->second;
  stream.call = &call;
  stream.id = id;
  return true;
}

void Session::cancel(OutgoingCall& call, const grpc::Status& status) {
  Impl& impl = *impl_;
  auto it = std::find_if(impl.streams.begin(), impl.streams.end(),
                         [&](const auto& entry) { return entry.second.call == &call; });
  // The call has ended or been given back already, and its outcome stands.
  if (it == impl.streams.end()) return;
  // Also withdraws HEADERS nghttp2 still holds back: the peer then never sees the call.
  impl.reset_and_finish(it->second, status);
  impl.run_completions();
}

std::vector<OutgoingCall*> Session::close(const grpc::Status& status) {
  Impl& impl = *impl_;
  // Set first, so that a complete() run below cannot submit to this session again.
  impl.closed = true;
  std::vector<OutgoingCall*> back = std::move(impl.unprocessed);
  impl.unprocessed.clear();
  for (auto& [id, stream] : impl.streams) {
    OutgoingCall* call = stream.call;
    // The peer cannot have seen this call, so it is returned without an outcome and may start
    // elsewhere.
    if (!stream.headers_sent) {
      back.push_back(call);
      continue;
    }
    call->status = status;
    call->answer.reset();
    impl.done.push_back(call);
  }
  // Emptied before the owners run: a cancel() from inside complete() then finds nothing to end a
  // second time.
  impl.streams.clear();
  impl.run_completions();
  return back;
}

// Leaves the list empty, so a call is handed out once.
std::vector<OutgoingCall*> Session::take_unprocessed() { return std::exchange(impl_->unprocessed, {}); }

void Session::ping() {
  // Queued until the next drain_output(). Its payload is left at zeros, since ACKs are counted and
  // not matched.
  if (!impl_->closed) nghttp2_submit_ping(impl_->ng, NGHTTP2_FLAG_NONE, nullptr);
}

uint64_t Session::pings_acknowledged() const { return impl_->pings_acked; }
uint64_t Session::frames_read() const { return impl_->frames_read; }
uint64_t Session::headers_or_data_read() const { return impl_->headers_or_data_read; }
uint64_t Session::answered() const { return impl_->answered; }
bool Session::established() const { return impl_->established; }
bool Session::accepting() const { return impl_->accepting(); }
bool Session::told_too_many_pings() const { return impl_->too_many_pings; }
// Calls waiting in `done` or `unprocessed` have left the map and are not counted.
size_t Session::open_calls() const { return impl_->streams.size(); }
const std::string& Session::problem() const { return impl_->problem; }

}  // namespace veldra::store::h2
