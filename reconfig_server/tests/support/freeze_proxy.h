#pragma once
// A TCP proxy on 127.0.0.1 (system-chosen port) that forwards every connection to a local port
// until told to freeze: the connections open at that moment then keep both sockets open and
// silently drop every byte in both directions, as a peer that died without closing would look.
// Connections made after freeze() forward normally. It can also hold: stop reading what clients
// send until released, so that their sockets fill as behind a store that stops reading for a
// while. Stopped when the object goes away.
#include <atomic>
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
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  void command(char c);  // sends a command and waits for the proxy to have carried it out

  uint16_t target_port_;
  int listen_fd_ = -1;
  int control_pipe_[2] = {-1, -1};  // 's' stops, 'f' freezes, 'h' holds, 'r' releases
  int done_pipe_[2] = {-1, -1};     // the proxy's answer to 'f'
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace veldra::test_support
