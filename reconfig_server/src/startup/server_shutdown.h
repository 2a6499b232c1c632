#pragma once
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <thread>

namespace veldra {

// Stops `server` on a thread of its own, returned to be joined; the calls still running at
// `deadline` are cancelled.
std::thread shut_down_in_background(grpc::Server& server, std::chrono::system_clock::time_point deadline);

}  // namespace veldra
