#pragma once
// The client side of one HTTP/2 connection to the store, speaking gRPC: libnghttp2's session
// with the gRPC framing on top. No I/O and no clock: bytes go in with feed(), bytes to send come
// out of drain_output(), and calls end through OutgoingCall::complete(). So the connection layer
// (link.h) owns sockets, TLS and timers, and a fuzzer can drive the whole protocol from bytes.
//
// Single-threaded: every member runs on the thread that owns the connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/transport.h"

namespace veldra::store::h2 {

struct SessionSettings {
  std::string scheme;      // "http" or "https"
  std::string authority;   // host[:port], as STORE_URL names it
  std::string user_agent;  // sent with every call
  size_t max_answer_bytes = MAX_ANSWER_BYTES;
  // Our receive windows: large enough that an answer of max_answer_bytes never waits for a
  // WINDOW_UPDATE round trip, bounded so a peer cannot make us buffer more than that.
  uint32_t stream_window = 4 * 1024 * 1024 + 5;
  uint32_t connection_window = 64 * 1024 * 1024;
  // Stream ids this session may use, at most 2^31-1; a smaller value lets tests reach the end.
  uint32_t last_stream_id = (1u << 31) - 1;
};

class Session {
 public:
  explicit Session(SessionSettings settings);
  // Completes every call still open with UNAVAILABLE, as close() does.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Appends what is to be sent to the peer (the client preface and SETTINGS first).
  void drain_output(std::string& out);
  bool wants_output() const;

  // Bytes read from the peer. False when the connection can no longer be used (a protocol
  // error, or a GOAWAY after which no call of ours is left open): the caller flushes
  // drain_output() and then close()s. Any peer input ends calls with a status, never a crash.
  bool feed(std::string_view bytes);

  // Takes a call and starts it (or queues it while the peer's SETTINGS_MAX_CONCURRENT_STREAMS
  // are in use; queued calls start in order). False, with the call untouched, when this
  // session takes no new calls: a GOAWAY came, its stream ids are used up, or it failed.
  bool submit(OutgoingCall& call);
  // Ends one of this session's calls now with `status` (RST_STREAM CANCEL to the peer if it was
  // sent). Nothing when the call is not open on this session.
  void cancel(OutgoingCall& call, const grpc::Status& status);
  // The connection is gone. Calls the peer never saw (not yet sent, or refused: above a GOAWAY's
  // last stream id, or reset with REFUSED_STREAM) are handed back to be started elsewhere;
  // every other open call completes with `status`.
  std::vector<OutgoingCall*> close(const grpc::Status& status);
  // Calls the peer said it will not process (GOAWAY, REFUSED_STREAM) while the connection
  // stays up for the others: handed back to be started elsewhere.
  std::vector<OutgoingCall*> take_unprocessed();

  // Liveness: queues a PING; pings_acknowledged() counts the ACKs.
  void ping();
  uint64_t pings_acknowledged() const;
  // Frames read from the peer, and of those HEADERS and DATA: what keepalive needs to know.
  uint64_t frames_read() const;
  uint64_t headers_or_data_read() const;
  // Calls the peer ended with its own grpc-status: proof that the connection carries calls.
  uint64_t answered() const;
  // The peer's first SETTINGS frame has been read: the connection is established.
  bool established() const;
  // False once a GOAWAY came, stream ids ran out or the session failed.
  bool accepting() const;
  // The peer sent GOAWAY ENHANCE_YOUR_CALM with debug data "too_many_pings".
  bool told_too_many_pings() const;
  // Calls started or queued here and not yet completed or handed back.
  size_t open_calls() const;
  // Why the session failed or was told to go away, for logs and readiness ("" while fine).
  const std::string& problem() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldra::store::h2
