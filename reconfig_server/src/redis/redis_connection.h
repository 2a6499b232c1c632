#pragma once
// One connection to Redis on a Redis loop thread: made over TCP (names resolved without
// blocking) or a Unix socket, TLS over it with rediss:// (non-blocking OpenSSL, the session kept
// by RedisTls), then bytes sent in order and bytes received handed to its owner as they come. It
// knows nothing of commands: a notice's exchange and the persistent pipeline speak the protocol
// over it. It has no time bound of its own; its owner keeps one.
//
// Lifetime: the owner makes it with `new`, calls begin(), and ends it with close(), exactly once,
// which also frees it. The owner may close it from inside any of its callbacks (and must close it
// after connection_failed); the connection then does nothing more and is freed once its own
// callback has returned.
#include <string>
#include <string_view>

#include "event_loop/connector.h"
#include "event_loop/loop_thread.h"
#include "redis/notice_outcome.h"
#include "redis/redis_tls.h"
#include "text/openssl_ptr.h"
#include "text/urls.h"

struct event;

namespace veldra {

// Why a connection ended other than by its owner's close.
struct ConnectionFailure {
  // Empty when Redis closed the connection: its owner, who knows what it was waiting for, says so.
  std::string cause;
  NoticeFailure failure = NoticeFailure::connect;
  bool closed_by_redis() const { return cause.empty(); }
};

class RedisConnection {
 public:
  // Told of the connection's events, on the loop thread. Each may close the connection.
  class Owner {
   public:
    // Connected (and with TLS, the handshake done): bytes sent from now on go out.
    virtual void connection_ready() = 0;
    // Bytes as they arrive; only after connection_ready.
    virtual void connection_received(std::string_view bytes) = 0;
    // The connection failed or Redis closed it; nothing more comes from it.
    virtual void connection_failed(ConnectionFailure failure) = 0;

   protected:
    ~Owner() = default;
  };

  RedisConnection(event_loop::LoopThread& loop, const RedisSettings& settings, std::shared_ptr<RedisTls> tls,
                  Owner& owner);
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Starts connecting. The owner may hear of a failure before it returns.
  void begin();
  // Queues `bytes` after those sent before, and sends what the socket takes now (once connected).
  // What waits here is bounded by the owner, which sends only what its notices need.
  void send(std::string_view bytes);
  // Ends the connection at once with a reset (see the .cpp) and frees it. `completed`: it did all
  // it should, so its TLS session stays fit to be resumed.
  void close(bool completed);

  // Where the connection is, for a time-out's message: "resolving redis", "connecting to
  // 192.0.2.1:6379", "in the TLS handshake with redis:6380"; "connected" once ready.
  std::string stage() const;

 private:
  struct Hold {
    explicit Hold(RedisConnection* c) : connection(c) { ++connection->refs_; }
    ~Hold() { connection->release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    RedisConnection* connection;
  };
  ~RedisConnection();
  void release();
  bool ended() const { return closed_ || failed_; }

  void connect_tcp();
  void tcp_connected(StatusOr<int> socket);
  void connect_unix();
  void unix_connect_failed(const std::string& cause);
  bool watch(int fd);
  void close_socket();
  void connected();

  void start_tls();
  void step_handshake();
  void flush_tls();
  void read_tls();
  void tls_failed(int error);

  void flush();
  bool take_queued();
  void deliver(std::string_view bytes);
  void fail(std::string cause, NoticeFailure failure = NoticeFailure::connect);
  void closed_by_redis();

  static void on_writable(evutil_socket_t fd, short, void* arg);
  static void on_readable(evutil_socket_t fd, short, void* arg);

  event_loop::LoopThread& loop_;
  RedisSettings settings_;
  std::shared_ptr<RedisTls> tls_;
  Owner& owner_;

  int refs_ = 1;         // the owner's, dropped by close()
  bool closed_ = false;  // by the owner
  bool failed_ = false;  // the owner has been told
  bool ready_ = false;
  std::string stage_ = "starting";

  std::unique_ptr<event_loop::Connector> connector_;  // while a TCP connection is being made

  int fd_ = -1;
  event* readable_ = nullptr;
  event* writable_ = nullptr;
  bool connecting_ = false;  // a Unix socket's connection under way

  openssl::SslPtr ssl_;  // with TLS, once connected
  bool handshaking_ = false;
  bool read_wants_write_ = false;  // a read waits for the socket to take bytes
  bool write_wants_read_ = false;  // a write waits for bytes from the socket

  // Bytes being written, untouched until all are out: OpenSSL requires a write that must wait to
  // be repeated with the same bytes. What is sent meanwhile waits in `queued_`.
  std::string out_;
  size_t sent_ = 0;
  std::string queued_;
};

}  // namespace veldra
