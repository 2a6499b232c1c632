/*
 * Runs the server side of one HTTP/2 connection on nghttp2, in memory only, and turns its streams
 * into gRPC calls. feed() hands received bytes to nghttp2, whose callbacks gather a Stream from
 * the headers, check the request and pass it to the router: a unary call whole, at its end, a
 * streaming one message by message. Answers return through ServerCall to answer() and
 * send_message(), which only queue; read_body() supplies the message bytes when drain_output()
 * serializes frames. Both directions meet in Impl's stream table, and a closed stream is no longer
 * in it, so a late answer finds nothing and is dropped.
 */
#include "h2_server/server_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "h2_server/rules/grpc_request.h"
#include "h2_server/rules/ping_policy.h"

namespace veldra::h2_server {
namespace {

// Our PING of the drain, told from a client's PINGs by its payload.
constexpr std::array<uint8_t, 8> DRAIN_PING{'d', 'r', 'a', 'i', 'n', 'i', 'n', 'g'};
constexpr size_t PREFIX_BYTES = 5;
// What a header costs against the bound, as HTTP/2 counts SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr size_t HEADER_OVERHEAD = 32;

// The prefix alone is not enough: "application/grpc", "application/grpc+proto" and
// "application/grpc;x=y" pass, while "application/grpc-web" fails on the '-' after the prefix. The
// size test comes first so that the index is never past the end.
bool is_grpc_content_type(std::string_view value) {
  constexpr std::string_view GRPC = "application/grpc";
  if (value.substr(0, GRPC.size()) != GRPC) return false;
  return value.size() == GRPC.size() || value[GRPC.size()] == '+' || value[GRPC.size()] == ';';
}

// Headers the server reads itself; the handler gets the others.
bool is_transport_header(std::string_view name) {
  return name.starts_with(':') || name == "content-type" || name == "te" || name == "grpc-timeout" ||
         name == "grpc-encoding" || name == "grpc-accept-encoding" || name == "content-length";
}

// A header list whose strings live as long as the list.
class Headers {
 public:
  void add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  // Valid until the next add().
  const std::vector<nghttp2_nv>& nv() {
    // Rebuilt at each call, because the entries point into the strings of pairs_, and an add() may
    // move those strings.
    nv_.clear();
    for (auto& [name, value] : pairs_) {
      // With no NO_COPY flag set, nghttp2 copies names and values at submit, so a Headers on the
      // stack may go away right after.
      nv_.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv_;
  }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<nghttp2_nv> nv_;
};

// Used for trailers-only answers and for trailers after messages alike. The code goes out in
// decimal, so INTERNAL is "13"; the message and the details are left out when empty.
void add_status(Headers& headers, const grpc::Status& status) {
  headers.add("grpc-status", std::to_string(static_cast<int>(status.error_code())));
  if (!status.error_message().empty()) headers.add("grpc-message", percent_encode(status.error_message()));
  if (!status.error_details().empty()) headers.add("grpc-status-details-bin", base64_encode(status.error_details()));
}

// Puts the gRPC prefix before a message: flag 0 (not compressed), then the length, high byte
// first. A message of 300 bytes gets 0, 0, 0, 1, 44, since 300 = 1 * 256 + 44.
std::string framed(std::string_view message) {
  std::string out(PREFIX_BYTES, '\0');
  const auto size = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(size >> 24);
  out[2] = static_cast<char>(size >> 16);
  out[3] = static_cast<char>(size >> 8);
  out[4] = static_cast<char>(size);
  out.append(message);
  return out;
}

}  // namespace

// The session's record of one request and its answer, made when the request's headers begin and
// erased when nghttp2 closes the stream. read_body() holds its address in between, so it must not
// move.
struct Stream {
  int32_t id = 0;
  Route route = Route::unimplemented;
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> encoding;
  std::optional<std::chrono::nanoseconds> timeout;
  Metadata metadata;
  size_t header_bytes = 0;
  bool request_ended = false;
  bool refused = false;  // answered by the session itself: the rest of the body is dropped
  ServerCallPtr call;
  // Set only once the headers were accepted; emptied again by a refusal and when a unary request
  // is handed over.
  std::optional<MessageReader> reader;
  size_t unconsumed = 0;  // request bytes kept and not yet given back to flow control

  // The answer.
  bool responded = false;  // HEADERS submitted
  std::string out;         // message bytes not yet sent, from out_from on
  size_t out_from = 0;
  // Also set for trailers-only answers, as the mark that the answer is settled: answer() and
  // send_message() do nothing once it is true.
  bool closing = false;  // the trailers follow once `out` is sent
  Headers trailers;
};

// The state behind ServerSession. nghttp2 gets a raw pointer to it as user data, so it has to stay
// at one address for the life of the nghttp2 session.
struct ServerSession::Impl {
  Impl(SessionOptions o, CallRouter& r) : options(std::move(o)), router(r), pings({}) {}

  SessionOptions options;
  CallRouter& router;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
  std::function<void()> output_hook;
  PingPolicy pings;
  // True while nghttp2 is taking input; what a handler queues then does not call the output hook.
  bool in_feed = false;
  bool established = false;
  bool draining = false;
  // The GOAWAY naming the last stream really processed has been queued. It is sent at most once,
  // whether for a drain or for too many PINGs, and the drain's earlier notice does not set it.
  bool final_goaway = false;
  bool failed = false;
  std::string problem;

  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  void output_queued() {
    // Whoever calls feed() is expected to collect the output after it, so the hook is needed only
    // for answers given outside it.
    if (!in_feed && output_hook) output_hook();
  }

  void consume(int32_t id, size_t bytes) {
    // Automatic window updates are off, so this call is what lets the client send more: it returns
    // the bytes to the window of the stream and to that of the connection.
    if (bytes > 0) nghttp2_session_consume(session, id, bytes);
  }

  // Trailers-only: the whole answer in one HEADERS frame that ends the stream.
  void answer_trailers_only(Stream& stream, const grpc::Status& status, const Headers* extra = nullptr,
                            const char* http_status = "200") {
    Headers headers;
    headers.add(":status", http_status);
    headers.add("content-type", "application/grpc");
    add_status(headers, status);
    if (extra != nullptr) {
      // nv() rebuilds its list and so is not const; the copy is what gets read.
      Headers copy = *extra;
      for (const auto& nv : copy.nv()) {
        headers.add(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
    }
    const auto& nv = headers.nv();
    nghttp2_submit_response(session, stream.id, nv.data(), nv.size(), nullptr);
    stream.responded = true;
    stream.closing = true;
  }

  // The session answers the request itself; what the client still sends is dropped.
  void refuse(Stream& stream, const grpc::Status& status, const Headers* extra = nullptr,
              const char* http_status = "200") {
    // Set first, so that body_bytes() drops what still comes and request_ended() does not hand the
    // request on.
    stream.refused = true;
    consume(stream.id, stream.unconsumed);
    stream.unconsumed = 0;
    stream.reader.reset();
    if (stream.call && !stream.call->ended()) {
      // A streaming call already with its handler: the call ends here.
      ServerCallPtr call = stream.call;
      // fail() comes back through answer(), which picks trailers-only or trailers after the
      // messages by what was already sent. `extra` and `http_status` are not needed here: they are
      // given only by the header checks, which run before a call exists.
      call->fail(status);
      return;
    }
    answer_trailers_only(stream, status, extra, http_status);
  }

  // Queues HEADERS with a body that nghttp2 pulls through read_body(). The stream stays open after
  // HEADERS; its end comes from the trailers.
  void submit_with_body(Stream& stream) {
    Headers headers;
    headers.add(":status", "200");
    headers.add("content-type", "application/grpc");
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Impl::read_body;
    const auto& nv = headers.nv();
    nghttp2_submit_response(session, stream.id, nv.data(), nv.size(), &provider);
    stream.responded = true;
    if (stream.call) stream.call->headers_sent = true;
  }

  // Decides what becomes of a request once its header block is whole. The path is looked at first,
  // so an unknown one is answered UNIMPLEMENTED whatever its content-type or encoding is.
  void headers_complete(Stream& stream) {
    stream.route = router.route(stream.path);
    if (stream.route == Route::unimplemented) {
      // No reader and no call are made on this way; the flag makes body_bytes() give back and drop
      // whatever body follows.
      stream.refused = true;
      Headers headers;
      headers.add(":status", "200");
      headers.add("content-type", "application/grpc");
      headers.add("grpc-status", "12");
      const auto& nv = headers.nv();
      nghttp2_submit_response(session, stream.id, nv.data(), nv.size(), nullptr);
      stream.responded = true;
      stream.closing = true;
      return;
    }
    // A missing content-type is refused like a wrong one and quoted as "". This is the one refusal
    // with an HTTP status other than 200.
    if (!stream.content_type || !is_grpc_content_type(*stream.content_type)) {
      return refuse(stream,
                    grpc::Status(grpc::StatusCode::INTERNAL,
                                 "invalid gRPC request content-type \"" + stream.content_type.value_or("") + "\""),
                    nullptr, "415");
    }
    if (auto refused = refuse_encoding(stream.encoding)) {
      Headers accept;
      accept.add("grpc-accept-encoding", "identity");
      return refuse(stream, *refused, &accept);
    }
    // A unary reader keeps just the first message; a streaming one keeps them all.
    stream.reader.emplace(options.max_request_message_bytes, stream.route == Route::unary);
    stream.call =
        std::make_shared<ServerCall>(owner, stream.id, stream.path, std::move(stream.metadata), stream.timeout);
    // The metadata was moved into the call; clearing leaves the vector in a known state.
    stream.metadata.clear();
    // A streaming handler hears of its call now, while a unary one waits for request_ended(). The
    // handler may already end the call in here, which is why later steps test ended().
    if (stream.route == Route::stream) router.stream_opened(stream.call);
  }

  // Takes one piece of a DATA frame, which need not line up with messages: it may hold a part of
  // one or several.
  void body_bytes(Stream& stream, std::string_view bytes) {
    if (stream.refused || !stream.reader || stream.call == nullptr || stream.call->ended()) {
      consume(stream.id, bytes.size());
      return;
    }
    // Read before append(), so it tells whether the first message was still incomplete when this
    // piece came.
    const size_t kept_before = stream.reader->completed();
    const grpc::Status appended = stream.reader->append(bytes);
    if (!appended.ok()) {
      // These bytes are not yet in `unconsumed`, so refuse() would not give them back; they are
      // returned here.
      consume(stream.id, bytes.size());
      return refuse(stream, appended);
    }
    if (stream.route == Route::stream) {
      consume(stream.id, bytes.size());
      ServerCallPtr call = stream.call;
      // One piece may complete several messages. The handler may end the call on any of them, and
      // the rest are then not delivered.
      while (auto message = stream.reader->next()) {
        router.stream_message(*call, std::move(*message));
        if (call->ended()) break;
      }
      return;
    }
    // A unary request keeps its first message until the request ends; later ones are dropped.
    if (kept_before == 0) {
      // Held back until the request ends, so the client cannot send past its window meanwhile. If
      // the first message takes 15 bytes with its prefix and comes in one piece, all 15 are held;
      // a later piece of 8 finds completed() at 1 and is given back at once. The stream window has
      // to have room for the largest unary message and its prefix.
      stream.unconsumed += bytes.size();
    } else {
      consume(stream.id, bytes.size());
    }
  }

  // Runs at END_STREAM, after the bytes of that frame went through body_bytes().
  void request_ended(Stream& stream) {
    // Set before the early returns: on_frame_send() reads it for refused requests too, and would
    // otherwise reset a stream whose client has finished.
    stream.request_ended = true;
    if (stream.refused || !stream.reader || stream.call == nullptr || stream.call->ended()) return;
    if (const grpc::Status end = stream.reader->at_end(); !end.ok()) return refuse(stream, end);
    ServerCallPtr call = stream.call;
    if (stream.route == Route::stream) return router.stream_half_closed(*call);
    std::optional<std::string> message = stream.reader->next();
    if (!message) return refuse(stream, grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    // The message is out of the reader now, so its bytes go back to flow control before the
    // handler starts, however long the answer takes.
    consume(stream.id, stream.unconsumed);
    stream.unconsumed = 0;
    stream.reader.reset();
    call->message() = std::move(*message);
    router.unary(std::move(call));
  }

  void stream_closed(int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    // Taken out of the table before detach(), because on_gone may run a handler's code, which must
    // not find this stream. The local pointer keeps the call alive until detach() is done.
    std::unique_ptr<Stream> stream = std::move(it->second);
    streams.erase(it);
    if (stream->call) stream->call->detach();
  }

  // Ends the connection for new streams only: `failed` stays false, so calls already open can
  // still be answered, and drained() turns true after the last of them.
  void too_many_pings() {
    if (final_goaway) return;
    static constexpr std::string_view DEBUG = "too_many_pings";
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(DEBUG.data()), DEBUG.size());
    final_goaway = true;
    problem = "too_many_pings";
  }

  void final_drain_goaway() {
    if (final_goaway) return;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    final_goaway = true;
  }

  // ---- libnghttp2's callbacks.
  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers begin a header block as well; they must not replace the Stream that their request
    // already has.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    self(user_data).streams[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes, size_t name_size,
                       const uint8_t* value_bytes, size_t value_size, uint8_t, void* user_data) {
    Impl& impl = self(user_data);
    Stream* stream = impl.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // Counts pseudo-headers and trailers too, in one sum for the stream: "te: trailers" costs 2 +
    // 8 + 32 = 42.
    stream->header_bytes += name_size + value_size + HEADER_OVERHEAD;
    // This result makes nghttp2 reset the one stream; the connection and its other calls go on.
    if (stream->header_bytes > impl.options.max_header_list_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_size);
    std::string value(reinterpret_cast<const char*>(value_bytes), value_size);
    const bool trailers = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
    // Trailers come before the END_STREAM handling of their own frame, so a unary handler sees
    // them in its metadata. A streaming handler has had its call since the headers, and its
    // trailers are dropped.
    if (trailers) {
      // The client's trailing metadata joins the request's, until the call has been handed over.
      if (!is_transport_header(name) && stream->call && !stream->call->ended() && stream->route == Route::unary) {
        stream->call->add_metadata(std::string(name), std::move(value));
      }
      return 0;
    }
    if (name == ":path") {
      stream->path = std::move(value);
    } else if (name == "content-type") {
      stream->content_type = std::move(value);
    } else if (name == "grpc-encoding") {
      stream->encoding = std::move(value);
    } else if (name == "grpc-timeout") {
      stream->timeout = parse_grpc_timeout(value);
    } else if (!is_transport_header(name)) {
      stream->metadata.emplace_back(std::string(name), std::move(value));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& impl = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // Only the client's own SETTINGS count, not its ACK of ours.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) impl.established = true;
        return 0;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
          // The ACK proves that the client has read the notice sent before our PING, so every
          // stream it opened before that has arrived. The final GOAWAY can then name the last
          // stream without cutting off one in flight.
          if (impl.draining && std::memcmp(frame->ping.opaque_data, DRAIN_PING.data(), DRAIN_PING.size()) == 0) {
            impl.final_drain_goaway();
          }
        } else if (!impl.pings.allow(impl.options.clock())) {
          // With the default policy, PINGs at 0, 60, 120 and 180 seconds with nothing sent between
          // give 0, 1, 2 and 3 strikes, so the fourth ends up here.
          impl.too_many_pings();
        }
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        Stream* stream = impl.find(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          // Must run before request_ended() below: a request whose HEADERS also end the stream
          // needs its reader and call first. A unary one without a body is then refused for its
          // missing message.
          impl.headers_complete(*stream);
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          // headers_complete may have ended the call; the stream itself lives until closed.
          if (Stream* still = impl.find(frame->hd.stream_id)) impl.request_ended(*still);
        }
        return 0;
      }
      default:
        return 0;
    }
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t size,
                           void* user_data) {
    Impl& impl = self(user_data);
    Stream* stream = impl.find(stream_id);
    if (stream == nullptr) {
      // Bytes without a Stream still took their share of the connection's window, which the other
      // calls need back.
      nghttp2_session_consume(impl.session, stream_id, size);
      return 0;
    }
    impl.body_bytes(*stream, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& impl = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    // Cleared as the frame is serialized, not when an answer is queued, and for the frames of any
    // stream.
    impl.pings.sent_data();
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // The answer is complete while the client is still sending: the rest of its request is not
    // needed, and it learns so without an error.
    Stream* stream = impl.find(frame->hd.stream_id);
    if (stream != nullptr && !stream->request_ended) {
      nghttp2_submit_rst_stream(impl.session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    self(user_data).stream_closed(stream_id);
    return 0;
  }

  // Fills one DATA frame from `out`. With 15 bytes waiting and room for 10, the first call copies
  // 10 and moves out_from to 10; the next copies 5 and empties the buffer.
  static ssize_t read_body(nghttp2_session* session, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, stream.out.size() - stream.out_from);
    std::copy_n(stream.out.data() + stream.out_from, n, buf);
    stream.out_from += n;
    if (stream.out_from == stream.out.size()) {
      stream.out.clear();
      stream.out_from = 0;
      // The last message bytes are in this frame. The body ends here but the stream does not,
      // since the trailers carry END_STREAM; should they fail to queue, the flag is taken back and
      // the DATA frame ends the stream itself.
      if (stream.closing) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const auto& nv = stream.trailers.nv();
        if (nghttp2_submit_trailer(session, stream.id, nv.data(), nv.size()) != 0) {
          *data_flags &= ~NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      } else if (n == 0) {
        // Nothing to send but more may come: nghttp2 sets the body aside until
        // nghttp2_session_resume_data(), which send_message() and answer() call.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  ServerSession* owner = nullptr;
};

ServerSession::ServerSession(SessionOptions options, CallRouter& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {
  // Needed before any input: headers_complete() gives this pointer to each call it makes.
  impl_->owner = this;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Request bytes are given back to flow control once a call holds them, so what a connection
  // can make the server buffer is bounded by its windows.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // The library's flood protections, stated rather than left to its defaults: queued ACKs of
  // PINGs and SETTINGS, SETTINGS entries, CONTINUATION frames per header block, and streams a
  // client may reset before the connection is ended (rapid reset).
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_continuations(option, 8);
  // A token bucket: 1000 resets at once, refilled at 33 a second.
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, impl_->options.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, impl_->options.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(impl_->options.max_header_list_bytes)},
  }};
  // Only queued here; the first drain_output() carries it.
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // Stream 0 means the connection. SETTINGS cannot change its window, so it is set apart from the
  // stream windows above.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(impl_->options.connection_window));
}

ServerSession::~ServerSession() {
  // Calls still open are told they are gone; what they do then cannot reach this session.
  std::vector<ServerCallPtr> open;
  for (auto& [id, stream] : impl_->streams) {
    if (stream->call) open.push_back(stream->call);
  }
  // Emptied before the first detach(): a handler told of one call may answer another that is still
  // attached, and answer() must then find no stream.
  impl_->streams.clear();
  for (const ServerCallPtr& call : open) call->detach();
  nghttp2_session_del(impl_->session);
}

// False means the connection is to end: after a fault, or once nghttp2 wants neither to read nor
// to write, as after a GOAWAY was sent and the last stream closed. Empty input is allowed and
// serves to ask just that.
bool ServerSession::feed(std::string_view bytes) {
  if (impl_->failed) return false;
  impl_->in_feed = true;
  const ssize_t read =
      nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  impl_->in_feed = false;
  if (read < 0) {
    impl_->failed = true;
    impl_->problem = nghttp2_strerror(static_cast<int>(read));
    return false;
  }
  return nghttp2_session_want_read(impl_->session) != 0 || nghttp2_session_want_write(impl_->session) != 0;
}

// Appends to `out` without clearing it, until nghttp2 has nothing ready. Each piece is copied at
// once, because nghttp2's pointer holds only until the next send call.
void ServerSession::drain_output(std::string& out) {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) {
      impl_->failed = true;
      impl_->problem = nghttp2_strerror(static_cast<int>(n));
      return;
    }
    if (n == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

bool ServerSession::wants_output() const { return nghttp2_session_want_write(impl_->session) != 0; }

void ServerSession::set_output_hook(std::function<void()> hook) { impl_->output_hook = std::move(hook); }

bool ServerSession::established() const { return impl_->established; }

// Drains in two steps when the client is established: a notice that refuses no stream yet, then a
// PING whose ACK brings the final GOAWAY. Before the client's SETTINGS the final one goes at once.
// A second call changes nothing.
void ServerSession::begin_drain() {
  if (impl_->draining || impl_->final_goaway) return;
  impl_->draining = true;
  if (!impl_->established) {
    impl_->final_drain_goaway();
  } else {
    nghttp2_submit_shutdown_notice(impl_->session);
    nghttp2_submit_ping(impl_->session, NGHTTP2_FLAG_NONE, DRAIN_PING.data());
  }
  impl_->output_queued();
}

// True as soon as the final GOAWAY is queued and no stream is left; the GOAWAY may still be
// waiting in nghttp2, so wants_output() has to be asked as well.
bool ServerSession::drained() const { return impl_->final_goaway && impl_->streams.empty(); }

bool ServerSession::failed() const { return impl_->failed; }

size_t ServerSession::open_streams() const { return impl_->streams.size(); }

const std::string& ServerSession::problem() const { return impl_->problem; }

// Exactly one of `message` and `status` is given. A message is the whole unary answer and replaces
// `out`, so it is for a call that has sent nothing yet.
void ServerSession::answer(ServerCall& call, std::string* message, const grpc::Status* status) {
  Stream* stream = impl_->find(call.stream_id());
  if (stream == nullptr || stream->closing) return;
  if (message != nullptr) {
    stream->out = framed(*message);
    stream->out_from = 0;
    stream->closing = true;
    stream->trailers.add("grpc-status", "0");
    impl_->submit_with_body(*stream);
  } else if (!stream->responded) {
    impl_->answer_trailers_only(*stream, *status);
  } else {
    // Messages went before, so the status becomes the trailers. The trailers and `closing` are set
    // before the body is resumed, since read_body() reads both.
    add_status(stream->trailers, *status);
    stream->closing = true;
    nghttp2_session_resume_data(impl_->session, stream->id);
  }
  impl_->output_queued();
}

void ServerSession::send_message(ServerCall& call, std::string_view message) {
  Stream* stream = impl_->find(call.stream_id());
  if (stream == nullptr || stream->closing) return;
  // Added behind messages still waiting, so order is kept and several may share one DATA frame.
  stream->out += framed(message);
  if (!stream->responded) {
    impl_->submit_with_body(*stream);
  } else {
    // Wakes a body that read_body() had deferred. If it is not deferred this has no effect, and
    // the next read finds the new bytes anyway.
    nghttp2_session_resume_data(impl_->session, stream->id);
  }
  impl_->output_queued();
}

// ---- ServerCall.

void ServerCall::finish(std::string response_message) {
  if (ended()) return;
  // Set before the answer is queued: from here on the call counts as answered, and on_gone does
  // not run even if the stream closes before the bytes leave.
  ended_ = true;
  session_->answer(*this, &response_message, nullptr);
}

void ServerCall::fail(const grpc::Status& status) {
  if (ended()) return;
  ended_ = true;
  session_->answer(*this, nullptr, &status);
}

void ServerCall::send(std::string_view message) {
  if (ended()) return;
  session_->send_message(*this, message);
}

void ServerCall::detach() {
  ServerSession* was = session_;
  // Cleared before the handler is told, so gone() is already true in there and a finish(), fail()
  // or send() from it does nothing.
  session_ = nullptr;
  if (was != nullptr && !ended_ && on_gone_) {
    // Moved out first, so a second detach() finds nothing to run.
    std::function<void()> gone = std::move(on_gone_);
    gone();
  }
  // Frees what the callback captured, also when the call had ended and it never ran; a callback
  // holding its own ServerCallPtr would otherwise keep the call alive.
  on_gone_ = nullptr;
}

}  // namespace veldra::h2_server
