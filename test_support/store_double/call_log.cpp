/*
 * Appends calls under one mutex and wakes waiting tests after each. Readers get copies, so a later
 * record() or clear() does not disturb what they hold.
 */
#include "store_double/call_log.h"

namespace veldra::store_double {

void CallLog::record(std::string_view method, Messages messages, Metadata metadata) {
  {
    std::lock_guard lock(mutex_);
    // Taken before messages is moved away; a stream without messages leaves it null.
    auto first = messages.empty() ? nullptr : messages.front();
    calls_.push_back({std::string(method), std::move(first), std::move(messages), std::move(metadata)});
  }
  recorded_.notify_all();
}

std::vector<Call> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> CallLog::methods() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& call : calls_) out.push_back(call.method);
  return out;
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Returns at once if the count is already reached; clear() sets the count back to zero.
bool CallLog::wait_for_calls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

}  // namespace veldra::store_double
