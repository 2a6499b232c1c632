/*
 * Answers reflection requests from descriptors indexed once at start-up. SchemaIndex::build fills
 * a pool, which resolves names, and a map of encoded bytes, which is what clients are sent. Each
 * call gets a ReflectionStream that reads a request, has ReflectionService::answer look it up and
 * writes the result before it reads again. The index does not change after build, so concurrent
 * streams use it without a lock.
 */
#include "listener/reflection.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>

namespace veldra {

namespace pb = google::protobuf;
namespace rv1 = grpc::reflection::v1;

StatusOr<std::unique_ptr<SchemaIndex>> SchemaIndex::build(std::string_view descriptor_set) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the embedded descriptor set cannot be decoded");
  }
  // The reflection protocol's own file, so that clients can resolve it too.
  pb::FileDescriptorProto reflection_file;
  rv1::ServerReflectionRequest::descriptor()->file()->CopyTo(&reflection_file);
  *set.add_file() = reflection_file;

  auto index = std::make_unique<SchemaIndex>();
  for (const auto& file : set.file()) {
    // The first file of a name wins. If the set already carries the reflection protocol's file,
    // the copy appended above is skipped here.
    if (index->encoded_files_.count(file.name()) != 0) continue;
    // BuildFile resolves imports only against files already in the pool, so the set must list a
    // file after its imports; otherwise this returns null and the build fails.
    if (index->pool_.BuildFile(file) == nullptr) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "the embedded descriptor set holds an invalid file: " + file.name());
    }
    // Filled in step with the pool: a file found in pool_ has its bytes here, which
    // file_with_imports relies on when it dereferences find() unchecked.
    index->encoded_files_.emplace(file.name(), file.SerializeAsString());
  }
  return index;
}

std::optional<std::vector<std::string>> SchemaIndex::file_with_imports(const std::string& filename) const {
  const pb::FileDescriptor* root = pool_.FindFileByName(filename);
  if (root == nullptr) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::vector<const pb::FileDescriptor*> stack{root};
  // Depth-first walk with an explicit stack. If a imports b and c, and both import d, the result
  // is a, b, d, c: d is pushed twice, and the second one is dropped by the check on `seen`.
  while (!stack.empty()) {
    const pb::FileDescriptor* file = stack.back();
    stack.pop_back();
    if (!seen.insert(file->name()).second) continue;
    out.push_back(encoded_files_.find(file->name())->second);
    // Pushed in reverse, so that the first import is popped first.
    for (int i = file->dependency_count() - 1; i >= 0; --i) stack.push_back(file->dependency(i));
  }
  return out;
}

std::optional<std::string> SchemaIndex::file_containing_symbol(std::string_view symbol) const {
  // A leading dot marks a fully-qualified name in descriptors, but the pool looks names up without
  // it: ".pkg.Msg" becomes "pkg.Msg".
  if (symbol.starts_with('.')) symbol.remove_prefix(1);
  const pb::FileDescriptor* file = pool_.FindFileContainingSymbol(std::string(symbol));
  if (file == nullptr) return std::nullopt;
  return file->name();
}

bool SchemaIndex::has_message_type(std::string_view name) const {
  return pool_.FindMessageTypeByName(std::string(name)) != nullptr;
}

rv1::ServerReflectionResponse ReflectionService::answer(const rv1::ServerReflectionRequest& request) const {
  rv1::ServerReflectionResponse response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  // A failed lookup is an ordinary response carrying an error, so the stream stays open for the
  // client's next request.
  auto error = [&](grpc::StatusCode code, std::string message) {
    auto* e = response.mutable_error_response();
    e->set_error_code(static_cast<int32_t>(code));
    e->set_error_message(std::move(message));
  };
  auto send_file = [&](const std::string& filename) {
    auto files = index_->file_with_imports(filename);
    if (!files) return error(grpc::StatusCode::NOT_FOUND, "File not found.");
    auto* out = response.mutable_file_descriptor_response();
    for (auto& bytes : *files) out->add_file_descriptor_proto(std::move(bytes));
  };

  switch (request.message_request_case()) {
    case rv1::ServerReflectionRequest::kFileByFilename:
      send_file(request.file_by_filename());
      break;
    case rv1::ServerReflectionRequest::kFileContainingSymbol:
      if (auto file = index_->file_containing_symbol(request.file_containing_symbol())) {
        send_file(*file);
      } else {
        error(grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      }
      break;
    case rv1::ServerReflectionRequest::kFileContainingExtension:
      // The schema declares no extensions.
      error(grpc::StatusCode::NOT_FOUND, "Extension not found.");
      break;
    case rv1::ServerReflectionRequest::kAllExtensionNumbersOfType:
      if (index_->has_message_type(request.all_extension_numbers_of_type())) {
        // Naming the type with an empty number list says that the type exists and has no
        // extensions.
        response.mutable_all_extension_numbers_response()->set_base_type_name(request.all_extension_numbers_of_type());
      } else {
        error(grpc::StatusCode::NOT_FOUND, "Type not found.");
      }
      break;
    case rv1::ServerReflectionRequest::kListServices:
      for (const auto& name : service_names_) response.mutable_list_services_response()->add_service()->set_name(name);
      break;
    case rv1::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      error(grpc::StatusCode::INVALID_ARGUMENT, "No message request set.");
      break;
  }
  return response;
}

namespace {

// Reads a request, writes its answer, and repeats until the client half-closes.
class ReflectionStream final
    : public grpc::ServerBidiReactor<rv1::ServerReflectionRequest, rv1::ServerReflectionResponse> {
 public:
  // Only one read or write is in flight at a time: each callback starts the next step. The
  // messages are members because gRPC uses them until the matching callback runs.
  explicit ReflectionStream(const ReflectionService& service) : service_(service) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    // No further request can be read, normally because the client half-closed, so the call ends
    // with OK.
    if (!ok) return Finish(grpc::Status::OK);
    response_ = service_.answer(request_);
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
    StartRead(&request_);
  }
  // gRPC's last callback on this object, which ServerReflectionInfo allocated with new; nothing
  // may touch it afterwards.
  void OnDone() override { delete this; }

 private:
  const ReflectionService& service_;
  rv1::ServerReflectionRequest request_;
  rv1::ServerReflectionResponse response_;
};

}  // namespace

grpc::ServerBidiReactor<rv1::ServerReflectionRequest, rv1::ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext*) {
  return new ReflectionStream(*this);
}

}  // namespace veldra
