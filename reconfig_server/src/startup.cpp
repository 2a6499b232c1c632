#include "startup.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "descriptor_set.h"
#include "app_opts.h"
#include "listener_watch.h"
#include "metrics/metrics_address.h"
#include "metrics/metrics_listener.h"
#include "metrics/service_metrics.h"
#include "server_shutdown.h"
#include "logging.h"
#include "reflection.h"
#include "settings.h"
#include "stop_signals.h"
#include "tls_diagnosis.h"
#include "text/trust_store.h"
#include "text/urls.h"
#include "text/utf8.h"
#include "store_link.h"
#include "v1/server.h"

namespace veldra::startup {
namespace {

using logging::Level;
using logging::TARGET;

constexpr const char* DEFAULT_STORE_URL = "http://127.0.0.1:3001";
constexpr const char* DEFAULT_REDIS_URL = "redis://127.0.0.1:6379";
constexpr const char* DEFAULT_PORT = "3003";
constexpr int MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
// Bounds on the start-up probe, so a store that never answers cannot hang the process.
constexpr auto STORE_PROBE_BOUND = std::chrono::seconds(30);
constexpr auto STORE_DIAGNOSIS_BOUND = std::chrono::seconds(5);
// Calls still running when serving ends because the listener failed get this long before they
// are cancelled.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);
// Once the server has stopped, the calls' coroutines have only their last steps left (letting the
// next waiter in); this bounds the wait for them before the objects they use are destroyed.
constexpr auto CALLS_END_BOUND = std::chrono::seconds(10);
// Calls cut as serving ends have this long for their answers to leave before the server drops
// the connections they are on.
constexpr auto ANSWERS_LEAVE_BOUND = std::chrono::seconds(2);

// The variable's value when set and valid UTF-8; the default otherwise.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || utf8_error(value)) return fallback;
  return value;
}

std::string render(const grpc::Status& status) {
  return "status: " + std::to_string(static_cast<int>(status.error_code())) + ", message: \"" +
         status.error_message() + "\"";
}

// Stops the server: no new calls (GOAWAY), the calls in progress and waiting may finish until
// `grace` has passed, then the rest are cut: their store calls are cancelled and they answer
// CANCELLED, with a little time for those answers to leave before the server closes its
// connections. Returns once every call's coroutine has ended, or false when some have not within
// CALLS_END_BOUND.
bool stop_serving(grpc::Server& server, v1::ReconfigService& reconfig, std::chrono::seconds grace) {
  const auto cut_at = std::chrono::steady_clock::now() + grace;
  std::thread stopping = shut_down_in_background(server, std::chrono::system_clock::now() + grace + ANSWERS_LEAVE_BOUND);
  if (!reconfig.wait_for_calls(cut_at)) reconfig.cut_calls();
  stopping.join();
  if (reconfig.wait_for_calls(std::chrono::steady_clock::now() + CALLS_END_BOUND)) return true;
  logging::log(Level::Error, TARGET, "Calls still running after the server stopped; ending at once");
  return false;
}

}  // namespace

std::string run(RedisEventLoop& redis_loop) {
  const auto started = std::chrono::system_clock::now();
  // The service's own settings first, so that a mistake in one is reported before anything is
  // contacted, and by its variable's name.
  auto read = read_settings(std::getenv);
  if (!read.value) return read.error;
  const Settings& settings = *read.value;

  OPENSSL_init_ssl(0, nullptr);
  listener_watch::install();

  const std::string store_url = env_or("STORE_URL", DEFAULT_STORE_URL);
  auto endpoint = parse_store_url(store_url);
  if (!endpoint.value) return endpoint.error;

  // The trust anchors are loaded whatever the scheme; they are used for https only.
  const TrustStore roots = load_system_trust_store();
  if (roots.certificates == 0) return "no usable root certificates in the system trust store (" + roots.path + ")";

  std::string cause;
  bool connect_failed = false;
  std::shared_ptr<StoreLink> store_link =
      connect_store(settings.store_client, *endpoint.value, roots, StoreConnectTimes{}, cause, connect_failed);
  if (!store_link && !connect_failed) return cause;
  if (!store_link) {
    logging::log(Level::Error, TARGET, "Failed connecting to store service");
    // gRPC C++ says no more than "certificate verify failed"; the own link says why itself.
    if (settings.store_client == StoreClientKind::grpc && endpoint.value->tls &&
        cause.find("certificate verify failed") != std::string::npos) {
      const std::string problem = certificate_problem(endpoint.value->host, endpoint.value->port, roots, STORE_DIAGNOSIS_BOUND);
      if (!problem.empty()) cause += "; the store's certificate: " + problem;
    }
    return "cannot connect to the store service at " + endpoint.value->target + ": " + cause;
  }

  if (const grpc::Status probed = probe_store(store_link->transport(), STORE_PROBE_BOUND); !probed.ok()) {
    return "store service Noop failed: " + render(probed);
  }
  logging::log(Level::Info, TARGET, "Connected to store service", {{"store_url", mask_password(store_url)}});

  const std::string redis_url = env_or("REDIS_URL", DEFAULT_REDIS_URL);
  auto redis_settings = parse_redis_url(redis_url);
  if (!redis_settings.value) return redis_settings.error;
  redis_loop.set_max_in_progress(settings.max_notices_in_progress);
  logging::log(Level::Info, TARGET, "Connected to Redis", {{"redis_url", mask_password(redis_url)}});

  const std::string port_text = env_or("PORT", DEFAULT_PORT);
  auto listen_address = parse_listen_address(settings.listen_host, port_text);
  if (!listen_address.value) return listen_address.error;
  const std::string& address = *listen_address.value;
  logging::log(Level::Info, TARGET, "Listening on " + address + " for http");

  // Started before the gRPC server, so that a listener that cannot start keeps the service from
  // serving at all. A draining service is not ready, whatever its store link.
  auto draining = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<metrics::ServiceMetrics> service_metrics;
  std::unique_ptr<metrics::MetricsListener> metrics_listener;
  if (settings.metrics_address) {
    service_metrics = std::make_shared<metrics::ServiceMetrics>(PROGRAM_VERSION, started);
    std::string listen_error;
    metrics_listener = metrics::MetricsListener::start(
        *settings.metrics_address, service_metrics->registry(),
        [store_link, draining](std::chrono::milliseconds bound) -> std::optional<std::string> {
          if (draining->load(std::memory_order_acquire)) return "draining";
          return store_link->not_ready(bound);
        },
        listen_error);
    if (!metrics_listener) return listen_error;
    logging::log(Level::Info, TARGET, "Serving metrics on " + settings.metrics_address->text + " for http");
  }

  std::string error;
  std::shared_ptr<const SchemaIndex> schema = SchemaIndex::build(proto::descriptor_set(), error);
  if (!schema) return error;
  ReflectionService reflection(schema, {"veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"});

  v1::DeviceReconfigGrpcServerV1::Observers observers;
  if (service_metrics) observers = {service_metrics.get(), service_metrics.get(), service_metrics.get()};
  auto service_object = std::make_shared<const v1::DeviceReconfigGrpcServerV1>(
      v1::DeviceReconfigGrpcServerV1{store_link, RedisClient{*redis_settings.value, &redis_loop}, observers});
  // Outlives this function when calls are still running as it ends (see stop_serving).
  auto reconfig = std::make_unique<v1::ReconfigService>(service_object, settings.max_calls_in_progress,
                                                        settings.max_calls_waiting);

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(settings.max_streams_per_connection));
  builder.SetMaxReceiveMessageSize(MAX_MESSAGE_BYTES);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(&reflection);
  builder.RegisterService(reconfig.get());
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) return "cannot bind " + address + " (is the port in use?)";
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
    ended = stop_serving(*server, *reconfig, SHUTDOWN_GRACE);
  } else {
    const v1::CallTally before = reconfig->tally();
    logging::log(Level::Info, TARGET, "Drain began: no new calls are taken",
                 {{"calls_in_progress", std::to_string(reconfig->calls_holding_a_turn())},
                  {"calls_waiting", std::to_string(reconfig->calls_waiting())},
                  {"grace_seconds", std::to_string(settings.shutdown_grace->count())}});
    ended = stop_serving(*server, *reconfig, *settings.shutdown_grace);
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
  return {};
}

}  // namespace veldra::startup
