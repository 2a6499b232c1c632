#pragma once
// A libevent loop run on the test's own thread, turn by turn, until what the test waits for has
// happened or a bound has passed; and loopback sockets for the client side.
#include <event2/event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veldra::h2_server::testing {

class TestLoop {
 public:
  TestLoop();
  ~TestLoop();
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  event_base* base() const { return base_; }
  // Runs the loop until `done` or `bound`; whether `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Runs the loop for `span`, whatever happens.
  void run_for(std::chrono::milliseconds span);

 private:
  event_base* base_;
  event* tick_;  // wakes the loop so that `done` is asked even when nothing happens
};

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int connect_loopback(uint16_t port);
// Sends all of `bytes` (blocking).
bool send_all(int fd, const std::string& bytes);
// Whether the peer has closed (or reset) the connection within `bound`; what came before the
// end is appended to `received` when given.
bool closed_by_peer(int fd, std::chrono::milliseconds bound, std::string* received = nullptr);

}  // namespace veldra::h2_server::testing
