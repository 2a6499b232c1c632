#pragma once
// What the service needs before it can answer a call: a store that answers (connected and
// probed with a Noop) and where Redis is. The Redis connection itself is made by the first
// notice, so Redis may start after the service.
#include <memory>
#include <optional>

#include "listener/listener_tls.h"
#include "redis/redis_client.h"
#include "runtime/status_or.h"
#include "settings/settings.h"
#include "store_link/store_link.h"
#include "text/urls.h"

namespace veldra::startup {

struct Dependencies {
  std::shared_ptr<StoreLink> store_link;
  RedisSettings redis;
  std::shared_ptr<RedisTls> redis_tls;  // with a rediss:// URL
};

// Connects in order, logging each step; the error names the first that failed.
// `redis_certificate` is what REDIS_TLS_CERT_FILE and REDIS_TLS_KEY_FILE hold, already checked.
StatusOr<Dependencies> connect_dependencies(const Settings& settings, RedisEventLoop& redis_loop,
                                            const std::optional<TlsMaterial>& redis_certificate);

}  // namespace veldra::startup
