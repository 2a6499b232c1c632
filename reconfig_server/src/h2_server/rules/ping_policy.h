#pragma once
// Which client PINGs a server puts up with, as gRPC servers do by default: a PING that comes
// less than `min_interval` after the previous one, with nothing sent to the client in between,
// is a strike; the strike after `max_strikes` ends the connection with GOAWAY
// ENHANCE_YOUR_CALM "too_many_pings". Sending headers or data clears the count.
#include <chrono>
#include <optional>

namespace veldra::h2_server {

class PingPolicy {
 public:
  struct Options {
    std::chrono::microseconds min_interval = std::chrono::minutes(5);
    int max_strikes = 2;
  };
  using Clock = std::chrono::steady_clock;

  explicit PingPolicy(Options options) : options_(options) {}

  // A PING came at `now`: false when it is one too many.
  bool allow(Clock::time_point now) {
    if (last_ping_ && now - *last_ping_ < options_.min_interval) ++strikes_;
    last_ping_ = now;
    return strikes_ <= options_.max_strikes;
  }
  // The server sent headers or data.
  void sent_data() {
    strikes_ = 0;
    last_ping_.reset();
  }

 private:
  Options options_;
  std::optional<Clock::time_point> last_ping_;
  int strikes_ = 0;
};

}  // namespace veldra::h2_server
