#include "retry.h"

#include <algorithm>

namespace veldra::reconfigctl {

bool should_retry(const RetryPolicy& policy, const grpc::Status& status, size_t attempts) {
  const auto code = status.error_code();
  return (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::UNKNOWN) && attempts <= policy.retries;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, size_t retry, double jitter) {
  // Doubling stops once the cap is reached, so a large retry number cannot overflow.
  auto delay = policy.first_delay;
  for (size_t i = 1; i < retry && delay < policy.max_delay; ++i) delay *= 2;
  delay = std::min(delay, policy.max_delay);
  const double scale = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * scale));
}

}  // namespace veldra::reconfigctl
