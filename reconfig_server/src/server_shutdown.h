#pragma once
#include <grpcpp/grpcpp.h>

#include <chrono>

namespace veldra {

// Stops `server`, cancelling the calls still running at `deadline`.
void shut_down(grpc::Server& server, std::chrono::system_clock::time_point deadline);

}  // namespace veldra
