#pragma once
// The store service's client, made per use on a transport (store/transport.h): the service's own
// HTTP/2 link, or gRPC C++ as the reference. Every method is one row of a table and goes through
// one generic awaitable that serialises the request, hands the bytes to the transport and parses
// the answer. When the client is bound to an incoming call, each store call inherits that call's
// cancellation (a caller that gives up cancels the store call in progress), and a call already
// cancelled makes no further store call.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/grpc_await.h"
#include "runtime/status_or.h"
#include "store/decoded_size.h"
#include "store/store_call_observer.h"
#include "store/transport.h"
#include "veldra/store/v1/store_service.pb.h"

namespace veldra {

namespace storepb = ::veldra::store::v1;

// INTERNAL for a store answer that succeeded without the record a step needs, naming the method,
// the missing field and what was asked for (an id, a device id or a file name).
inline grpc::Status missing_record(std::string_view method, std::string_view field, std::string_view asked_for) {
  return {grpc::StatusCode::INTERNAL, "store answered " + std::string(method) + " without " + std::string(field) +
                                          " for \"" + std::string(asked_for) + "\""};
}

// What a ReconfigureDevice uses of an answer that holds a configuration record
// (FindDeviceConfig, CreateOrFindDeviceConfig): whether it holds one, its id and the store's
// digest of it.
struct ConfigDigest {
  bool has_config = false;
  std::string id;
  std::string hash_md5;

  template <class Resp>
  static ConfigDigest of(const Resp& answer) {
    return {answer.has_device_config(), answer.device_config().id(), answer.hash_md5()};
  }
};

// A StoreCall that gives its caller the whole answer.
struct KeepWhole {};

// One store call, awaited: the answer, or the status that ended the call. With a `Keep` other
// than KeepWhole, the caller gets only `keep(the parsed answer)`: the answer is parsed, and so
// checked, whole, into a message the thread keeps for its next such answer, which then reuses
// the strings and records already allocated instead of allocating and freeing them anew.
// `keep` runs on the thread that ended the call, before the caller resumes.
template <class Resp, class Keep = KeepWhole>
class StoreCall {
  static constexpr bool KEEPS_WHOLE = std::is_same_v<Keep, KeepWhole>;

 public:
  using Answer =
      typename std::conditional_t<KEEPS_WHOLE, std::type_identity<Resp>, std::invoke_result<Keep&, const Resp&>>::type;

  StoreCall(store::StoreTransport* transport, store::OutgoingCall call, grpc::Status precheck, StoreCallTiming timing,
            Keep keep)
      : transport_(transport),
        call_(std::move(call)),
        precheck_(std::move(precheck)),
        timing_(timing),
        keep_(std::move(keep)) {}
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  bool await_ready() const noexcept { return !precheck_.ok(); }
  bool await_suspend(std::coroutine_handle<> h) {
    timing_.start();
    call_.on_complete = [this] {
      settle();
      timing_.finish(call_.status);  // before the rendezvous: the coroutine may end this object after it
      rendezvous_.complete();
    };
    transport_->start(call_);
    return rendezvous_.suspend(h);
  }
  StatusOr<Answer> await_resume() {
    if (!precheck_.ok()) return precheck_;
    if (!call_.status.ok()) return std::move(call_.status);
    return std::move(response_);
  }

 private:
  // The answer's bytes become the answer, or the status says why they could not. An answer that
  // would take more than the transport's budget once parsed is refused before it is parsed.
  void settle() {
    if (!call_.status.ok()) return;
    if (!call_.answer) {
      call_.status = grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
      return;
    }
    static const store::AnswerShape SHAPE(*Resp::descriptor());
    const size_t budget_mib = transport_->max_decoded_answer_mib();
    const size_t budget = budget_mib * 1024 * 1024;
    // Most answers are far too short to reach the budget, or to be worth freeing after, whatever
    // they hold: no walk for them.
    const size_t most = SHAPE.most_decoded(call_.answer->size());
    store::DecodedSize size;
    if (most > budget || (!KEEPS_WHOLE && most > KEEP_REUSED_BELOW_DECODED_BYTES)) {
      size = store::measure_decoded(SHAPE, *call_.answer, budget);
    }
    if (size.over_budget) {
      call_.status = store::decoded_answer_too_large(call_.path, budget_mib);
    } else if constexpr (KEEPS_WHOLE) {
      if (!response_.ParseFromString(*call_.answer)) fail_to_parse();
    } else {
      thread_local Resp reused;
      if (reused.ParseFromString(*call_.answer)) {
        response_ = keep_(std::as_const(reused));
      } else {
        fail_to_parse();
      }
      // A rare large answer is not held by the thread until the next one: parsing a smaller
      // answer into the message would keep the large one's records and strings allocated.
      if (size.bytes > KEEP_REUSED_BELOW_DECODED_BYTES) reused = Resp();
    }
    call_.answer.reset();
  }

  void fail_to_parse() { call_.status = grpc::Status(grpc::StatusCode::INTERNAL, "Failed to deserialize message."); }

  static constexpr size_t KEEP_REUSED_BELOW_DECODED_BYTES = 1024 * 1024;

  store::StoreTransport* transport_;
  store::OutgoingCall call_;
  Answer response_;
  grpc::Status precheck_;
  StoreCallTiming timing_;
  [[no_unique_address]] Keep keep_;
  Rendezvous rendezvous_;
};

// A store method: its request and answer types, its path and its name for the metrics.
template <class Req, class Resp>
struct StoreMethodInfo {
  StoreMethod which;
  std::string_view path;
  bool client_stream = false;
};

namespace store_methods {
#define VELDRA_STORE_METHOD(NAME, STREAM)                                                 \
  inline constexpr StoreMethodInfo<storepb::NAME##Request, storepb::NAME##Response> NAME{ \
      StoreMethod::NAME, "/veldra.store.v1.Store/" #NAME, STREAM};
VELDRA_STORE_METHODS(VELDRA_STORE_METHOD)
#undef VELDRA_STORE_METHOD
}  // namespace store_methods

class StoreClient {
 public:
  // `transport` must outlive the client, and so must `observer`, which hears of every store call
  // that was started (none when null). `cancel_slot`, when given, is where the incoming call's
  // cancellation reaches a transport that does not learn of it from gRPC.
  explicit StoreClient(store::StoreTransport& transport, const grpc::CallbackServerContext* incoming_call = nullptr,
                       StoreCallObserver* observer = nullptr, store::CancelSlot* cancel_slot = nullptr)
      : transport_(&transport),
        incoming_call_(incoming_call),
        cancel_slot_(cancel_slot),
        observer_(observer),
        trace_context_(trace_context_of(incoming_call)) {}

  // For an incoming call that is not gRPC C++'s: its trace context as it came, its cancellation
  // through `cancel_slot`.
  StoreClient(store::StoreTransport& transport, store::Metadata trace_context, StoreCallObserver* observer,
              store::CancelSlot* cancel_slot)
      : transport_(&transport),
        incoming_call_(nullptr),
        cancel_slot_(cancel_slot),
        observer_(observer),
        trace_context_(std::move(trace_context)) {}

  // A client of its own (not bound to an incoming call) whose every call ends by `deadline`.
  StoreClient(store::StoreTransport& transport, std::chrono::system_clock::time_point deadline)
      : transport_(&transport), incoming_call_(nullptr), deadline_(deadline) {}

  template <class Req, class Resp>
  StoreCall<Resp> call(const StoreMethodInfo<Req, Resp>& method, const Req& request) {
    return call_keeping(method, request, KeepWhole{});
  }

  // A call whose caller gets only `keep(answer)` (see StoreCall).
  template <class Req, class Resp, class Keep>
  StoreCall<Resp, Keep> call_keeping(const StoreMethodInfo<Req, Resp>& method, const Req& request, Keep keep) {
    store::OutgoingCall outgoing;
    outgoing.path = method.path;
    outgoing.client_stream = method.client_stream;
    outgoing.metadata = &trace_context_;
    outgoing.deadline = deadline_;
    outgoing.incoming = incoming_call_;
    outgoing.cancel_slot = cancel_slot_;
    grpc::Status checked = precheck();
    if (checked.ok()) request.SerializeToString(&outgoing.request);
    return StoreCall<Resp, Keep>(transport_, std::move(outgoing), std::move(checked),
                                 StoreCallTiming(observer_, method.which), std::move(keep));
  }

  auto find_device(const storepb::FindDeviceRequest& r) { return call(store_methods::FindDevice, r); }
  auto find_device_config(const storepb::FindDeviceConfigRequest& r) {
    return call(store_methods::FindDeviceConfig, r);
  }
  auto create_or_find_device_config(const storepb::CreateOrFindDeviceConfigRequest& r) {
    return call(store_methods::CreateOrFindDeviceConfig, r);
  }
  // The same calls when only the record's presence, id and digest are used.
  auto find_device_config_digest(const storepb::FindDeviceConfigRequest& r) {
    return call_keeping(store_methods::FindDeviceConfig, r, &ConfigDigest::of<storepb::FindDeviceConfigResponse>);
  }
  auto create_or_find_device_config_digest(const storepb::CreateOrFindDeviceConfigRequest& r) {
    return call_keeping(store_methods::CreateOrFindDeviceConfig, r,
                        &ConfigDigest::of<storepb::CreateOrFindDeviceConfigResponse>);
  }
  auto find_chassis(const storepb::FindChassisRequest& r) { return call(store_methods::FindChassis, r); }
  auto find_hat(const storepb::FindHatRequest& r) { return call(store_methods::FindHat, r); }
  auto find_fan_profile(const storepb::FindFanProfileRequest& r) { return call(store_methods::FindFanProfile, r); }
  auto find_subscription(const storepb::FindSubscriptionRequest& r) { return call(store_methods::FindSubscription, r); }
  auto find_service_instances(const storepb::FindServiceInstancesRequest& r) {
    return call(store_methods::FindServiceInstances, r);
  }
  auto find_file_infos(const storepb::FindFileInfosRequest& r) { return call(store_methods::FindFileInfos, r); }
  // FindLambdas keeps only `keep(answer)`: a ReconfigureDevice uses just the lambdas placed on its
  // device.
  template <class Keep>
  auto find_lambdas_keeping(const storepb::FindLambdasRequest& r, Keep keep) {
    return call_keeping(store_methods::FindLambdas, r, std::move(keep));
  }
  auto find_lambda_trigger_type(const storepb::FindLambdaTriggerTypeRequest& r) {
    return call(store_methods::FindLambdaTriggerType, r);
  }
  // Sends the one request message and half-closes; answered once.
  auto stream_uploaded_file(const storepb::StreamUploadedFileRequest& r) {
    return call(store_methods::StreamUploadedFile, r);
  }

 private:
  // The caller's trace context, passed through unchanged to every store call, so that a tracing
  // system can join the caller's span with the store's. No span of this service is made, so it
  // does not appear in the trace itself.
  static store::Metadata trace_context_of(const grpc::CallbackServerContext* call) {
    store::Metadata found;
    if (call == nullptr) return found;
    for (const char* key : {"traceparent", "tracestate", "grpc-trace-bin"}) {
      const auto [first, last] = call->client_metadata().equal_range(key);
      for (auto it = first; it != last; ++it) {
        found.emplace_back(key, std::string(it->second.data(), it->second.size()));
      }
    }
    return found;
  }

  grpc::Status precheck() const {
    if ((incoming_call_ != nullptr && incoming_call_->IsCancelled()) ||
        (cancel_slot_ != nullptr && cancel_slot_->cancelled())) {
      return {grpc::StatusCode::CANCELLED, "Call cancelled before the next store call"};
    }
    return grpc::Status::OK;
  }

  store::StoreTransport* transport_;
  const grpc::CallbackServerContext* incoming_call_;
  store::CancelSlot* cancel_slot_ = nullptr;
  StoreCallObserver* observer_ = nullptr;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  store::Metadata trace_context_;
};

}  // namespace veldra
