#pragma once
// gRPC status codes as people and metrics read them.
#include <grpcpp/support/status.h>

#include <string>

namespace veldra {

// "NOT_FOUND", "UNAVAILABLE", ...; the number as text for codes outside the list.
std::string status_code_name(grpc::StatusCode code);

// "NOT_FOUND: device \"x\" not found"
std::string describe_status(const grpc::Status& status);

}  // namespace veldra
