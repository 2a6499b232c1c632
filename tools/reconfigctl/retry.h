#pragma once
// When and how soon a failed call is tried again.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>

namespace veldra::reconfigctl {

// Only UNAVAILABLE is retried: the server (or the path to it) went away before answering, and
// another attempt may reach a replica that is up. A call cut off that way may already have
// done its work; reconfiguring a device again is harmless (at worst its agent is told twice).
struct RetryPolicy {
  size_t retries = 0;  // attempts after the first
  std::chrono::milliseconds first_delay{100};
  std::chrono::milliseconds max_delay{2000};
};

// Whether a call that ended with `status` after `attempts` attempts is tried again.
bool should_retry(const RetryPolicy& policy, const grpc::Status& status, size_t attempts);

// The pause before retry number `retry` (1 for the first): `first_delay` doubled for every
// earlier retry, at most `max_delay`, then scaled to between half and all of that by `jitter`
// (0 to 1), so that calls cut off together do not all come back at the same moment.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, size_t retry, double jitter);

}  // namespace veldra::reconfigctl
