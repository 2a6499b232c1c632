#include "startup/startup.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "listener/grpc_server.h"
#include "listener/listener_tls.h"
#include "listener/listener_watch.h"
#include "logging/logging.h"
#include "metrics/metrics_listener.h"
#include "metrics/service_metrics.h"
#include "redis/notice_loops.h"
#include "settings/app_opts.h"
#include "settings/settings.h"
#include "startup/dependencies.h"
#include "startup/serving.h"
#include "startup/stop_signals.h"
#include "store/h2/link.h"
#include "v1/server.h"

namespace veldra::startup {
namespace {

using logging::Level;
using logging::TARGET;

// Calls still running when serving ends because the listener failed get this long before they
// are cancelled.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);

// A step of the start that failed, in the words the process prints after "Error: ". Whatever the
// step's own code (a refused setting is INVALID_ARGUMENT), the start as a whole could not be done.
grpc::Status startup_failed(const grpc::Status& step) {
  return {grpc::StatusCode::FAILED_PRECONDITION, step.error_message()};
}

}  // namespace

grpc::Status run(RedisEventLoop& redis_loop) {
  const auto started = std::chrono::system_clock::now();
  // The settings first, so that a mistake in one is reported before anything is contacted, and by
  // its variable's name.
  auto read = read_settings(std::getenv);
  if (!read.ok()) return startup_failed(read.status());
  const Settings& settings = *read;
  // The listener's TLS files too, so that a missing or unusable one is reported at once.
  std::optional<TlsMaterial> listener_tls;
  if (settings.tls) {
    auto loaded = load_tls_files(*settings.tls);
    if (!loaded.ok()) return startup_failed(loaded.status());
    listener_tls = std::move(*loaded);
  }
  // And the certificate the service presents to Redis, if any.
  std::optional<TlsMaterial> redis_certificate;
  if (settings.redis_tls) {
    auto loaded = load_tls_files(*settings.redis_tls, REDIS_TLS_NAMES);
    if (!loaded.ok()) return startup_failed(loaded.status());
    redis_certificate = std::move(*loaded);
  }

  OPENSSL_init_ssl(0, nullptr);
  listener_watch::install();

  auto dependencies = connect_dependencies(settings, redis_loop, redis_certificate);
  if (!dependencies.ok()) return startup_failed(dependencies.status());
  const std::shared_ptr<StoreLink> store_link = dependencies->store_link;

  auto address = listen_address(settings);
  if (!address.ok()) return startup_failed(address.status());

  // The own server on the own link serves each call on a link loop: its notice goes out on that
  // loop too. Otherwise every notice goes through the one Redis loop of `redis_loop`. Declared
  // before what holds the Redis client, so destroyed after it; it keeps the link's loops meanwhile.
  std::unique_ptr<NoticeLoops> notice_loops;
  if (store::h2::Link* link = store_link->own_link(); link != nullptr && settings.server_impl == ServerImpl::own) {
    notice_loops = std::make_unique<NoticeLoops>(link->loop_threads(), store_link);
    notice_loops->set_max_in_progress(settings.max_notices_in_progress);
  }

  // Started before the gRPC server, so that a listener that cannot start keeps the service from
  // serving at all. A draining service is not ready, whatever its store link.
  auto draining = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<metrics::ServiceMetrics> service_metrics;
  std::unique_ptr<metrics::MetricsListener> metrics_listener;
  if (settings.metrics_address) {
    service_metrics = std::make_shared<metrics::ServiceMetrics>(PROGRAM_VERSION, started);
    auto listening = metrics::MetricsListener::start(*settings.metrics_address, service_metrics->registry(),
                                                     [store_link, draining](std::chrono::milliseconds bound) {
                                                       if (draining->load(std::memory_order_acquire))
                                                         return grpc::Status(grpc::StatusCode::UNAVAILABLE, "draining");
                                                       return store_link->readiness(bound);
                                                     });
    if (!listening.ok()) return listening.status();
    metrics_listener = std::move(*listening);
    logging::log(Level::Info, TARGET, "Serving metrics on " + settings.metrics_address->text + " for http");
  }

  v1::DeviceReconfigGrpcServerV1::Observers observers;
  if (service_metrics) observers = {service_metrics.get(), service_metrics.get(), service_metrics.get()};
  auto service_object = std::make_shared<const v1::DeviceReconfigGrpcServerV1>(
      v1::DeviceReconfigGrpcServerV1{store_link,
                                     RedisClient{.settings = dependencies->redis,
                                                 .loop = &redis_loop,
                                                 .loops = notice_loops.get(),
                                                 .tls = dependencies->redis_tls,
                                                 .connections = settings.redis_connections},
                                     observers});
  auto started_serving = start_serving(settings, *address, service_object, std::move(listener_tls));
  if (!started_serving.ok()) return startup_failed(started_serving.status());
  // Outlives this function when calls are still running as it ends (see Serving::stop).
  Serving& serving = **started_serving;
  if (metrics_listener) metrics_listener->serving();

  if (settings.shutdown_grace) {
    stop_signals::watch([draining](int) {
      draining->store(true, std::memory_order_release);
      listener_watch::stop_waiting();
    });
  }
  const std::optional<std::string> abandoned = listener_watch::wait_until_abandoned();
  bool ended = false;
  if (abandoned) {
    logging::log(Level::Error, TARGET, "Failed accepting connections; serving ends", {{"e", *abandoned}});
    ended = serving.stop(SHUTDOWN_GRACE);
  } else {
    const v1::CallTally before = serving.tally();
    logging::log(Level::Info, TARGET, "Drain began: no new calls are taken",
                 {{"calls_in_progress", std::to_string(serving.calls_holding_a_turn())},
                  {"calls_waiting", std::to_string(serving.calls_waiting())},
                  {"grace_seconds", std::to_string(settings.shutdown_grace->count())}});
    ended = serving.stop(*settings.shutdown_grace);
    const v1::CallTally after = serving.tally();
    const size_t cut = after.cancelled - before.cancelled;
    const size_t ended_calls = after.ended - before.ended;
    logging::log(Level::Info, TARGET, "Drain ended",
                 {{"calls_finished", std::to_string(ended_calls >= cut ? ended_calls - cut : 0)},
                  {"calls_cut", std::to_string(cut)}});
  }
  if (!ended) {
    // A call still running may touch what would be destroyed on the way out: end here instead.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  started_serving->reset();
  return grpc::Status::OK;
}

}  // namespace veldra::startup
