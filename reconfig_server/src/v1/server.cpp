#include "v1/server.h"

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/task.h"
#include "v1/call_record.h"
#include "v1/noop.h"
#include "v1/reconfigure_device.h"
#include "v1/request_codec.h"

namespace veldra::v1 {

// A ReconfigureDevice call's reactor: a cancellation by the caller (or its deadline), or a cut by
// the service as it stops, ends the wait for a turn at once and reaches the store call in
// progress. Counted: freed when gRPC is done with it and no cut holds it.
class ReconfigureReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ReconfigureReactor(ReconfigService& service) : service_(service) {}
  void OnCancel() override { cancel(); }
  void OnDone() override {
    service_.forget(this);
    release();
  }

  // The service stops: the call ends as cancelled, whatever its caller does.
  void cut() {
    cut_.store(true, std::memory_order_release);
    cancel();
  }
  bool was_cut() const { return cut_.load(std::memory_order_acquire); }

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  FifoLimit::Waiter turn;
  store::CancelSlot store_calls;

 private:
  void cancel() {
    if (cancelled_.exchange(true)) return;
    service_.cancelled_.fetch_add(1, std::memory_order_relaxed);
    service_.calls_in_progress_.cancel(turn);
    store_calls.cancel();
  }

  ReconfigService& service_;
  std::atomic<int> refs_{1};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> cut_{false};
};

namespace {

// Decodes, waits for a turn, runs the handler and finishes the call with its answer or status as
// the last act; the request, response and context stay alive until then because the reactor is
// not finished before.
Task<void> serve_reconfigure(const DeviceReconfigGrpcServerV1& server, FifoLimit& limit,
                             grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_body,
                             grpc::ByteBuffer* response_body, ReconfigureReactor* reactor) {
  const CallRecord record(server.observers.calls);
  reconfig::v1::ReconfigureDeviceRequest request;
  if (grpc::Status decoded = decode_request(request_body, request); !decoded.ok()) {
    record.failed(decoded);
    reactor->Finish(decoded);
    co_return;
  }
  // (Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition.)
  const FifoLimit::Turn turn = co_await limit.enter(reactor->turn);
  if (turn != FifoLimit::Turn::admitted) {
    const grpc::Status refused =
        turn == FifoLimit::Turn::refused ? grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls waiting")
        : reactor->was_cut()             ? shutting_down()
                             : grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled while waiting for its turn");
    record.failed(refused);
    reactor->Finish(refused);
    co_return;
  }
  // On the service's own link the whole store sequence runs on one of its loops, where each store
  // answer resumes the call without a hand-off between threads.
  std::optional<store::h2::Link::Binding> loop;
  if (store::h2::Link* link = server.store_link->own_link()) loop.emplace(co_await link->enter_loop());
  Decision decision = Decision::changed;
  auto result = co_await reconfigure_device::handle(server, context, request, &decision, &reactor->store_calls);
  loop.reset();
  if (!result.ok() && reactor->was_cut()) {
    result = shutting_down();
  }
  if (result.ok()) {
    encode_response(*result, response_body);
    record.succeeded(decision);
    reactor->Finish(grpc::Status::OK);
  } else {
    record.failed(result.status());
    reactor->Finish(result.status());
  }
  limit.leave();  // after Finish, so the answer does not wait for the next call's first steps
}

// The call's coroutine as a whole: everything it holds is released when serve_reconfigure's frame
// ends, before it says so.
Task<void> run_reconfigure(const DeviceReconfigGrpcServerV1& server, FifoLimit& limit, LiveCalls& live_calls,
                           grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_body,
                           grpc::ByteBuffer* response_body, ReconfigureReactor* reactor) {
  co_await serve_reconfigure(server, limit, context, request_body, response_body, reactor);
  live_calls.ended();
}

}  // namespace

void LiveCalls::started() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void LiveCalls::ended() {
  std::lock_guard lock(mutex_);
  --live_;
  ++ended_;
  // Under the lock, so that a waiter that sees none left cannot destroy this before it returns.
  if (live_ == 0) none_left_.notify_all();
}

bool LiveCalls::wait_until_none(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return none_left_.wait_until(lock, deadline, [this] { return live_ == 0; });
}

size_t LiveCalls::ended_so_far() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

grpc::ServerUnaryReactor* ReconfigService::Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* response) {
  if (server_->observers.calls != nullptr) server_->observers.calls->noop_called();
  auto* reactor = context->DefaultReactor();
  reconfig::v1::NoopRequest decoded;
  grpc::Status status = decode_request(request, decoded);
  if (status.ok()) encode_response(noop::handle(decoded), response);
  reactor->Finish(status);
  return reactor;
}

grpc::ServerUnaryReactor* ReconfigService::ReconfigureDevice(grpc::CallbackServerContext* context,
                                                             const grpc::ByteBuffer* request,
                                                             grpc::ByteBuffer* response) {
  auto* reactor = new ReconfigureReactor(*this);
  {
    std::lock_guard lock(reactors_mutex_);
    reactors_.insert(reactor);
  }
  live_calls_.started();
  spawn(run_reconfigure(*server_, calls_in_progress_, live_calls_, context, request, response, reactor));
  return reactor;
}

void ReconfigService::forget(ReconfigureReactor* reactor) {
  std::lock_guard lock(reactors_mutex_);
  reactors_.erase(reactor);
}

void ReconfigService::cut_calls() {
  // Held past the lock, so that each can be cut without the lock (a cut may resume the call's
  // coroutine, which may finish the call) and without being freed meanwhile.
  std::vector<ReconfigureReactor*> held;
  {
    std::lock_guard lock(reactors_mutex_);
    held.assign(reactors_.begin(), reactors_.end());
    for (ReconfigureReactor* reactor : held) reactor->retain();
  }
  for (ReconfigureReactor* reactor : held) {
    reactor->cut();
    reactor->release();
  }
}

}  // namespace veldra::v1
