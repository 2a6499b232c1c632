#pragma once
// A TCP proxy on 127.0.0.1 (system-chosen port) that forwards every connection to a local port
// until told to freeze: the connections open at that moment then keep both sockets open and
// silently drop every byte in both directions, as a peer that died without closing would look.
// Connections made after freeze() forward normally. It can also hold: stop reading what clients
// send until released, so that their sockets fill as behind a store that stops reading for a
// while, or be pointed at another port (a store swapped for another while the service runs). It
// watches the HTTP/2 frames it forwards for the client's PINGs being answered, and can make a
// store go silent right after such an answer. Stopped when the object goes away.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace veldra::test_support {

class FreezeProxy {
 public:
  explicit FreezeProxy(uint16_t target_port);
  ~FreezeProxy();
  FreezeProxy(const FreezeProxy&) = delete;
  FreezeProxy& operator=(const FreezeProxy&) = delete;

  uint16_t port() const { return port_; }
  // Freezes the connections open now; returns once the proxy has done so.
  void freeze();
  // Stops reading from the clients (what the target sends still flows) until release().
  void hold();
  void release();
  // Closes the connections open now; those made after forward to `target_port`.
  void redirect(uint16_t target_port);
  // Each connection open now forwards what its target sends up to and including the next PING ACK
  // and drops everything the target sends after it (the client's bytes still flow until
  // freeze()): a store that answered a PING and then went silent.
  void go_silent_after_ping_answer();
  // PING ACKs the target has sent its clients, counted as forwarded.
  int pings_answered() const { return pings_answered_.load(); }
  // True once pings_answered() reaches `count`; false after `timeout`.
  bool wait_for_pings_answered(int count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  void command(char c);  // sends a command and waits for the proxy to have carried it out

  std::atomic<uint16_t> target_port_;
  int listen_fd_ = -1;
  int control_pipe_[2] = {-1, -1};  // 's' stops, 'f' freezes, 'h' holds, 'r' releases, 'p' redirects,
                                    // 'm' mutes targets after their next PING ACK
  int done_pipe_[2] = {-1, -1};     // the proxy's answer to 'f'
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> pings_answered_{0};
  std::thread thread_;
};

}  // namespace veldra::test_support
