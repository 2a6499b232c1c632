#pragma once
// How a store call travels: the request as bytes, the answer as bytes and a status. Two
// transports implement it: the service's own HTTP/2 link (store/h2/) and gRPC C++'s generic stub
// (store/grpc_transport.h), kept as the reference. StoreClient serialises and parses around it,
// so both see exactly the same bytes.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpc {
class CallbackServerContext;
}

namespace veldra::store {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Answers above this many bytes end the call with RESOURCE_EXHAUSTED, as gRPC's default says.
inline constexpr size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
// What one answer may take once parsed (store/decoded_size.h), by default: twice the estimate
// for a large honest answer (50,000 lambdas in 3.86 MiB: 30.5 MiB estimated, 21.4 MiB held), far
// below 4 MiB of empty records (2,000,000 lambdas: 442 MiB estimated, 398 MiB held).
inline constexpr size_t DEFAULT_MAX_DECODED_ANSWER_MIB = 64;

class CancelSlot;

// One outgoing call. Owned by the awaiting coroutine's frame; a transport keeps a pointer to it
// from start() until it calls complete(), and never touches it after.
struct OutgoingCall {
  // What to send.
  std::string_view path;               // "/veldra.store.v1.Store/FindDevice"; static storage
  std::string request;                 // the serialised request message (no gRPC length prefix)
  bool client_stream = false;          // StreamUploadedFile: a client stream carrying this one message
  const Metadata* metadata = nullptr;  // extra headers (the caller's trace context), in order
  std::optional<std::chrono::system_clock::time_point> deadline;
  // The incoming call this store call serves, if any: the gRPC transport inherits its
  // cancellation from it; the HTTP/2 link learns of it through `cancel_slot`.
  const grpc::CallbackServerContext* incoming = nullptr;
  CancelSlot* cancel_slot = nullptr;

  // The outcome, set by the transport before complete().
  grpc::Status status;
  std::optional<std::string> answer;  // the answer message's bytes; nullopt when none came

  // Runs once when the call has ended, on whichever thread ended it, possibly before start()
  // returns. Set by the awaiting side.
  std::function<void()> on_complete;
  void complete() { on_complete(); }
};

class StoreTransport {
 public:
  virtual ~StoreTransport() = default;
  // Starts `call`; it ends with call.complete() exactly once.
  virtual void start(OutgoingCall& call) = 0;

  // What one answer may take once parsed, in MiB: StoreClient refuses a larger answer before
  // parsing it. Set before the first call, as the settings say.
  size_t max_decoded_answer_mib() const { return max_decoded_answer_mib_; }
  void set_max_decoded_answer_mib(size_t mib) { max_decoded_answer_mib_ = mib; }

 private:
  size_t max_decoded_answer_mib_ = DEFAULT_MAX_DECODED_ANSWER_MIB;
};

// Where a caller's cancellation reaches the store call in progress on a transport that does not
// learn of it from gRPC. The incoming call's reactor calls cancel() from any thread; a transport
// arms the slot with how to cancel the call it is running, and disarms it when the call ends.
class CancelSlot {
 public:
  void cancel() {
    std::function<void()> canceller;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      canceller = std::move(canceller_);
    }
    if (canceller) canceller();
  }
  // False when the caller has cancelled already: the call must not start.
  bool arm(std::function<void()> canceller) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    canceller_ = std::move(canceller);
    return true;
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    canceller_ = nullptr;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> canceller_;
};

}  // namespace veldra::store
