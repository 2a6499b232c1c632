#pragma once
// How the server reads a gRPC request and writes what it says back, as pure functions and one
// small framing reader, so the tests can pin each refusal down with its exact words.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace veldra::h2_server {

// grpc-timeout: 1 to 8 ASCII digits and a unit (H, M, S, m, u, n). Anything else is nullopt: a
// malformed header is ignored and the call runs without a deadline.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view text);

// grpc-message on the wire: bytes outside printable ASCII, and '%', as %XX.
std::string percent_encode(std::string_view text);

// Standard alphabet with padding, for grpc-status-details-bin.
std::string base64_encode(std::string_view bytes);

// The refusal of a request whose grpc-encoding is `encoding`, or nothing when it is served
// (none, or identity). The refusal carries grpc-accept-encoding "identity".
std::optional<grpc::Status> refuse_encoding(const std::optional<std::string>& encoding);

// The messages of a request body, one after another: the 5-byte prefix (compression flag, length
// big-endian), then the bytes. Refuses a flag other than 0 and 1, a flag of 1 (the request says it
// is compressed and none is accepted), and a declared length above the limit, as soon as the
// prefix is in, before the message's bytes are.
class MessageReader {
 public:
  // `keep_only_first`: a unary request, whose messages after the first are checked and dropped.
  MessageReader(size_t max_message_bytes, bool keep_only_first)
      : max_message_bytes_(max_message_bytes), keep_only_first_(keep_only_first) {}

  // Takes more of the body. Not OK: the request is refused with that status; nothing more is
  // to be taken.
  grpc::Status append(std::string_view bytes);
  // The next whole message not yet taken, in order.
  std::optional<std::string> next();
  // The body has ended: INTERNAL "Unexpected EOF decoding stream." when it ended inside a
  // message (or its prefix), OK otherwise.
  grpc::Status at_end() const;
  // Whole messages read so far, kept or dropped.
  size_t completed() const { return completed_; }

 private:
  bool keeping() const { return !(keep_only_first_ && completed_ > 0); }

  size_t max_message_bytes_;
  bool keep_only_first_;
  std::string partial_;           // the message in progress, its prefix first
  std::optional<size_t> length_;  // of the message in progress, once its prefix is in
  size_t got_ = 0;                // of its bytes, kept or not
  std::deque<std::string> ready_;
  size_t completed_ = 0;
};

}  // namespace veldra::h2_server
