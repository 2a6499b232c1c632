#pragma once
// What awaiting an outgoing call needs. A completion may run on any thread, sometimes before
// await_suspend has returned; the `completed_` handshake makes both orders correct: whoever
// comes second resumes the coroutine (or lets it continue).
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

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

}  // namespace veldra
