#pragma once
// Awaitables for outgoing gRPC calls on the callback API. A completion may run on any gRPC
// thread, sometimes before await_suspend has returned; the `completed_` handshake makes
// both orders correct: whoever comes second resumes the coroutine (or lets it continue).
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

#include "status_or.h"
#include "store_call_observer.h"

namespace veldra {

// Shared rendezvous between a call's completion and the suspended coroutine.
class Rendezvous {
 public:
  // Called from await_suspend after the call was started. Returns false when the completion
  // already happened, so the coroutine continues without suspending.
  bool suspend(std::coroutine_handle<> h) {
    handle_ = h;
    return !completed_.exchange(true, std::memory_order_acq_rel);
  }
  // Called once from the completion, after the result has been stored.
  void complete() {
    if (completed_.exchange(true, std::memory_order_acq_rel)) handle_.resume();
  }

 private:
  std::coroutine_handle<> handle_;
  std::atomic<bool> completed_{false};
};

// The context of one outgoing call. Bound to an incoming call, it inherits that call's
// cancellation (not its deadline): when the caller gives up, gRPC cancels the store call at once.
inline std::unique_ptr<grpc::ClientContext> outgoing_context(const grpc::CallbackServerContext* incoming_call) {
  if (incoming_call == nullptr) return std::make_unique<grpc::ClientContext>();
  return grpc::ClientContext::FromCallbackServerContext(*incoming_call,
                                                        grpc::PropagationOptions().disable_deadline_propagation());
}

// One unary call. `Start` begins the call: start(ClientContext*, const Req*, Resp*, done).
template <class Req, class Resp, class Start>
class UnaryCall {
 public:
  UnaryCall(Start start, std::unique_ptr<grpc::ClientContext> context, Req request, grpc::Status precheck,
            StoreCallTiming timing = {})
      : start_(std::move(start)),
        context_(std::move(context)),
        request_(std::move(request)),
        precheck_(std::move(precheck)),
        timing_(timing) {}

  bool await_ready() const noexcept { return !precheck_.ok(); }
  bool await_suspend(std::coroutine_handle<> h) {
    timing_.start();
    start_(context_.get(), &request_, &response_, [this](grpc::Status status) {
      timing_.finish(status);  // before the rendezvous: the coroutine may end this object after it
      status_ = std::move(status);
      rendezvous_.complete();
    });
    return rendezvous_.suspend(h);
  }
  StatusOr<Resp> await_resume() {
    if (!precheck_.ok()) return precheck_;
    if (!status_.ok()) return std::move(status_);
    return std::move(response_);
  }

 private:
  Start start_;
  std::unique_ptr<grpc::ClientContext> context_;
  Req request_;
  Resp response_;
  grpc::Status status_;
  grpc::Status precheck_;
  StoreCallTiming timing_;
  Rendezvous rendezvous_;
};

// A client stream that sends exactly one message and then half-closes, answered once.
template <class Req, class Resp>
class SingleMessageClientStream : public grpc::ClientWriteReactor<Req> {
 public:
  using Start = std::function<void(grpc::ClientContext*, Resp*, grpc::ClientWriteReactor<Req>*)>;

  SingleMessageClientStream(Start start, std::unique_ptr<grpc::ClientContext> context, Req request,
                            grpc::Status precheck, StoreCallTiming timing = {})
      : start_(std::move(start)),
        context_(std::move(context)),
        request_(std::move(request)),
        precheck_(std::move(precheck)),
        timing_(timing) {}

  bool await_ready() const noexcept { return !precheck_.ok(); }
  bool await_suspend(std::coroutine_handle<> h) {
    timing_.start();
    start_(context_.get(), &response_, this);
    this->StartWriteLast(&request_, grpc::WriteOptions());
    this->StartCall();
    return rendezvous_.suspend(h);
  }
  StatusOr<Resp> await_resume() {
    if (!precheck_.ok()) return precheck_;
    if (!status_.ok()) return std::move(status_);
    return std::move(response_);
  }

  void OnDone(const grpc::Status& status) override {
    timing_.finish(status);
    status_ = status;
    rendezvous_.complete();
  }

 private:
  Start start_;
  std::unique_ptr<grpc::ClientContext> context_;
  Req request_;
  Resp response_;
  grpc::Status status_;
  grpc::Status precheck_;
  StoreCallTiming timing_;
  Rendezvous rendezvous_;
};

}  // namespace veldra
