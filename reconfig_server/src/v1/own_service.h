#pragma once
// The `Reconfig` service and reflection on the service's own server (h2_server/): one router per
// event loop, each serving the calls of the connections on its loop, on that loop's thread from
// the request's arrival to the answer. What is shared between the loops is the service object,
// the cap on calls in progress and the counts, all safe from any thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "h2_server/server_call.h"
#include "listener/reflection.h"
#include "v1/fifo_limit.h"
#include "v1/server.h"

namespace veldra::event_loop {
class LoopThread;
}

namespace veldra::v1 {

class LoopRouter;

class OwnReconfigService {
 public:
  OwnReconfigService(std::shared_ptr<const DeviceReconfigGrpcServerV1> server, size_t max_calls_in_progress,
                     size_t max_calls_waiting, std::shared_ptr<const ReflectionService> reflection);
  ~OwnReconfigService();
  OwnReconfigService(const OwnReconfigService&) = delete;
  OwnReconfigService& operator=(const OwnReconfigService&) = delete;

  // The router of the calls on `loop`; lives as long as this object. Before serving starts.
  h2_server::CallRouter& router_for(event_loop::LoopThread& loop);

  size_t calls_holding_a_turn() const { return calls_in_progress_.holders(); }
  size_t calls_waiting() const { return calls_in_progress_.waiting(); }
  CallTally tally() const { return {live_calls_.ended_so_far(), cancelled_.load(std::memory_order_relaxed)}; }
  // True once every call's coroutine has ended; false if some still run at `deadline`.
  bool wait_for_calls(std::chrono::steady_clock::time_point deadline) { return live_calls_.wait_until_none(deadline); }
  // From any thread but a loop's: every call not answered yet, waiting or in progress, ends with
  // CANCELLED (its store call is cancelled). Calls that arrive later are not affected.
  void cut_calls();

 private:
  friend class LoopRouter;
  friend class OwnCall;

  std::shared_ptr<const DeviceReconfigGrpcServerV1> server_;
  std::shared_ptr<const ReflectionService> reflection_;
  FifoLimit calls_in_progress_;
  LiveCalls live_calls_;
  std::atomic<size_t> cancelled_{0};
  std::vector<std::unique_ptr<LoopRouter>> routers_;
};

}  // namespace veldra::v1
