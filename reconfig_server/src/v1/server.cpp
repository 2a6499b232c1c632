#include "server.h"

#include <chrono>
#include <optional>

#include "noop.h"
#include "reconfigure_device.h"
#include "request_codec.h"
#include "runtime/task.h"

namespace veldra::v1 {
namespace {

// A ReconfigureDevice call's reactor: a cancellation by the caller (or its deadline) ends the
// wait for a turn at once, and reaches the store call in progress on the service's own link.
class ReconfigureReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ReconfigureReactor(FifoLimit& limit) : limit_(limit) {}
  void OnCancel() override {
    limit_.cancel(turn);
    store_calls.cancel();
  }
  void OnDone() override { delete this; }

  FifoLimit::Waiter turn;
  store::CancelSlot store_calls;

 private:
  FifoLimit& limit_;
};

// One ReconfigureDevice call as the metrics see it: in flight from its arrival to its answer.
// Without metrics nothing is done, not even reading the clock.
class CallRecord {
 public:
  explicit CallRecord(metrics::ServiceMetrics* metrics) : metrics_(metrics) {
    if (metrics_ == nullptr) return;
    started_ = std::chrono::steady_clock::now();
    metrics_->reconfigure_started();
  }
  void succeeded(Decision decision) const {
    if (metrics_ != nullptr) metrics_->reconfigure_succeeded(decision, std::chrono::steady_clock::now() - started_);
  }
  void failed(const grpc::Status& status) const {
    if (metrics_ != nullptr) metrics_->reconfigure_failed(status.error_code(), std::chrono::steady_clock::now() - started_);
  }

 private:
  metrics::ServiceMetrics* metrics_;
  std::chrono::steady_clock::time_point started_;
};

// Decodes, waits for a turn, runs the handler and finishes the call with its answer or status as
// the last act; the request, response and context stay alive until then because the reactor is
// not finished before.
Task<void> run_reconfigure(std::shared_ptr<const DeviceReconfigGrpcServerV1> server, FifoLimit& limit,
                           grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_body,
                           grpc::ByteBuffer* response_body, ReconfigureReactor* reactor) {
  const CallRecord record(server->metrics.get());
  reconfig::v1::ReconfigureDeviceRequest request;
  if (grpc::Status decoded = decode_request(request_body, request); !decoded.ok()) {
    record.failed(decoded);
    reactor->Finish(decoded);
    co_return;
  }
  // (Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition.)
  const bool admitted = co_await limit.enter(reactor->turn);
  if (!admitted) {
    const grpc::Status cancelled(grpc::StatusCode::CANCELLED, "Call cancelled while waiting for its turn");
    record.failed(cancelled);
    reactor->Finish(cancelled);
    co_return;
  }
  // On the service's own link the whole store sequence runs on one of its loops, where each store
  // answer resumes the call without a hand-off between threads.
  std::optional<store::h2::Link::Binding> loop;
  if (store::h2::Link* link = server->store_link->own_link()) loop.emplace(co_await link->enter_loop());
  Decision decision = Decision::changed;
  auto result = co_await reconfigure_device::handle(*server, context, request, &decision, &reactor->store_calls);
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

}  // namespace

grpc::ServerUnaryReactor* ReconfigService::Noop(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* response) {
  if (server_->metrics != nullptr) server_->metrics->noop_called();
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
  auto* reactor = new ReconfigureReactor(calls_in_progress_);
  spawn(run_reconfigure(server_, calls_in_progress_, context, request, response, reactor));
  return reactor;
}

}  // namespace veldra::v1
