#pragma once
// A store that answers every call at once, in the calling thread, from a script of answers
// (the fuzz input): the n-th call made, whatever its method, gets the n-th answer. It records
// each call with its request and the status it answered, for properties about the call order.
//
// Script format, a sequence of records: [kind: 1 byte][length: 2 bytes, little-endian][payload].
// Kind below 0xC0: success, the payload is the encoded response message (one that does not parse
// answers INTERNAL, as the client does). Kind 0xC0 and above: status code 1 + kind % 16, with
// the payload as message and as details. Once the script is used up every call is UNAVAILABLE.
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/transport.h"
#include "veldra/store/v1/store_service.pb.h"

namespace veldra::fuzz {

namespace storepb = ::veldra::store::v1;

struct ScriptRecord {
  uint8_t kind = 0;
  std::string_view payload;
};

// Splits a script into its records; a record cut short by the end of the input keeps what there is.
class Script {
 public:
  explicit Script(std::string_view input) : rest_(input) {}
  std::optional<ScriptRecord> next();

 private:
  std::string_view rest_;
};

// Encodes one record (for writing seeds).
std::string script_record(uint8_t kind, std::string_view payload);
inline constexpr uint8_t KIND_OK = 0x00;
inline uint8_t kind_for_error(grpc::StatusCode code) { return static_cast<uint8_t>(0xC0 + (code - 1)); }

struct RecordedCall {
  std::string method;
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<google::protobuf::Message> response;  // as answered (empty unless the status is OK)
  grpc::Status status;
};

// The store as a transport: every call is answered inside start(), in the calling thread.
class ScriptedStore final : public store::StoreTransport {
 public:
  explicit ScriptedStore(Script script) : script_(script) {}

  void start(store::OutgoingCall& call) override;
  const std::vector<RecordedCall>& calls() const { return calls_; }

 private:
  Script script_;
  std::vector<RecordedCall> calls_;
};

}  // namespace veldra::fuzz
