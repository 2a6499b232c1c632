#pragma once
// One call on the service's own server, as its handler sees it: what the caller sent, and the one
// way back. The session (server_session.h) makes it once the request has passed the checks of the
// gRPC framing; the handler keeps it for as long as it works on the call. When the stream goes
// away first (the caller reset it, or the connection closed) the answer is dropped and the
// handler is told once through on_gone().
//
// Single-threaded: every member runs on the thread of the connection's loop.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra::h2_server {

class ServerSession;

// Request headers other than the pseudo-headers and the ones gRPC itself uses, in arrival order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

class ServerCall {
 public:
  ServerCall(ServerSession* session, int32_t stream_id, std::string path, Metadata metadata,
             std::optional<std::chrono::nanoseconds> timeout)
      : session_(session),
        stream_id_(stream_id),
        path_(std::move(path)),
        metadata_(std::move(metadata)),
        timeout_(timeout) {}
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  const std::string& path() const { return path_; }
  const Metadata& metadata() const { return metadata_; }
  // The caller's grpc-timeout; none when it sent none or one that does not parse.
  std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }
  // A unary call's one request message (its bytes, without the gRPC prefix); the handler may
  // move it out.
  std::string& message() { return message_; }
  // Trailing metadata the caller sent before the call was handed over joins the headers'.
  void add_metadata(std::string name, std::string value) { metadata_.emplace_back(std::move(name), std::move(value)); }

  // A unary answer: HEADERS, the one message, trailers with grpc-status 0.
  void finish(std::string response_message);
  // A status that is not OK for a unary call (trailers-only); for a streaming call the end of the
  // stream (trailers after the messages sent, or trailers-only when none was).
  void fail(const grpc::Status& status);
  // A streaming call's next message (headers go first, once).
  void send(std::string_view message);

  // True once finish() or fail() was called, or the stream is gone.
  bool ended() const { return ended_ || session_ == nullptr; }
  // True once the stream is gone without its answer (reset by the caller, connection closed).
  bool gone() const { return session_ == nullptr && !ended_; }
  // Runs once, on the loop's thread, when the stream goes away before the answer was sent.
  void on_gone(std::function<void()> gone) { on_gone_ = std::move(gone); }

  // ---- For the session.
  int32_t stream_id() const { return stream_id_; }
  void detach();  // the stream is gone: runs on_gone unless the call had ended
  bool headers_sent = false;

 private:
  ServerSession* session_;
  int32_t stream_id_;
  std::string path_;
  Metadata metadata_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::string message_;
  bool ended_ = false;
  std::function<void()> on_gone_;
};

using ServerCallPtr = std::shared_ptr<ServerCall>;

// What the server does with a path.
enum class Route {
  unary,          // one request message, one answer
  stream,         // messages both ways (reflection)
  unimplemented,  // answered UNIMPLEMENTED by the session, the body not read
};

// Whoever serves the calls: told of a call once its request is whole (unary) or as its messages
// come (stream). Runs inside ServerSession::feed(); it may answer at once or later.
class CallRouter {
 public:
  virtual ~CallRouter() = default;
  virtual Route route(std::string_view path) = 0;
  virtual void unary(ServerCallPtr call) = 0;
  // A streaming call's headers have come; then each message, then its end (the caller
  // half-closed).
  virtual void stream_opened(const ServerCallPtr& call) = 0;
  virtual void stream_message(ServerCall& call, std::string message) = 0;
  virtual void stream_half_closed(ServerCall& call) = 0;
};

}  // namespace veldra::h2_server
