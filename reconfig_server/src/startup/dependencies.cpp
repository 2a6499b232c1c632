#include "startup/dependencies.h"

#include <chrono>

#include "logging/logging.h"
#include "startup/usable_cpus.h"
#include "store_link/tls_diagnosis.h"
#include "text/md5_cache.h"
#include "text/trust_store.h"

namespace veldra::startup {
namespace {

using logging::Level;
using logging::TARGET;

// Bounds on the start-up probe, so a store that never answers cannot hang the process.
constexpr auto STORE_PROBE_BOUND = std::chrono::seconds(30);
constexpr auto STORE_DIAGNOSIS_BOUND = std::chrono::seconds(5);

// A start-up step that cannot be done.
grpc::Status cannot(const std::string& why) { return {grpc::StatusCode::FAILED_PRECONDITION, why}; }

std::string render(const grpc::Status& status) {
  return "status: " + std::to_string(static_cast<int>(status.error_code())) + ", message: \"" + status.error_message() +
         "\"";
}

StatusOr<std::shared_ptr<StoreLink>> connect_and_probe_store(const Settings& settings, const TrustStore& roots) {
  auto endpoint = parse_store_url(settings.store_url);
  if (!endpoint.ok()) return endpoint.status();

  // One loop per CPU the process may use, not per CPU of the machine it happens to run on.
  const size_t loops = settings.event_loops.value_or(usable_cpus());
  // The calls' script digests are made on the threads that run the calls (the link's loops, or
  // as many of gRPC's threads): the digest cache's byte bound is shared among that many.
  set_md5_cache_limits({.threads = loops});
  auto connected = connect_store(settings.store_client, *endpoint, roots, StoreConnectTimes{}, loops);
  if (!connected.ok() && connected.status().error_code() != grpc::StatusCode::UNAVAILABLE) {
    return cannot(connected.status().error_message());
  }
  if (!connected.ok()) {
    std::string cause = connected.status().error_message();
    logging::log(Level::Error, TARGET, "Failed connecting to store service");
    // gRPC C++ says no more than "certificate verify failed"; the own link says why itself.
    if (settings.store_client == StoreClientKind::grpc && endpoint->tls &&
        cause.find("certificate verify failed") != std::string::npos) {
      const std::string problem = certificate_problem(endpoint->host, endpoint->port, roots, STORE_DIAGNOSIS_BOUND);
      if (!problem.empty()) cause += "; the store's certificate: " + problem;
    }
    return cannot("cannot connect to the store service at " + endpoint->target + ": " + cause);
  }
  std::shared_ptr<StoreLink> store_link = std::move(*connected);
  store_link->transport().set_max_decoded_answer_mib(settings.max_decoded_answer_mib);

  if (const grpc::Status probed = probe_store(store_link->transport(), STORE_PROBE_BOUND); !probed.ok()) {
    return cannot("store service Noop failed: " + render(probed));
  }
  logging::log(Level::Info, TARGET, "Connected to store service", {{"store_url", mask_password(settings.store_url)}});
  return store_link;
}

}  // namespace

StatusOr<Dependencies> connect_dependencies(const Settings& settings, RedisEventLoop& redis_loop,
                                            const std::optional<TlsMaterial>& redis_certificate) {
  // The trust anchors are loaded whatever the schemes; they are used for https and rediss only.
  const TrustStore roots = load_system_trust_store();
  if (roots.certificates == 0) {
    return cannot("no usable root certificates in the system trust store (" + roots.path + ")");
  }
  auto store_link = connect_and_probe_store(settings, roots);
  if (!store_link.ok()) return store_link.status();

  auto redis = parse_redis_url(settings.redis_url);
  if (!redis.ok()) return redis.status();
  std::shared_ptr<RedisTls> redis_tls;
  if (redis->tls) {
    auto made = RedisTls::make(roots, redis_certificate);
    if (!made.ok()) return cannot(made.status().error_message());
    redis_tls = std::move(*made);
  }
  redis_loop.set_max_in_progress(settings.max_notices_in_progress);
  logging::log(Level::Info, TARGET, "Connected to Redis", {{"redis_url", mask_password(settings.redis_url)}});
  return Dependencies{std::move(*store_link), std::move(*redis), std::move(redis_tls)};
}

}  // namespace veldra::startup
