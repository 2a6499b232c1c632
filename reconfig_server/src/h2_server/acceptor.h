#pragma once
// The own server's listening socket and the accepting of its connections.
//
// One acceptor, on one loop, hands every accepted connection to the loop that has the fewest,
// rather than a listening socket per loop with SO_REUSEPORT: the kernel's hash would spread
// connections by their addresses, not by the loops' load, a loop's socket that stops would drop
// the connections queued on it, and SO_REUSEPORT would also let another process bind the same
// port beside the service. A port that anyone already uses must fail the start.
#include <event2/event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runtime/status_or.h"

namespace veldra::h2_server {

struct ListeningSocket {
  int fd = -1;        // non-blocking, close-on-exec; owned by the caller (or by the Acceptor it is given to)
  uint16_t port = 0;  // the port bound (the system's choice when asked for 0)
};

inline constexpr int LISTEN_BACKLOG = 1024;

// Binds `host` (an IPv4 or IPv6 literal) and `port` ("0": the system chooses) with SO_REUSEADDR,
// and listens. The error reads "cannot bind HOST:PORT (is the port in use?)" when binding fails,
// or names the step and the system's reason otherwise.
StatusOr<ListeningSocket> listen_on(const std::string& host, const std::string& port);

// How an accept(2) failure is taken: a network error of the one connection being accepted is
// skipped; anything else (no descriptors, no memory) ends accepting.
enum class AcceptFailure { skip, nothing_left, fatal };
AcceptFailure judge_accept_failure(int error);

class Acceptor {
 public:
  // Each accepted socket (non-blocking, close-on-exec), on the loop's thread; the callee owns it.
  using Accepted = std::function<void(int fd)>;
  // Once, when accepting had to stop, with the system's reason; the socket is closed by then.
  using Abandoned = std::function<void(const std::string& reason)>;

  // accept4(2) with SOCK_NONBLOCK | SOCK_CLOEXEC; another for tests that script the system's failures.
  using AcceptCall = std::function<int(int listening_fd)>;

  // Takes the socket (closed with the acceptor, or here when watching it fails) and watches it
  // on `base`; on the base's thread, as is everything else. `accepted` must not free the acceptor.
  static StatusOr<std::unique_ptr<Acceptor>> start(event_base* base, ListeningSocket socket, Accepted accepted,
                                                   Abandoned abandoned, AcceptCall accept_call = {});
  ~Acceptor() { stop(); }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  uint16_t port() const { return port_; }
  bool accepting() const { return fd_ >= 0; }
  // Stops accepting and closes the socket; connections queued and not accepted are refused by the
  // system. On the loop's thread; repeated calls do nothing.
  void stop();

 private:
  Acceptor(ListeningSocket socket, Accepted accepted, Abandoned abandoned, AcceptCall accept_call)
      : fd_(socket.fd),
        port_(socket.port),
        accepted_(std::move(accepted)),
        abandoned_(std::move(abandoned)),
        accept_call_(std::move(accept_call)) {}
  static void on_readable(evutil_socket_t, short, void* arg);
  void accept_some();

  int fd_;
  uint16_t port_;
  Accepted accepted_;
  Abandoned abandoned_;
  AcceptCall accept_call_;
  event* readable_ = nullptr;
};

// Connections taken per wake-up: a burst cannot hold the loop while its other connections wait.
inline constexpr int ACCEPTS_PER_WAKE = 64;

}  // namespace veldra::h2_server
