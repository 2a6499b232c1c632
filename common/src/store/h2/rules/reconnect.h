#pragma once
// How a loop's connection to the store comes and goes: when the next attempt starts, and whether
// a call that finds no connection waits for the attempt in progress or ends at once. No I/O and
// no clock: delays come out as durations, and the jitter from an injected source.
//
// Attempts back off (growing, capped, with jitter), and only a connection that carried a call to
// its end resets the backoff: a peer that answers SETTINGS and then GOAWAY or closes at once is a
// failed attempt like a refused connect. After a failed attempt, calls end at once ("Service was
// not ready") until a connection is established again, as gRPC's client does for calls that do
// not wait for readiness; while the first attempt after a working connection runs, they wait for
// it.
#include <chrono>
#include <functional>

namespace veldra::store::h2 {

class Reconnect {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Limits {
    Duration initial = std::chrono::milliseconds(100);
    Duration max = std::chrono::seconds(1);
    double jitter = 0.2;  // each delay is shortened by up to this fraction, at random
  };

  // `random` gives numbers in [0, 1).
  Reconnect(Limits limits, std::function<double()> random);

  enum class State {
    connecting,  // an attempt runs and none has failed since the last working connection
    ready,       // a connection takes calls
    failing,     // the last attempt failed; no connection takes calls until one is established
  };
  State state() const { return state_; }

  void attempt_started();
  void established();
  // A call ended with the store's own answer: the store is healthy.
  void call_carried();
  // The current connection or attempt ended, or takes no new calls. The delay before the next
  // attempt: zero after a connection that `carried` a call to its end, the backoff otherwise.
  Duration ended(bool carried);

 private:
  Limits limits_;
  std::function<double()> random_;
  State state_ = State::connecting;
  Duration backoff_;
};

// A call the store did not process (REFUSED_STREAM, or above a GOAWAY's last stream id) is tried
// once more on another connection, then ends UNAVAILABLE; never a loop.
constexpr int MAX_TRIES_OF_AN_UNPROCESSED_CALL = 2;

}  // namespace veldra::store::h2
