#pragma once
// Runs many callback-API calls with at most `jobs` in flight: as one finishes, the next starts.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>

namespace veldra::reconfigctl {

// Starts call `index` on `context` (whose deadline is set) and arranges for `done` to receive
// its status. Must start exactly one call.
using StartCall = std::function<void(size_t index, grpc::ClientContext* context, std::function<void(grpc::Status)> done)>;
// Receives each call's status; never runs for two calls at once.
using CallFinished = std::function<void(size_t index, const grpc::Status& status)>;

// Returns once every call has finished. Each call has `timeout` as its deadline, so every call
// ends, and so does this wait.
void run_bounded(size_t count, size_t jobs, std::chrono::milliseconds timeout, const StartCall& start,
                 const CallFinished& finished);

}  // namespace veldra::reconfigctl
