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
#include "settings/app_opts.h"
#include "settings/settings.h"
#include "startup/dependencies.h"
#include "startup/server_shutdown.h"
#include "startup/stop_signals.h"
#include "v1/server.h"

namespace veldra::startup {
namespace {

using logging::Level;
using logging::TARGET;

// Calls still running when serving ends because the listener failed get this long before they
// are cancelled.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);
// Once the server has stopped, the calls' coroutines have only their last steps left (letting the
// next waiter in); this bounds the wait for them before the objects they use are destroyed.
constexpr auto CALLS_END_BOUND = std::chrono::seconds(10);
// Calls cut as serving ends have this long for their answers to leave before the server drops
// the connections they are on.
constexpr auto ANSWERS_LEAVE_BOUND = std::chrono::seconds(2);

// Stops the server: no new calls (GOAWAY), the calls in progress and waiting may finish until
// `grace` has passed, then the rest are cut: their store calls are cancelled and they answer
// CANCELLED, with a little time for those answers to leave before the server closes its
// connections. Returns once every call's coroutine has ended, or false when some have not within
// CALLS_END_BOUND.
bool stop_serving(grpc::Server& server, v1::ReconfigService& reconfig, std::chrono::seconds grace) {
  const auto cut_at = std::chrono::steady_clock::now() + grace;
  std::thread stopping =
      shut_down_in_background(server, std::chrono::system_clock::now() + grace + ANSWERS_LEAVE_BOUND);
  if (!reconfig.wait_for_calls(cut_at)) reconfig.cut_calls();
  stopping.join();
  if (reconfig.wait_for_calls(std::chrono::steady_clock::now() + CALLS_END_BOUND)) return true;
  logging::log(Level::Error, TARGET, "Calls still running after the server stopped; ending at once");
  return false;
}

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
                                                 .tls = dependencies->redis_tls,
                                                 .connections = settings.redis_connections},
                                     observers});
  // Outlives this function when calls are still running as it ends (see stop_serving).
  auto reconfig =
      std::make_unique<v1::ReconfigService>(service_object, settings.max_calls_in_progress, settings.max_calls_waiting);

  auto serving = start_grpc_server(settings, *address, *reconfig, std::move(listener_tls));
  if (!serving.ok()) return startup_failed(serving.status());
  grpc::Server& server = *serving->server;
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
    ended = stop_serving(server, *reconfig, SHUTDOWN_GRACE);
  } else {
    const v1::CallTally before = reconfig->tally();
    logging::log(Level::Info, TARGET, "Drain began: no new calls are taken",
                 {{"calls_in_progress", std::to_string(reconfig->calls_holding_a_turn())},
                  {"calls_waiting", std::to_string(reconfig->calls_waiting())},
                  {"grace_seconds", std::to_string(settings.shutdown_grace->count())}});
    ended = stop_serving(server, *reconfig, *settings.shutdown_grace);
    const v1::CallTally after = reconfig->tally();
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
  return grpc::Status::OK;
}

}  // namespace veldra::startup
