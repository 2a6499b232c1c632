#pragma once
// One connection to the store: name resolution, TCP (and TLS), then the HTTP/2 session, on its
// loop's thread. It reads and writes its socket and arms its timers; what the bytes and the
// silences mean is decided by the session (session.h) and the keepalive rule
// (rules/keepalive.h), and what follows for the calls by its loop (loop.h).
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include <chrono>
#include <memory>
#include <string>

#include "event_loop/connector.h"
#include "runtime/status_or.h"

#include "store/h2/rules/keepalive.h"
#include "store/h2/session.h"

namespace veldra::store::h2 {

class Loop;

class Connection {
 public:
  enum class State { resolving, connecting, handshaking, established, closed };

  Connection(Loop& loop, const SessionSettings& settings);
  ~Connection() { release(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Session session;
  State state = State::resolving;
  bool dirty = false;
  bool carried_a_call = false;  // the store ended a call on it with its own status

  void begin(std::chrono::milliseconds timeout);
  // Frees the socket and the timers; the session stays for close().
  void release();
  // Sends what the session has to send (or queues it behind what the socket holds back).
  void write(std::string& scratch);
  // A call was handed to the session.
  void call_sent();

 private:
  void connected(StatusOr<int> socket);
  static void on_event(bufferevent* bev, short events, void* arg);
  void ended(bool eof, int socket_error);
  bool watch_socket();
  size_t send_some(const char* data, size_t size);
  static void on_writable(evutil_socket_t, short, void* arg);
  static void on_readable(evutil_socket_t, short, void* arg);
  void read_socket();
  static void on_read(bufferevent* bev, void* arg);
  void read(evbuffer* input);
  void after_read(bool ok);
  static void on_attempt_timeout(evutil_socket_t, short, void* arg);
  static void on_ping_timer(evutil_socket_t, short, void* arg);
  void check_keepalive();
  void fail(const std::string& cause);

  Loop& loop_;
  std::unique_ptr<event_loop::Connector> connector_;  // while resolving and connecting
  bufferevent* bev_ = nullptr;                        // TLS: the socket read and written through OpenSSL's bufferevent
  evutil_socket_t fd_ = -1;                           // plaintext: the socket read and written directly
  event* readable_ = nullptr;
  event* writable_ = nullptr;
  std::string unsent_;  // bytes the socket has not taken yet, from unsent_from_ on
  size_t unsent_from_ = 0;
  int write_error_ = 0;
  event* attempt_timer_ = nullptr;
  event* ping_timer_ = nullptr;

  Keepalive keepalive_;
  uint64_t frames_seen_ = 0;
  uint64_t headers_or_data_seen_ = 0;
  uint64_t answers_seen_ = 0;
  bool told_too_many_pings_seen_ = false;
};

}  // namespace veldra::store::h2
