#pragma once
// The gRPC-over-HTTP/2 encodings the session reads and writes, as pure functions so the tests
// can pin them down one by one: the grpc-timeout header, grpc-message's percent encoding,
// grpc-status-details-bin's base64, and how HTTP/2-level outcomes become call statuses.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veldra::store::h2 {

// At most 8 digits and a unit (n, u, m, S, M, H), rounded up to the first unit that fits, so the
// store never sees less time than the caller has. Zero or less becomes "1n": the call is still
// sent and the store answers DEADLINE_EXCEEDED.
std::string encode_grpc_timeout(std::chrono::nanoseconds remaining);

// "%XX" sequences become their byte; anything else, including a '%' not followed by two hex
// digits, stays as it is (gRPC's rule: a bad escape is not an error).
std::string percent_decode(std::string_view text);

// Standard alphabet, with or without '=' padding. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// 0..16 written as plain decimal digits; nullopt otherwise.
std::optional<grpc::StatusCode> parse_grpc_status(std::string_view text);

// The status of an answer that carries no grpc-status, from its HTTP status.
grpc::StatusCode status_from_http(int http_status);

// "application/grpc", optionally followed by "+format" or parameters.
bool is_grpc_content_type(std::string_view value);

// An HTTP/2 error code's name ("CANCEL"), or its number in hex for codes without one.
std::string h2_error_name(uint32_t code);

// The status of a call whose stream the store reset with `code` (REFUSED_STREAM is not mapped
// here: such a call was never processed and goes elsewhere).
grpc::StatusCode status_from_reset(uint32_t code);

}  // namespace veldra::store::h2
