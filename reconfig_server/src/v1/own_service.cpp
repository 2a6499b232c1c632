#include "v1/own_service.h"

#include <event2/event.h>

#include <coroutine>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "event_loop/loop_thread.h"
#include "runtime/task.h"
#include "v1/call_record.h"
#include "v1/noop.h"
#include "v1/reconfigure_device.h"
#include "v1/request_codec.h"

namespace veldra::v1 {
namespace {

namespace rv1 = grpc::reflection::v1;

constexpr std::string_view NOOP = "/veldra.reconfig.v1.Reconfig/Noop";
constexpr std::string_view RECONFIGURE_DEVICE = "/veldra.reconfig.v1.Reconfig/ReconfigureDevice";
constexpr std::string_view REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

grpc::Status timeout_expired() { return {grpc::StatusCode::CANCELLED, "Timeout expired"}; }

// The caller's trace context, passed on unchanged to every store call.
store::Metadata trace_context_of(const h2_server::Metadata& metadata) {
  store::Metadata found;
  for (const char* key : {"traceparent", "tracestate", "grpc-trace-bin"}) {
    for (const auto& [name, value] : metadata) {
      if (name == key) found.emplace_back(name, value);
    }
  }
  return found;
}

// Resumes the awaiting coroutine on `loop` when it runs on another thread: a turn let in by a
// call of another loop, a notice answered on the one Redis loop (beside the reference store
// client; on the own link the notice runs on the call's loop), an answer of the reference store
// client. Nothing when it is on its loop already.
struct BackHome {
  event_loop::LoopThread& loop;
  bool await_ready() const noexcept { return event_loop::LoopThread::current() == &loop; }
  void await_suspend(std::coroutine_handle<> h) const {
    loop.post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

// One ReconfigureDevice call: whichever of the caller's reset, its deadline or the drain's cut
// comes first ends the wait for a turn at once and reaches the store call in progress.
class OwnCall {
 public:
  enum class Cancel { none, by_caller, by_deadline, by_cut };

  OwnCall(LoopRouter& router, h2_server::ServerCallPtr server_call);
  ~OwnCall();
  OwnCall(const OwnCall&) = delete;
  OwnCall& operator=(const OwnCall&) = delete;

  void cancel(Cancel why);

  LoopRouter& router;
  h2_server::ServerCallPtr call;
  FifoLimit::Waiter turn;
  store::CancelSlot store_calls;
  Cancel cancelled = Cancel::none;

 private:
  static void on_deadline(evutil_socket_t, short, void* arg) {
    static_cast<OwnCall*>(arg)->cancel(Cancel::by_deadline);
  }
  event* deadline_ = nullptr;
};

class LoopRouter final : public h2_server::CallRouter {
 public:
  LoopRouter(OwnReconfigService& service, event_loop::LoopThread& loop) : service(service), loop(loop) {}

  h2_server::Route route(std::string_view path) override {
    if (path == NOOP || path == RECONFIGURE_DEVICE) return h2_server::Route::unary;
    if (path == REFLECTION) return h2_server::Route::stream;
    return h2_server::Route::unimplemented;
  }

  void unary(h2_server::ServerCallPtr call) override {
    if (call->path() == NOOP) return noop(*call);
    auto* own = new OwnCall(*this, std::move(call));
    calls.insert(own);
    service.live_calls_.started();
    spawn(run(*own));
  }

  void stream_opened(const h2_server::ServerCallPtr&) override {}

  void stream_message(h2_server::ServerCall& call, std::string message) override {
    rv1::ServerReflectionRequest request;
    if (const grpc::Status decoded = decode_message(message, request); !decoded.ok()) return call.fail(decoded);
    call.send(service.reflection_->answer(request).SerializeAsString());
  }

  void stream_half_closed(h2_server::ServerCall& call) override { call.fail(grpc::Status::OK); }

  void cut_all() {
    // Copied first: a cut may end a call, which leaves the set.
    const std::vector<OwnCall*> open(calls.begin(), calls.end());
    for (OwnCall* call : open) {
      if (calls.contains(call)) call->cancel(OwnCall::Cancel::by_cut);
    }
  }

  OwnReconfigService& service;
  event_loop::LoopThread& loop;
  std::unordered_set<OwnCall*> calls;  // ReconfigureDevice calls whose coroutine runs

 private:
  void noop(h2_server::ServerCall& call) {
    const DeviceReconfigGrpcServerV1& server = *service.server_;
    if (server.observers.calls != nullptr) server.observers.calls->noop_called();
    reconfig::v1::NoopRequest request;
    if (const grpc::Status decoded = decode_message(call.message(), request); !decoded.ok()) return call.fail(decoded);
    call.finish(noop::handle(request).SerializeAsString());
  }

  // Decodes, waits for a turn, runs the handler and answers, on this loop throughout.
  Task<void> serve(OwnCall& own) {
    const DeviceReconfigGrpcServerV1& server = *service.server_;
    const CallRecord record(server.observers.calls);
    h2_server::ServerCall& call = *own.call;
    reconfig::v1::ReconfigureDeviceRequest request;
    if (const grpc::Status decoded = decode_message(call.message(), request); !decoded.ok()) {
      record.failed(decoded);
      call.fail(decoded);
      co_return;
    }
    call.message() = std::string();
    const FifoLimit::Turn turn = co_await service.calls_in_progress_.enter(own.turn);
    co_await BackHome{loop};
    if (turn != FifoLimit::Turn::admitted) {
      const grpc::Status refused = turn == FifoLimit::Turn::refused                ? too_many_waiting()
                                   : own.cancelled == OwnCall::Cancel::by_cut      ? shutting_down()
                                   : own.cancelled == OwnCall::Cancel::by_deadline ? timeout_expired()
                                                                                   : cancelled_while_waiting();
      record.failed(refused);
      call.fail(refused);
      co_return;
    }
    std::optional<store::h2::Link::Binding> binding;
    if (store::h2::Link* link = server.store_link->own_link()) binding.emplace(link->bind_here());
    Decision decision = Decision::changed;
    const store::Metadata trace_context = trace_context_of(call.metadata());
    auto result =
        co_await reconfigure_device::handle(server, nullptr, request, &decision, &own.store_calls, &trace_context);
    co_await BackHome{loop};
    binding.reset();
    if (own.cancelled == OwnCall::Cancel::by_deadline) {
      result = timeout_expired();
    } else if (!result.ok() && own.cancelled == OwnCall::Cancel::by_cut) {
      result = shutting_down();
    }
    if (result.ok()) {
      record.succeeded(decision);
      call.finish(result->SerializeAsString());
    } else {
      record.failed(result.status());
      call.fail(result.status());
    }
    service.calls_in_progress_.leave();  // after the answer, which need not wait for the next call's first steps
  }

  // The call's coroutine as a whole: what it holds is released before it says it has ended.
  Task<void> run(OwnCall& own) {
    co_await serve(own);
    calls.erase(&own);
    LiveCalls& live = service.live_calls_;
    delete &own;
    live.ended();
  }
};

OwnCall::OwnCall(LoopRouter& r, h2_server::ServerCallPtr server_call) : router(r), call(std::move(server_call)) {
  call->on_gone([this] { cancel(Cancel::by_caller); });
  if (const auto timeout = call->timeout()) {
    deadline_ = evtimer_new(router.loop.base(), &OwnCall::on_deadline, this);
    const auto us = std::chrono::ceil<std::chrono::microseconds>(*timeout).count();
    const timeval after{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    evtimer_add(deadline_, &after);
  }
}

OwnCall::~OwnCall() {
  call->on_gone(nullptr);
  if (deadline_ != nullptr) event_free(deadline_);
}

void OwnCall::cancel(Cancel why) {
  if (cancelled != Cancel::none) return;
  cancelled = why;
  router.service.cancelled_.fetch_add(1, std::memory_order_relaxed);
  // A deadline is answered at once; the work already done (a store write) stays done.
  if (why == Cancel::by_deadline) call->fail(timeout_expired());
  store_calls.cancel();  // reaches the store call by a post: nothing runs here
  // Last: a call waiting for its turn resumes here and may end, freeing this object.
  router.service.calls_in_progress_.cancel(turn);
}

OwnReconfigService::OwnReconfigService(std::shared_ptr<const DeviceReconfigGrpcServerV1> server,
                                       size_t max_calls_in_progress, size_t max_calls_waiting,
                                       std::shared_ptr<const ReflectionService> reflection)
    : server_(std::move(server)),
      reflection_(std::move(reflection)),
      calls_in_progress_(max_calls_in_progress, max_calls_waiting) {}

OwnReconfigService::~OwnReconfigService() = default;

h2_server::CallRouter& OwnReconfigService::router_for(event_loop::LoopThread& loop) {
  routers_.push_back(std::make_unique<LoopRouter>(*this, loop));
  return *routers_.back();
}

void OwnReconfigService::cut_calls() {
  for (auto& router : routers_) {
    LoopRouter* r = router.get();
    r->loop.post([r] { r->cut_all(); });
  }
}

}  // namespace veldra::v1
