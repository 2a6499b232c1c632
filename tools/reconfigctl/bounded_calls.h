#pragma once
// Runs many callback-API calls with at most `jobs` in flight: as one finishes, the next starts.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>

#include "retry.h"

namespace veldra::reconfigctl {

// Starts call `index` on `context` (whose deadline is set) and arranges for `done` to receive
// its status. Must start exactly one call.
using StartCall =
    std::function<void(size_t index, grpc::ClientContext* context, std::function<void(grpc::Status)> done)>;
// Receives each call's final status; never runs for two calls at once.
using CallFinished = std::function<void(size_t index, const grpc::Status& status)>;
// Told that call `index` failed with `status` and starts again (retry number `retry`) after
// `delay`; never runs at the same time as another of these callbacks.
using CallRetrying =
    std::function<void(size_t index, const grpc::Status& status, size_t retry, std::chrono::milliseconds delay)>;

struct Retrying {
  RetryPolicy policy;
  CallRetrying announce;  // may be empty
};

// Returns once every call has finished. Each attempt has `timeout` as its deadline and the
// retries are bounded, so every call ends, and so does this wait. A call waiting to be retried
// keeps its place among the `jobs`.
void run_bounded(size_t count, size_t jobs, std::chrono::milliseconds timeout, const StartCall& start,
                 const CallFinished& finished, const Retrying& retrying = {});

}  // namespace veldra::reconfigctl
