#pragma once
// A store on 127.0.0.1 (system-chosen port) that misbehaves the way real peers do, speaking just
// enough HTTP/2 by hand:
// - GoawayAtOnce: every connection, once the client's preface has come, is answered with SETTINGS
//   and GOAWAY (NO_ERROR, last stream id 0) in one write and closed, as a server that is shutting
//   down or refuses this client does.
// - RefuseEveryStream: connections stay up; SETTINGS are sent and acknowledged, PINGs answered,
//   every stream the client opens is reset with REFUSED_STREAM, as an overloaded server does.
// At most 256 connections are open at once (more are closed at once, and still counted).
// Stopped when the object goes away.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace veldra::test_support {

class MisbehavingStore {
 public:
  enum class Behaviour { GoawayAtOnce, RefuseEveryStream };
  using Clock = std::chrono::steady_clock;

  explicit MisbehavingStore(Behaviour behaviour);
  ~MisbehavingStore();
  MisbehavingStore(const MisbehavingStore&) = delete;
  MisbehavingStore& operator=(const MisbehavingStore&) = delete;

  uint16_t port() const { return port_; }
  // When each connection was accepted, in order.
  std::vector<Clock::time_point> connections() const;
  // HEADERS frames received: the streams clients opened.
  int streams_opened() const { return streams_opened_.load(); }

 private:
  void run();

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> connections_;
  std::atomic<int> streams_opened_{0};
  std::thread thread_;
};

}  // namespace veldra::test_support
