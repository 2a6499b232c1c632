#pragma once
// One accepted client connection of the own server, on one loop: the socket (plaintext, or TLS
// through OpenSSL on the socket itself), the handshake bound, the graceful close, and the HTTP/2
// session (server_session.h) that decides what the bytes mean.
//
// Plaintext bytes are read into the loop's buffer and handed to the session from there; what the
// session produces is written straight to the socket, and only what the socket does not take is
// held, with the socket watched for writing just while it holds something. Reading stops while
// more than `held_output_bound` bytes wait for a client that does not read its answers, so such a
// client cannot make the server hold more than about that much for it.
//
// The graceful close, once the session has nothing more to say (its drain is done, or it ended
// the connection for a fault) and everything is written: close_notify under TLS, then the sending
// side is shut, then what comes is read and dropped until the client closes or `linger_bound`
// passes. Closing with unread bytes would make the system reset the connection, and a reset can
// destroy answers the client has not read yet. A client that closes or resets its side is
// closed at once; its open calls are told they are gone.
//
// Single-threaded: made, used and freed on the loop's thread.
#include <event2/event.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "h2_server/server_call.h"
#include "h2_server/server_session.h"
#include "text/openssl_ptr.h"

namespace veldra::h2_server {

struct ConnectionOptions {
  SessionOptions session;
  // TLS (if any), the client's preface and its first SETTINGS, from the accept on.
  std::chrono::milliseconds handshake_timeout{120'000};
  // How long the graceful close reads for the client to close; also how long a session that
  // ended the connection for a fault may wait for its last bytes (GOAWAY) to be taken.
  std::chrono::milliseconds linger_bound{5'000};
  // Bytes held for a client that does not read, past which its requests are no longer read.
  size_t held_output_bound = 1024 * 1024;
};

class ServerConnection {
 public:
  enum class State {
    tls_handshake,  // TLS not yet established
    open,           // HTTP/2 (the session may be draining or ending)
    closing,        // TLS: close_notify not yet written
    lingering,      // sending side shut; reading until the client closes
    closed,         // socket closed; `closed` is due or was called
  };

  // Once the socket is closed, from an event of the loop of its own (never from inside a call
  // into the connection or the session); the owner frees the connection there, and nothing
  // touches it after.
  using Closed = std::function<void(ServerConnection*)>;

  // On the loop's thread. Takes `fd` (accepted, non-blocking); `tls` null: plaintext, otherwise
  // the connection takes its own reference to the context.
  ServerConnection(event_base* base, int fd, SSL_CTX* tls, ConnectionOptions options, CallRouter& router,
                   Closed closed);
  // Closes the socket if still open (without the graceful close) and tells open calls they are
  // gone; `closed` is not called.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // No new calls (the session's drain), then the graceful close once the calls in progress have
  // been answered and the answers written. A connection still in its TLS handshake is closed.
  void begin_drain();

  State state() const { return state_; }
  size_t open_streams() const { return session_.open_streams(); }
  // Bytes the session produced that the client has not taken yet.
  size_t held_bytes() const { return held(); }
  // Bytes written to the socket by the server, for the owner's accounting.
  size_t bytes_sent() const { return bytes_sent_; }
  // Why the connection ended or is ending, for the log; "" while fine and after an orderly close.
  const std::string& problem() const { return problem_.empty() ? session_.problem() : problem_; }

 private:
  struct Transfer {
    size_t bytes = 0;
    bool eof = false;          // the client closed its side
    int error = 0;             // errno of a hard failure
    bool wants_read = false;   // TLS: OpenSSL needs bytes from the client before it can go on
    bool wants_write = false;  // the socket is full (or TLS needs to write first)
  };

  static void on_socket(evutil_socket_t, short what, void* arg);
  static void on_timer(evutil_socket_t, short, void* arg);
  static void on_flush(evutil_socket_t, short, void* arg);
  static void on_closed(evutil_socket_t, short, void* arg);

  void handshake();
  void read_some();
  void flush();
  void after_io();
  void start_closing();
  void close_notify();
  void linger_read();
  void close_now(std::string why);
  void pause_reading(bool pause);
  void release();

  Transfer receive(char* buffer, size_t size);
  Transfer send(const char* data, size_t size);
  size_t held() const { return unsent_.size() - unsent_from_; }
  bool session_ended() const { return feed_refused_ || session_.failed() || session_.drained(); }

  event_base* base_;
  int fd_;
  ConnectionOptions options_;
  Closed closed_;
  openssl::SslPtr ssl_;  // null: plaintext
  State state_;
  event* readable_ = nullptr;  // persistent; removed while reading is paused
  event* writable_ = nullptr;  // armed while bytes are held, or TLS wants to write
  event* timer_ = nullptr;     // the handshake bound, then the bound of the close
  event* flusher_ = nullptr;   // made active by the session's output hook
  event* closer_ = nullptr;    // made active once the socket is closed, to call `closed`
  bool reading_paused_ = false;
  bool write_wants_read_ = false;  // TLS: the held bytes go once the client's next record is read
  bool feed_refused_ = false;      // the session said the connection is to end
  bool established_ = false;       // seen established: the handshake bound is off
  std::string unsent_;             // what the session produced that the socket has not taken, from unsent_from_
  size_t unsent_from_ = 0;
  size_t bytes_sent_ = 0;
  std::string problem_;
  ServerSession session_;  // last: goes first, while the connection's state is still there
};

}  // namespace veldra::h2_server
