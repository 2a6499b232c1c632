#include "startup.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "descriptor_set.h"
#include "caps.h"
#include "app_opts.h"
#include "listener_watch.h"
#include "metrics/metrics_address.h"
#include "metrics/metrics_listener.h"
#include "metrics/service_metrics.h"
#include "server_shutdown.h"
#include "logging.h"
#include "reflection.h"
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
// Calls executing at once; the rest wait in arrival order. Past a few hundred calls in flight the
// service answers no faster (it is CPU-bound), and every call started early holds its memory.
constexpr size_t DEFAULT_MAX_CALLS_IN_PROGRESS = 256;
// Streams one client connection may have open at once (HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS).
// A client's further calls wait in its own library for a stream to end, holding no memory here:
// without this bound a burst of calls waiting for their turn costs the service tens of KiB each.
constexpr size_t DEFAULT_MAX_STREAMS_PER_CONNECTION = 512;
constexpr int MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
// Bounds on the start-up probe, so a store that never answers cannot hang the process.
constexpr auto STORE_PROBE_BOUND = std::chrono::seconds(30);
constexpr auto STORE_DIAGNOSIS_BOUND = std::chrono::seconds(5);
// Calls still running when serving ends get this long before they are cancelled.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);

// The variable's value when set and valid UTF-8; the default otherwise.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || utf8_error(value)) return fallback;
  return value;
}

// A cap from its variable; invalid text is refused, not replaced by the default.
Parsed<size_t> cap_setting(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  return parse_cap(name, text ? std::optional<std::string>(text) : std::nullopt, fallback);
}

// The variable's value when set and valid UTF-8.
std::optional<std::string> env_opt(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || utf8_error(value)) return std::nullopt;
  return value;
}

std::string render(const grpc::Status& status) {
  return "status: " + std::to_string(static_cast<int>(status.error_code())) + ", message: \"" +
         status.error_message() + "\"";
}

}  // namespace

std::string run(RedisEventLoop& redis_loop) {
  const auto started = std::chrono::system_clock::now();
  OPENSSL_init_ssl(0, nullptr);
  listener_watch::install();

  const std::string store_url = env_or("STORE_URL", DEFAULT_STORE_URL);
  auto endpoint = parse_store_url(store_url);
  if (!endpoint.value) return endpoint.error;

  // The trust anchors are loaded whatever the scheme; they are used for https only.
  const TrustStore roots = load_system_trust_store();
  if (roots.certificates == 0) return "no usable root certificates in the system trust store (" + roots.path + ")";

  const auto store_client = parse_store_client(env_opt("STORE_CLIENT"));
  if (!store_client.value) return store_client.error;
  std::string cause;
  bool connect_failed = false;
  std::shared_ptr<StoreLink> store_link =
      connect_store(*store_client.value, *endpoint.value, roots, StoreConnectTimes{}, cause, connect_failed);
  if (!store_link && !connect_failed) return cause;
  if (!store_link) {
    logging::log(Level::Error, TARGET, "Failed connecting to store service");
    // gRPC C++ says no more than "certificate verify failed"; the own link says why itself.
    if (*store_client.value == StoreClientKind::grpc && endpoint.value->tls &&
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
  auto notice_cap = cap_setting("MAX_NOTICES_IN_PROGRESS", DEFAULT_MAX_NOTICES_IN_PROGRESS);
  if (!notice_cap.value) return notice_cap.error;
  redis_loop.set_max_in_progress(*notice_cap.value);
  logging::log(Level::Info, TARGET, "Connected to Redis", {{"redis_url", mask_password(redis_url)}});

  const std::string port_text = env_or("PORT", DEFAULT_PORT);
  auto listen_address = parse_listen_address(env_opt("LISTEN_HOST"), port_text);
  if (!listen_address.value) return listen_address.error;
  const std::string& address = *listen_address.value;
  logging::log(Level::Info, TARGET, "Listening on " + address + " for http");

  const auto max_calls = cap_setting("MAX_CALLS_IN_PROGRESS", DEFAULT_MAX_CALLS_IN_PROGRESS);
  if (!max_calls.value) return max_calls.error;
  const auto max_streams = cap_setting("MAX_STREAMS_PER_CONNECTION", DEFAULT_MAX_STREAMS_PER_CONNECTION);
  if (!max_streams.value) return max_streams.error;

  // Started before the gRPC server, so that a listener that cannot start keeps the service from
  // serving at all. An empty value is refused like any other that is not an address.
  std::shared_ptr<metrics::ServiceMetrics> service_metrics;
  std::unique_ptr<metrics::MetricsListener> metrics_listener;
  if (const char* metrics_text = std::getenv("METRICS_ADDR")) {
    auto metrics_address = metrics::parse_metrics_address(metrics_text);
    if (!metrics_address.value) return metrics_address.error;
    service_metrics = std::make_shared<metrics::ServiceMetrics>(PROGRAM_VERSION, started);
    std::string listen_error;
    metrics_listener = metrics::MetricsListener::start(*metrics_address.value, service_metrics->registry(),
                                                       [store_link](std::chrono::milliseconds bound) {
                                                         return store_link->not_ready(bound);
                                                       },
                                                       listen_error);
    if (!metrics_listener) return listen_error;
    logging::log(Level::Info, TARGET, "Serving metrics on " + metrics_address.value->text + " for http");
  }

  std::string error;
  std::shared_ptr<const SchemaIndex> schema = SchemaIndex::build(proto::descriptor_set(), error);
  if (!schema) return error;
  ReflectionService reflection(schema, {"veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"});

  auto service_object = std::make_shared<const v1::DeviceReconfigGrpcServerV1>(
      v1::DeviceReconfigGrpcServerV1{store_link, RedisClient{*redis_settings.value, &redis_loop}, service_metrics});
  v1::ReconfigService reconfig(service_object, *max_calls.value);

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(*max_streams.value));
  builder.SetMaxReceiveMessageSize(MAX_MESSAGE_BYTES);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(&reflection);
  builder.RegisterService(&reconfig);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) return "cannot bind " + address + " (is the port in use?)";
  if (metrics_listener) metrics_listener->serving();

  const std::string reason = listener_watch::wait_until_abandoned();
  logging::log(Level::Error, TARGET, "Failed accepting connections; serving ends", {{"e", reason}});
  shut_down(*server, std::chrono::system_clock::now() + SHUTDOWN_GRACE);
  return {};
}

}  // namespace veldra::startup
