#pragma once
// The service's gRPC server: the reconfig service and reflection on one listening address, with
// the limits it promises its callers (message sizes, streams per connection, no compression).
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "listener/listener_tls.h"
#include "listener/reflection.h"
#include "runtime/status_or.h"
#include "settings/settings.h"
#include "v1/server.h"

namespace veldra::startup {

struct GrpcServer {
  std::unique_ptr<ReflectionService> reflection;  // registered with `server`: outlives it
  std::unique_ptr<ListenerTls> tls;               // none: plaintext; used by `server`: outlives it
  std::unique_ptr<grpc::Server> server;
};

// The listening address the settings and PORT give ("host:port"), or why they are refused. Logs
// it, with "https" when the settings name TLS files.
StatusOr<std::string> listen_address(const Settings& settings);

// Builds and starts the server on `address`, speaking TLS with `tls` (the contents of
// settings.tls, checked) when given; `reconfig` must outlive it.
StatusOr<GrpcServer> start_grpc_server(const Settings& settings, const std::string& address,
                                       v1::ReconfigService& reconfig, std::optional<TlsMaterial> tls);

}  // namespace veldra::startup
