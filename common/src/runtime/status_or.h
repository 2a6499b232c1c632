#pragma once
#include <grpcpp/support/status.h>

#include <optional>
#include <utility>

namespace veldra {

// The result of a fallible step: a value, or the gRPC status that ended it.
template <class T>
class StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A failure. An OK status here is a programming error: it becomes INTERNAL, so that whoever
  // checks the status sees a failure, never a success without its value.
  StatusOr(grpc::Status status)  // NOLINT: implicit by design
      : status_(status.ok() ? grpc::Status(grpc::StatusCode::INTERNAL, "a step failed without saying why")
                            : std::move(status)) {}

  bool ok() const { return value_.has_value(); }
  const grpc::Status& status() const { return status_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  grpc::Status status_;
};

}  // namespace veldra
