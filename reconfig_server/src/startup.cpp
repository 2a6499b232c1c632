#include "startup.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>

#include "descriptor_set.h"
#include "caps.h"
#include "logging.h"
#include "reflection.h"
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
constexpr const char* DEFAULT_MAX_CALLS_IN_PROGRESS = "256";
constexpr int MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
// Bounds on the start-up waits, so a store that never answers cannot hang the process.
constexpr auto STORE_CONNECT_BOUND = std::chrono::seconds(20);
constexpr auto STORE_PROBE_BOUND = std::chrono::seconds(30);
// A connection that fails keeps being retried this long, so that one refused or reset attempt
// on a busy host does not end start-up; a store that is down still fails within it.
constexpr auto STORE_CONNECT_GRACE = std::chrono::seconds(3);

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

std::shared_ptr<grpc::Channel> make_store_channel(const StoreEndpoint& endpoint, const TrustStore& roots) {
  grpc::ChannelArguments args;
  // A restarted store is usable again at once: reconnect attempts at most a second apart.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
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

// Waits until the channel is connected; false when the connection fails or takes too long.
bool connect(grpc::Channel& channel) {
  const auto start = std::chrono::system_clock::now();
  const auto grace_end = start + STORE_CONNECT_GRACE;
  const auto deadline = start + STORE_CONNECT_BOUND;
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(true);
    const auto now = std::chrono::system_clock::now();
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_SHUTDOWN || now >= deadline) return false;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && now >= grace_end) return false;
    channel.WaitForStateChange(state, now < grace_end ? grace_end : deadline);
  }
}

}  // namespace

std::string run(RedisEventLoop& redis_loop) {
  OPENSSL_init_ssl(0, nullptr);

  const std::string store_url = env_or("STORE_URL", DEFAULT_STORE_URL);
  auto endpoint = parse_store_url(store_url);
  if (!endpoint.value) return endpoint.error;

  // The trust anchors are loaded whatever the scheme; they are used for https only.
  const TrustStore roots = load_system_trust_store();
  if (roots.certificates == 0) return "no usable root certificates in the system trust store (" + roots.path + ")";

  auto store_channel = make_store_channel(*endpoint.value, roots);
  if (!connect(*store_channel)) {
    logging::log(Level::Error, TARGET, "Failed connecting to store service");
    return "cannot connect to the store service at " + endpoint.value->target;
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
  const char* notice_cap_text = std::getenv("MAX_NOTICES_IN_PROGRESS");
  auto notice_cap = parse_max_notices_in_progress(notice_cap_text ? std::optional<std::string>(notice_cap_text) : std::nullopt);
  if (!notice_cap.value) return notice_cap.error;
  redis_loop.set_max_in_progress(*notice_cap.value);
  logging::log(Level::Info, TARGET, "Connected to Redis", {{"redis_url", mask_password(redis_url)}});

  const std::string port_text = env_or("PORT", DEFAULT_PORT);
  if (!parse_port(port_text)) return "invalid socket address syntax: \"0.0.0.0:" + port_text + "\"";
  const std::string address = "0.0.0.0:" + port_text;
  logging::log(Level::Info, TARGET, "Listening on " + address + " for http");

  const std::string max_calls_text = env_or("MAX_CALLS_IN_PROGRESS", DEFAULT_MAX_CALLS_IN_PROGRESS);
  const auto max_calls = parse_limit(max_calls_text);
  if (!max_calls) {
    return "invalid MAX_CALLS_IN_PROGRESS: \"" + max_calls_text + "\" (a whole number from 1 to " +
           std::to_string(MAX_LIMIT) + ")";
  }

  std::string error;
  std::shared_ptr<const SchemaIndex> schema = SchemaIndex::build(proto::descriptor_set(), error);
  if (!schema) return error;
  ReflectionService reflection(schema, {"veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"});

  auto service_object = std::make_shared<const v1::DeviceReconfigGrpcServerV1>(
      v1::DeviceReconfigGrpcServerV1{store_channel, store::v1::Store::NewStub(store_channel),
                                     RedisClient{*redis_settings.value, &redis_loop}});
  v1::ReconfigService reconfig(service_object, *max_calls);

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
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

  server->Wait();
  return {};
}

}  // namespace veldra::startup
