#pragma once
// gRPC server reflection, protocol v1, answered from the embedded schema descriptor set plus
// the reflection protocol's own descriptor.
#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "runtime/status_or.h"

namespace veldra {

// The files of a descriptor set by name, with a pool to resolve symbols. Immutable once built.
class SchemaIndex {
 public:
  // Builds the index from an encoded FileDescriptorSet, or says why it cannot.
  static StatusOr<std::unique_ptr<SchemaIndex>> build(std::string_view descriptor_set);

  // The encoded FileDescriptorProto of `filename` followed by those of its transitive imports.
  std::optional<std::vector<std::string>> file_with_imports(const std::string& filename) const;
  // The file that declares a fully-qualified symbol (message, field, enum, value, service, method).
  std::optional<std::string> file_containing_symbol(std::string_view symbol) const;
  bool has_message_type(std::string_view name) const;

 private:
  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string, std::less<>> encoded_files_;
};

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  ReflectionService(std::shared_ptr<const SchemaIndex> index, std::vector<std::string> service_names)
      : index_(std::move(index)), service_names_(std::move(service_names)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // One answer; pure given the index.
  grpc::reflection::v1::ServerReflectionResponse answer(
      const grpc::reflection::v1::ServerReflectionRequest& request) const;

 private:
  std::shared_ptr<const SchemaIndex> index_;
  std::vector<std::string> service_names_;
};

}  // namespace veldra
