#pragma once
// The server side of one HTTP/2 connection, speaking gRPC: libnghttp2's server session with the
// gRPC framing and its refusals on top. No I/O and no timers: bytes go in with feed(), bytes to
// send come out of drain_output(); a call reaches its handler through CallRouter once its request
// is whole and goes back through ServerCall (server_call.h). So the connection layer owns the
// socket, TLS and timers, and a fuzzer can drive the whole protocol from bytes.
//
// Refusals the session answers itself (the handler never sees the call): an unknown path
// (UNIMPLEMENTED as HTTP 200 with an empty body), a grpc-encoding other than identity, a message
// flagged compressed without grpc-encoding, a compression flag other than 0 or 1, a declared
// message length above the limit, a body that ends inside a message or without one. Floods
// (rapid resets, CONTINUATION, SETTINGS, queued ACKs) end the connection; more than two PINGs
// within five minutes with nothing sent in between get GOAWAY ENHANCE_YOUR_CALM "too_many_pings".
//
// Single-threaded: every member runs on the thread of the connection's loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "h2_server/server_call.h"

namespace veldra::h2_server {

struct SessionOptions {
  uint32_t max_concurrent_streams = 512;
  // Request header block, names and values (SETTINGS_MAX_HEADER_LIST_SIZE); a larger one resets
  // the stream.
  size_t max_header_list_bytes = 16 * 1024;
  size_t max_request_message_bytes = 4 * 1024 * 1024;
  // Request bytes a connection may have sent and not yet handed to a call: what a connection can
  // make the server hold before the caller must wait for a WINDOW_UPDATE.
  uint32_t connection_window = 16 * 1024 * 1024;
  uint32_t stream_window = 4 * 1024 * 1024 + 5;
  // For the PING policy.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class ServerSession {
 public:
  ServerSession(SessionOptions options, CallRouter& router);
  // Every call still open is told it is gone.
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Bytes read from the client. False when the connection is to end (a protocol error, a flood,
  // or a drain that is complete): the caller flushes drain_output() and closes.
  bool feed(std::string_view bytes);
  // Appends what is to be sent (the server's SETTINGS first).
  void drain_output(std::string& out);
  bool wants_output() const;
  // Called when output is queued outside feed() (an answer made in another event), so that the
  // connection writes it; not called from inside feed(), after which the caller drains anyway.
  void set_output_hook(std::function<void()> hook);

  // The client's preface and first SETTINGS have been read.
  bool established() const;
  // No new calls: GOAWAY with the largest stream id and a PING, then, once the PING is answered,
  // GOAWAY with the last stream id really taken. Calls in progress go on.
  void begin_drain();
  // The final GOAWAY is queued and every stream has ended: once the output is flushed the
  // connection stops writing and reads until the client closes.
  bool drained() const;
  // The session can no longer be used (a protocol error, a flood, a GOAWAY sent for either).
  bool failed() const;
  size_t open_streams() const;
  // Why the session ended the connection, for the log ("" while fine).
  const std::string& problem() const;

  // ---- For ServerCall.
  void answer(ServerCall& call, std::string* message, const grpc::Status* status);
  void send_message(ServerCall& call, std::string_view message);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldra::h2_server
