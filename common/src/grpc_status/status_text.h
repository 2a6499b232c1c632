#pragma once
// gRPC status codes as people and metrics read them.
#include <grpcpp/support/status.h>

#include <cstddef>
#include <string>

namespace veldra {

// gRPC status codes 0 (OK) to 16 (UNAUTHENTICATED), the codes status_code_name names.
inline constexpr size_t STATUS_CODE_COUNT = 17;

// "NOT_FOUND", "UNAVAILABLE", ...; the number as text for codes outside the list.
std::string status_code_name(grpc::StatusCode code);

// "NOT_FOUND: device \"x\" not found"
std::string describe_status(const grpc::Status& status);

}  // namespace veldra
