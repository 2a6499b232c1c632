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
#include "trust_store.h"
#include "urls.h"
#include "utf8.h"
#include "v1/server.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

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
// The time one connection attempt to the store may take: TCP, TLS and the HTTP/2 handshake up to
// the store's first SETTINGS frame. gRPC calls this the minimum reconnect backoff, but it is the
// connect time-out; a small value fails every attempt on a slow link.
constexpr auto STORE_CONNECT_TIMEOUT = std::chrono::seconds(20);
// After a failed attempt the next starts this soon, backing off up to the maximum between
// attempts, so a restarted store is used again at once.
constexpr auto STORE_RECONNECT_BACKOFF_INITIAL = std::chrono::milliseconds(100);
constexpr auto STORE_RECONNECT_BACKOFF_MAX = std::chrono::seconds(1);
// Bounds on the start-up waits, so a store that never answers cannot hang the process.
constexpr auto STORE_CONNECT_BOUND = STORE_CONNECT_TIMEOUT + std::chrono::seconds(5);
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

int milliseconds(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

std::shared_ptr<grpc::Channel> make_store_channel(const StoreEndpoint& endpoint, const TrustStore& roots) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, milliseconds(STORE_CONNECT_TIMEOUT));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, milliseconds(STORE_RECONNECT_BACKOFF_INITIAL));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, milliseconds(STORE_RECONNECT_BACKOFF_MAX));
  // Failures go back to the caller as they are; nothing is retried.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // No channelz service is offered, so its per-call bookkeeping would only cost.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = roots.pem;
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(endpoint.target, credentials, args);
}

// Waits for the outcome of the first connection attempt: true once connected.
bool connect(grpc::Channel& channel) {
  const auto deadline = std::chrono::system_clock::now() + STORE_CONNECT_BOUND;
  bool attempted = false;
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(!attempted);
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    // Back to idle after connecting: the attempt failed and its backoff has already passed.
    if (state == GRPC_CHANNEL_IDLE && attempted) return false;
    if (state == GRPC_CHANNEL_CONNECTING) attempted = true;
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

// Why the channel could not connect, as gRPC reports it to a call that does not wait for a
// connection (status and message: refused, name not resolved, TLS failures).
std::string connection_error(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = store::v1::Store::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + STORE_CONNECT_BOUND);
  store::v1::NoopResponse response;
  const grpc::Status status = stub->Noop(&context, store::v1::NoopRequest(), &response);
  if (status.ok()) return "the first connection attempt failed";
  return render(status);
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

  auto store_channel = make_store_channel(*endpoint.value, roots);
  if (!connect(*store_channel)) {
    logging::log(Level::Error, TARGET, "Failed connecting to store service");
    std::string cause = connection_error(store_channel);
    if (endpoint.value->tls && cause.find("certificate verify failed") != std::string::npos) {
      const std::string problem = certificate_problem(endpoint.value->host, endpoint.value->port, roots, STORE_DIAGNOSIS_BOUND);
      if (!problem.empty()) cause += "; the store's certificate: " + problem;
    }
    return "cannot connect to the store service at " + endpoint.value->target + ": " + cause;
  }

  {
    auto stub = store::v1::Store::NewStub(store_channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + STORE_PROBE_BOUND);
    store::v1::NoopResponse response;
    grpc::Status status = stub->Noop(&context, store::v1::NoopRequest(), &response);
    if (!status.ok()) return "store service Noop failed: " + render(status);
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
                                                       store_channel, listen_error);
    if (!metrics_listener) return listen_error;
    logging::log(Level::Info, TARGET, "Serving metrics on " + metrics_address.value->text + " for http");
  }

  std::string error;
  std::shared_ptr<const SchemaIndex> schema = SchemaIndex::build(proto::descriptor_set(), error);
  if (!schema) return error;
  ReflectionService reflection(schema, {"veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"});

  auto service_object = std::make_shared<const v1::DeviceReconfigGrpcServerV1>(
      v1::DeviceReconfigGrpcServerV1{store_channel, store::v1::Store::NewStub(store_channel),
                                     RedisClient{*redis_settings.value, &redis_loop}, service_metrics});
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
