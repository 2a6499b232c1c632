#pragma once
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "redis/notice_outcome.h"
#include "redis/redis_client.h"
#include "store/store_call_observer.h"
#include "store_link/store_link.h"
#include "v1/call_observer.h"
#include "v1/fifo_limit.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"

namespace veldra::v1 {

// The one service object, shared read-only by every call for the life of the process.
struct DeviceReconfigGrpcServerV1 {
  // The link to the store that every call's store clients share.
  std::shared_ptr<StoreLink> store_link;
  RedisClient redis_client;
  // Who hears of the calls, their store calls and their notices (the metrics, which outlive the
  // calls). All null when METRICS_ADDR is unset; then no clock is read for them.
  struct Observers {
    CallObserver* calls = nullptr;
    StoreCallObserver* store_calls = nullptr;
    NoticeObserver* notices = nullptr;
  } observers;
};

// Calls whose coroutine has not ended yet. A call's coroutine may still be running (letting the
// next waiter in) after gRPC considers the call done, so what it touches is kept until none is left.
class LiveCalls {
 public:
  void started();
  // The coroutine's last act: after it, the coroutine touches nothing of the service.
  void ended();
  // True once no call is left; false if some are still running at `deadline`.
  bool wait_until_none(std::chrono::steady_clock::time_point deadline);
  size_t ended_so_far() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable none_left_;
  size_t live_ = 0;
  size_t ended_ = 0;
};

class ReconfigureReactor;

// How many ReconfigureDevice calls have ended in all, and how many of them were cancelled
// (by their caller, or by the server when it stopped).
struct CallTally {
  size_t ended = 0;
  size_t cancelled = 0;
};

// The `Reconfig` service on gRPC's callback API. Both methods take their request bytes raw and
// decode them here; each `ReconfigureDevice` call runs as its own coroutine, at most
// `max_calls_in_progress` at once, the others waiting in arrival order, at most
// `max_calls_waiting` of them: a call beyond that is refused at once.
//
// The object must outlive every call's coroutine: after the gRPC server has shut down, call
// `wait_for_calls` before destroying it.
class ReconfigService final
    : public reconfig::v1::Reconfig::WithRawCallbackMethod_Noop<
          reconfig::v1::Reconfig::WithRawCallbackMethod_ReconfigureDevice<reconfig::v1::Reconfig::Service>> {
 public:
  ReconfigService(std::shared_ptr<const DeviceReconfigGrpcServerV1> server, size_t max_calls_in_progress,
                  size_t max_calls_waiting)
      : server_(std::move(server)), calls_in_progress_(max_calls_in_progress, max_calls_waiting) {}

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* ReconfigureDevice(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                              grpc::ByteBuffer* response) override;

  size_t calls_holding_a_turn() const { return calls_in_progress_.holders(); }
  size_t calls_waiting() const { return calls_in_progress_.waiting(); }
  CallTally tally() const { return {live_calls_.ended_so_far(), cancelled_.load(std::memory_order_relaxed)}; }
  // True once every call's coroutine has ended; false if some still run at `deadline`.
  bool wait_for_calls(std::chrono::steady_clock::time_point deadline) { return live_calls_.wait_until_none(deadline); }
  // Cancels every call not answered yet, waiting or in progress (its store call is cancelled),
  // which then answers CANCELLED. For stopping: calls that arrive later are not affected.
  void cut_calls();

 private:
  friend class ReconfigureReactor;
  void forget(ReconfigureReactor* reactor);

  std::shared_ptr<const DeviceReconfigGrpcServerV1> server_;
  FifoLimit calls_in_progress_;
  LiveCalls live_calls_;
  std::atomic<size_t> cancelled_{0};
  std::mutex reactors_mutex_;
  std::unordered_set<ReconfigureReactor*> reactors_;  // not yet done
};

}  // namespace veldra::v1
