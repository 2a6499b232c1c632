#pragma once
// When and how soon a failed call is tried again.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>

namespace veldra::reconfigctl {

// Retried: UNAVAILABLE, a call refused or cut off before its answer began (the server, or the
// path to it, went away), and UNKNOWN, which is what the client gets when a balancer had passed
// on the start of the answer and the server died before its end ("Stream removed"). Another
// attempt may reach a replica that is up. Such a call may already have done its work;
// reconfiguring a device again is harmless (at worst its agent is told twice). Every other
// status is the server's answer and final.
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
