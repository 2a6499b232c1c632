/*
 * Turns gRPC status codes into their standard names, and a whole status into its name and message
 * joined by a colon.
 */
#include "grpc_status/status_text.h"

namespace veldra {

std::string status_code_name(grpc::StatusCode code) {
  // The 17 named cases match STATUS_CODE_COUNT in the header, so the two must change together.
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    // A code without a case becomes its decimal number, for example 42 gives "42". Because of this
    // branch, a forgotten case shows up as a number at run time rather than as a compiler warning.
    default:
      return std::to_string(static_cast<int>(code));
  }
}

std::string describe_status(const grpc::Status& status) {
  // The separator is added even when the message is empty, so a default status reads "OK: ".
  return status_code_name(status.error_code()) + ": " + status.error_message();
}

}  // namespace veldra
