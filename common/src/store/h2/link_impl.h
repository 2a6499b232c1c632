#pragma once
// What the loops of one link share: the endpoint, the options, the TLS context, the ping rate,
// the budget of connection attempts and the connection state that start-up and readiness wait on. Internal to the link.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "store/h2/link.h"
#include "store/h2/rules/attempt_budget.h"
#include "store/h2/rules/ping_rate.h"
#include "text/openssl_ptr.h"

namespace veldra::store::h2 {

class Loop;

struct Link::Impl {
  explicit Impl(LinkOptions o)
      : options(std::move(o)),
        ping_rate({.base = std::max(options.ping_after_silence, std::chrono::milliseconds(1)),
                   .cap = std::max(options.ping_after_silence, std::chrono::milliseconds(std::chrono::minutes(5)))}) {}

  StoreEndpoint endpoint;
  LinkOptions options;
  openssl::SslContextPtr tls;  // null for a plaintext store
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> stopping{false};
  PingRate ping_rate;
  AttemptBudget attempts{{}};

  // Connection state of the loops, for readiness and start-up.
  std::mutex state_mutex;
  std::condition_variable state_changed;

  Loop* least_loaded();
  Loop* least_bound();
};

}  // namespace veldra::store::h2
