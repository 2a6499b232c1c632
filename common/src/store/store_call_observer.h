#pragma once
// What an outgoing store call reports when it ends: the method, its status code and how long it
// took. The service counts these for its metrics; the tools pass no observer, so they need
// nothing beyond this header.
#include <grpcpp/support/status.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veldra {

// The store methods called through StoreClient, in one list: X(name, whether the client streams).
// Everything per method (this enum, the names, the count, store_client.h's method table) is made
// from it, so they cannot fall out of step. Noop is called at start-up only, outside it.
#define VELDRA_STORE_METHODS(X)      \
  X(FindDevice, false)               \
  X(FindDeviceConfig, false)         \
  X(CreateOrFindDeviceConfig, false) \
  X(FindChassis, false)              \
  X(FindHat, false)                  \
  X(FindFanProfile, false)           \
  X(FindSubscription, false)         \
  X(FindServiceInstances, false)     \
  X(FindFileInfos, false)            \
  X(FindLambdas, false)              \
  X(FindLambdaTriggerType, false)    \
  X(StreamUploadedFile, true)

#define VELDRA_STORE_METHOD_ENUM(NAME, STREAM) NAME,
enum class StoreMethod : uint8_t { VELDRA_STORE_METHODS(VELDRA_STORE_METHOD_ENUM) };
#undef VELDRA_STORE_METHOD_ENUM

#define VELDRA_STORE_METHOD_NAME(NAME, STREAM) std::string_view(#NAME),
// Indexed by StoreMethod.
inline constexpr std::array STORE_METHOD_NAMES = {VELDRA_STORE_METHODS(VELDRA_STORE_METHOD_NAME)};
#undef VELDRA_STORE_METHOD_NAME
inline constexpr size_t STORE_METHOD_COUNT = STORE_METHOD_NAMES.size();

class StoreCallObserver {
 public:
  virtual ~StoreCallObserver() = default;
  // Runs on the gRPC thread that completes the call: it must not block.
  virtual void record(StoreMethod method, grpc::StatusCode code, double seconds) noexcept = 0;
};

// Times one outgoing call for an observer. Without an observer every step is one pointer check,
// and the clock is not read.
class StoreCallTiming {
 public:
  StoreCallTiming() = default;
  StoreCallTiming(StoreCallObserver* observer, StoreMethod method) : observer_(observer), method_(method) {}

  void start() {
    if (observer_ != nullptr) started_ = std::chrono::steady_clock::now();
  }
  void finish(const grpc::Status& status) const {
    if (observer_ == nullptr) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
    observer_->record(method_, status.error_code(), took.count());
  }

 private:
  StoreCallObserver* observer_ = nullptr;
  StoreMethod method_ = StoreMethod::FindDevice;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace veldra
