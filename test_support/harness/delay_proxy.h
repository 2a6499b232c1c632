#pragma once
// A TCP proxy on 127.0.0.1 (system-chosen port) that forwards every connection to a local port
// and holds each piece of data, in both directions, for a fixed delay: a slow link for tests.
// A connection whose target refuses is closed at once. Stopped when the object goes away.
#include <chrono>
#include <cstdint>
#include <thread>

namespace veldra::test_support {

class DelayProxy {
 public:
  DelayProxy(uint16_t target_port, std::chrono::milliseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  void run();

  uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace veldra::test_support
