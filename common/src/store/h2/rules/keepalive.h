#pragma once
// When a connection to the store is pinged and when it is taken for dead. No I/O and no clock of
// its own: the connection tells it what happened and when, and asks what to do now.
//
// A connection with calls open that has read nothing for the silence period is pinged; a PING
// whose ACK does not come within the timeout means the peer is dead. However many earlier PINGs
// were answered, a silent connection is pinged again, within what a gRPC server's default policy
// accepts: such a server counts a PING that comes less than five minutes after the previous one,
// unless it sent HEADERS or DATA in between, and answers the third one it counts with GOAWAY
// "too_many_pings". So, since the store last sent HEADERS or DATA, two PINGs go out at the
// silence period, a third only once a new call has gone out (as gRPC's own client does), and any
// further one no sooner than five minutes after the one before.
#include <chrono>
#include <cstddef>
#include <optional>

namespace veldra::store::h2 {

class Keepalive {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  struct Limits {
    Duration silence = std::chrono::seconds(10);
    Duration timeout = std::chrono::seconds(10);
    // What a gRPC server accepts by default: PINGs without its data in between, and the interval
    // after which a PING is not counted against the client.
    int pings_without_data = 3;
    Duration uncounted_interval = std::chrono::minutes(5) + std::chrono::seconds(1);
  };

  enum class Action { none, ping, dead };
  struct Decision {
    Action action = Action::none;
    std::optional<Clock::time_point> ask_again_at;  // nullopt: only after the next event
  };

  Keepalive(Limits limits, Clock::time_point now) : limits_(limits), last_read_(now) {}

  // Any frame read from the peer, a PING ACK included; `headers_or_data` for HEADERS and DATA,
  // which tell that the peer has stopped counting our PINGs.
  void frame_read(Clock::time_point now, bool headers_or_data);
  // A new call went out on the connection.
  void call_sent();
  // The silence period in force (longer while the store says we ping too often).
  void set_silence(Duration silence) { limits_.silence = silence; }

  // What to do at `now` with `open_calls` calls on the connection. A `ping` decision counts as
  // sent: the caller sends it.
  Decision decide(Clock::time_point now, size_t open_calls);

  bool ping_outstanding() const { return ping_outstanding_; }

 private:
  std::optional<Clock::time_point> next_ping_allowed() const;

  Limits limits_;
  Clock::time_point last_read_;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_{};
  int pings_since_data_ = 0;
  bool call_since_ping_ = true;
};

}  // namespace veldra::store::h2
