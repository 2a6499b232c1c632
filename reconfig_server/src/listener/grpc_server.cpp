/*
 * Picks and logs the listening address, then assembles a gRPC server on it. start_grpc_server
 * indexes the embedded schema first, so a bad schema fails before a port is opened. The reflection
 * service and the TLS object go into the returned GrpcServer ahead of the server, because gRPC
 * holds plain pointers to both. Failures come back as a status.
 */
#include "listener/grpc_server.h"

#include <grpc/grpc.h>

#include "descriptor_set.h"
#include "logging/logging.h"
#include "text/urls.h"

namespace veldra::startup {
namespace {

constexpr int MAX_MESSAGE_BYTES = 4 * 1024 * 1024;

}  // namespace

StatusOr<std::string> listen_address(const Settings& settings) {
  auto address = parse_listen_address(settings.listen_host, settings.port);
  if (address.ok()) {
    logging::log(logging::Level::Info, logging::TARGET,
                 "Listening on " + *address + (settings.tls ? " for https" : " for http"));
  }
  return address;
}

StatusOr<GrpcServer> start_grpc_server(const Settings& settings, const std::string& address,
                                       v1::ReconfigService& reconfig, std::optional<TlsMaterial> tls) {
  auto built_schema = SchemaIndex::build(proto::descriptor_set());
  if (!built_schema.ok()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, built_schema.status().error_message());
  }
  std::shared_ptr<const SchemaIndex> schema = std::move(*built_schema);
  GrpcServer built;
  built.reflection = std::make_unique<ReflectionService>(
      schema, std::vector<std::string>{"veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"});

  grpc::ServerBuilder builder;
  // With port sharing on, a second process could bind the same port and split the connections;
  // off, its bind fails and is reported below.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(settings.max_streams_per_connection));
  builder.SetMaxReceiveMessageSize(MAX_MESSAGE_BYTES);
  // -1 lifts the limit on replies; only received messages are capped, at 4 MiB (4194304 bytes).
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(built.reflection.get());
  builder.RegisterService(&reconfig);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls && settings.tls) {
    built.tls = std::make_unique<ListenerTls>(*settings.tls, std::move(*tls));
    credentials = built.tls->credentials();
  }
  // BuildAndStart writes the port here, so it is read only afterwards; 0 means the address was not
  // bound.
  int bound_port = 0;
  builder.AddListeningPort(address, credentials, &bound_port);
  built.server = builder.BuildAndStart();
  if (!built.server || bound_port == 0) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "cannot bind " + address + " (is the port in use?)");
  }
  return built;
}

}  // namespace veldra::startup
