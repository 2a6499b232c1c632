#pragma once
// Resolve, then connect: a TCP connection to host:port made on a LoopThread without blocking it.
#include <event2/util.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "event_loop/loop_thread.h"
#include "runtime/status_or.h"

struct event;

namespace veldra::event_loop {

namespace detail {
struct Resolution;
}

// Why a connection was not made, in parts, for callers that word it their own way.
struct ConnectFailure {
  bool resolving = false;  // the name did not resolve; `detail` is the resolver's text
  std::string detail;      // else the last address's connect error; empty when no address was tried
};

// Resolves host:port on the loop's resolver, then connects non-blocking to each address in order
// until one accepts. Calls `done` exactly once, on the loop thread, with the connected socket
// (non-blocking, TCP_NODELAY, close-on-exec; the caller owns it) or the cause: "DNS resolution
// failed for <host>: <resolver's text>", or the last connect error's text ("Connection refused").
// It has no time bound of its own: its owner ends it by destroying it, which cancels it (`done` is
// then never called). Created, begun and destroyed on the loop thread; `done` may destroy it.
class Connector {
 public:
  Connector(LoopThread& loop, std::string host, uint16_t port, std::function<void(StatusOr<int>)> done);
  // The callback may run before begin() returns (numeric hosts, the hosts file, errors).
  void begin();
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Once `done` has been given an error: its parts.
  const ConnectFailure& failure() const { return failure_; }
  // The address being connected to; nullptr while resolving and once done.
  const sockaddr* connecting_to() const;

 private:
  static void on_resolved(int result, evutil_addrinfo* addresses, void* arg);
  static void on_connect_ended(int fd, short, void* arg);
  void resolved(int result, evutil_addrinfo* addresses);
  void connect_next();
  // Starts connecting to `address`; false, with the cause in failure_, when that failed at once.
  bool start_connect(const evutil_addrinfo& address);
  void close_attempt();
  void finish(StatusOr<int> result);  // the last step of every path: `done` may destroy this

  LoopThread& loop_;
  std::string host_;
  uint16_t port_;
  std::function<void(StatusOr<int>)> done_;

  detail::Resolution* resolution_ = nullptr;
  evutil_addrinfo* addresses_ = nullptr;
  const evutil_addrinfo* next_ = nullptr;
  const evutil_addrinfo* current_ = nullptr;
  int fd_ = -1;
  event* connect_ended_ = nullptr;
  ConnectFailure failure_;
};

// "192.0.2.1:6379", "[2001:db8::1]:6379": an address as logs and causes show it.
std::string address_text(const sockaddr* address);

}  // namespace veldra::event_loop
