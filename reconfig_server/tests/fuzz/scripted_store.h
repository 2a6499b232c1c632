#pragma once
// A store that answers every call at once, in the calling thread, from a script of answers
// (the fuzz input): the n-th call made, whatever its method, gets the n-th answer. It records
// each call with its request and the status it answered, for properties about the call order.
//
// Script format, a sequence of records: [kind: 1 byte][length: 2 bytes, little-endian][payload].
// Kind below 0xC0: success, the payload is the encoded response message (one that does not parse
// answers INTERNAL, as the framework does). Kind 0xC0 and above: status code 1 + kind % 16, with
// the payload as message and as details. Once the script is used up every call is UNAVAILABLE.
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veldra/store/v1/store_service.grpc.pb.h"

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

class ScriptedStore final : public storepb::Store::StubInterface {
 public:
  explicit ScriptedStore(Script script);
  ~ScriptedStore() override;

  async_interface* async() override;
  const std::vector<RecordedCall>& calls() const { return calls_; }

  // Answers the next call: records it and fills `response` when the answer is a success.
  grpc::Status answer(const char* method, const google::protobuf::Message& request,
                      google::protobuf::Message* response);

#define VELDRA_SCRIPTED_STORE_SYNC(Method)                                                                 \
  grpc::Status Method(grpc::ClientContext*, const storepb::Method##Request&, storepb::Method##Response*) \
      override;
  VELDRA_SCRIPTED_STORE_SYNC(Noop)
  VELDRA_SCRIPTED_STORE_SYNC(FindDevice)
  VELDRA_SCRIPTED_STORE_SYNC(FindDeviceConfig)
  VELDRA_SCRIPTED_STORE_SYNC(CreateOrFindDeviceConfig)
  VELDRA_SCRIPTED_STORE_SYNC(FindChassis)
  VELDRA_SCRIPTED_STORE_SYNC(FindHat)
  VELDRA_SCRIPTED_STORE_SYNC(FindFanProfile)
  VELDRA_SCRIPTED_STORE_SYNC(FindSubscription)
  VELDRA_SCRIPTED_STORE_SYNC(FindServiceInstances)
  VELDRA_SCRIPTED_STORE_SYNC(FindFileInfos)
  VELDRA_SCRIPTED_STORE_SYNC(FindLambdas)
  VELDRA_SCRIPTED_STORE_SYNC(FindLambdaTriggerType)
#undef VELDRA_SCRIPTED_STORE_SYNC

 private:
  class Async;
  class UploadWriter;

#define VELDRA_SCRIPTED_STORE_RAW(Method)                                                                       \
  grpc::ClientAsyncResponseReaderInterface<storepb::Method##Response>* Async##Method##Raw(                       \
      grpc::ClientContext*, const storepb::Method##Request&, grpc::CompletionQueue*) override;                     \
  grpc::ClientAsyncResponseReaderInterface<storepb::Method##Response>* PrepareAsync##Method##Raw(                \
      grpc::ClientContext*, const storepb::Method##Request&, grpc::CompletionQueue*) override;
  VELDRA_SCRIPTED_STORE_RAW(Noop)
  VELDRA_SCRIPTED_STORE_RAW(FindDevice)
  VELDRA_SCRIPTED_STORE_RAW(FindDeviceConfig)
  VELDRA_SCRIPTED_STORE_RAW(CreateOrFindDeviceConfig)
  VELDRA_SCRIPTED_STORE_RAW(FindChassis)
  VELDRA_SCRIPTED_STORE_RAW(FindHat)
  VELDRA_SCRIPTED_STORE_RAW(FindFanProfile)
  VELDRA_SCRIPTED_STORE_RAW(FindSubscription)
  VELDRA_SCRIPTED_STORE_RAW(FindServiceInstances)
  VELDRA_SCRIPTED_STORE_RAW(FindFileInfos)
  VELDRA_SCRIPTED_STORE_RAW(FindLambdas)
  VELDRA_SCRIPTED_STORE_RAW(FindLambdaTriggerType)
#undef VELDRA_SCRIPTED_STORE_RAW
  grpc::ClientWriterInterface<storepb::StreamUploadedFileRequest>* StreamUploadedFileRaw(
      grpc::ClientContext*, storepb::StreamUploadedFileResponse*) override;
  grpc::ClientAsyncWriterInterface<storepb::StreamUploadedFileRequest>* AsyncStreamUploadedFileRaw(
      grpc::ClientContext*, storepb::StreamUploadedFileResponse*, grpc::CompletionQueue*, void*) override;
  grpc::ClientAsyncWriterInterface<storepb::StreamUploadedFileRequest>* PrepareAsyncStreamUploadedFileRaw(
      grpc::ClientContext*, storepb::StreamUploadedFileResponse*, grpc::CompletionQueue*) override;

  Script script_;
  std::vector<RecordedCall> calls_;
  std::unique_ptr<Async> async_;
  std::vector<std::unique_ptr<UploadWriter>> uploads_;
};

}  // namespace veldra::fuzz
