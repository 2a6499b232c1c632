/*
 * Answers store calls from a byte script, without a network: start() takes the next record for
 * each call and turns it into an encoded answer or an error status, then completes the call before
 * returning. One routine serves every method, because the request and answer types are looked up
 * in the generated descriptors by the call's path. A request that names an unknown method or does
 * not parse aborts the process, so that the fuzzer reports it. Records are drawn in call order, so
 * an answer fits only if the caller asks in the order the script expects.
 */
#include "scripted_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace veldra::fuzz {

std::optional<ScriptRecord> Script::next() {
  if (rest_.empty()) return std::nullopt;
  ScriptRecord record;
  record.kind = static_cast<uint8_t>(rest_[0]);
  size_t length = rest_.size() > 1 ? static_cast<uint8_t>(rest_[1]) : 0;
  // The length is little-endian: header bytes 00 2C 01 give 0x2C + 0x01 * 256 = 300. A length byte
  // missing at the end of the input counts as zero.
  if (rest_.size() > 2) length |= static_cast<size_t>(static_cast<uint8_t>(rest_[2])) << 8;
  rest_.remove_prefix(std::min<size_t>(3, rest_.size()));
  // A length of 300 with 10 bytes left becomes 10. The payload is a view into the input, so the
  // input must outlive the record.
  length = std::min(length, rest_.size());
  record.payload = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return record;
}

std::string script_record(uint8_t kind, std::string_view payload) {
  std::string out;
  out += static_cast<char>(kind);
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>((payload.size() >> 8) & 0xFF);
  out += payload;
  return out;
}

namespace {

// A fresh message of the method's request or answer type, found by the call's path.
std::unique_ptr<google::protobuf::Message> message_of(std::string_view path, bool answer) {
  // Nothing else in this program names the service's own file, so without this reference the
  // linker leaves it out and the pool knows none of the store's methods.
  static const auto* const service_file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      descriptor_table_veldra_2fstore_2fv1_2fstore_5fservice_2eproto.filename);
  if (service_file == nullptr) std::abort();
  // Turns the path into a full descriptor name: "/veldra.store.v1.Store/FindDevice" becomes
  // "veldra.store.v1.Store.FindDevice".
  std::string name(path.substr(1));
  std::replace(name.begin(), name.end(), '/', '.');
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  if (method == nullptr) {
    std::fprintf(stderr, "the service called an unknown store method %s\n", name.c_str());
    std::abort();
  }
  const auto* type = answer ? method->output_type() : method->input_type();
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

}  // namespace

void ScriptedStore::start(store::OutgoingCall& call) {
  const std::string_view path = call.path;
  RecordedCall recorded{std::string(path.substr(path.rfind('/') + 1)), message_of(path, false), nullptr,
                        grpc::Status::OK};
  if (!recorded.request->ParseFromString(call.request)) {
    std::fprintf(stderr, "the service sent a request that does not parse\n");
    std::abort();
  }
  const auto record = script_.next();
  if (!record) {
    recorded.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the scripted store has no more answers");
    call.status = recorded.status;
  } else if (record->kind < 0xC0) {
    recorded.response = message_of(path, true);
    // The raw bytes go to the call whether or not they parse here. This trial parse decides what
    // is recorded.
    if (recorded.response->ParseFromArray(record->payload.data(), static_cast<int>(record->payload.size()))) {
      call.answer = std::string(record->payload);
    } else {
      recorded.response.reset();
      // What the client makes of an answer that does not parse.
      recorded.status = grpc::Status(grpc::StatusCode::INTERNAL, "Failed to deserialize message.");
      call.answer = std::string(record->payload);
    }
  } else {
    const std::string text(record->payload);
    // Kind 0xC4 is 196, and 196 % 16 = 4, so the code is 5, NOT_FOUND. The result stays within 1
    // to 16, so an error record can never turn into OK.
    recorded.status = grpc::Status(static_cast<grpc::StatusCode>(1 + record->kind % 16), text, text);
    call.status = recorded.status;
  }
  // Recorded before complete(), so code that runs on completion already finds this call in
  // calls().
  calls_.push_back(std::move(recorded));
  call.complete();
}

}  // namespace veldra::fuzz
