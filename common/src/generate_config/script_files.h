#pragma once
// The script files of a configuration. Inline script text becomes a stored file: one the store
// already holds (matched by name, MD5 and length) or, when it holds none, what the policy makes
// of it: the service uploads it, a plan only notes what would be uploaded.
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/status_or.h"
#include "runtime/task.h"
#include "store/store_client.h"

namespace veldra::generate_config {

class ScriptFiles {
 public:
  virtual ~ScriptFiles() = default;
  // A file the store does not hold: `digest` is its MD5 (16 raw bytes), `size` the low 32 bits
  // of its length.
  virtual Task<StatusOr<storepb::FileInfo>> add_missing(StoreClient& store, const std::string& filename,
                                                        const std::string& contents, const std::string& digest,
                                                        uint32_t size) = 0;
  // The records of the configuration's files (`ids` not empty), as the configuration carries them.
  virtual Task<StatusOr<google::protobuf::RepeatedPtrField<storepb::FileInfo>>> find_infos(
      StoreClient& store, const google::protobuf::RepeatedPtrField<std::string>& ids) = 0;
};

// The service's policy: a missing file is uploaded in a single message; the records are the
// store's answer to one FindFileInfos by ids.
class UploadScriptFiles final : public ScriptFiles {
 public:
  Task<StatusOr<storepb::FileInfo>> add_missing(StoreClient& store, const std::string& filename,
                                                const std::string& contents, const std::string& digest,
                                                uint32_t size) override;
  Task<StatusOr<google::protobuf::RepeatedPtrField<storepb::FileInfo>>> find_infos(
      StoreClient& store, const google::protobuf::RepeatedPtrField<std::string>& ids) override;
};

// A plan's policy: nothing is written. A missing file gets a placeholder id that no store
// issues (the same one for the same name, digest and size, as the second lookup of a real run
// would find the first upload); its record is made here, the others are read as the service
// reads them.
class PlanScriptFiles final : public ScriptFiles {
 public:
  struct Upload {
    std::string filename;
    uint32_t size = 0;
    std::string placeholder_id;
  };

  Task<StatusOr<storepb::FileInfo>> add_missing(StoreClient& store, const std::string& filename,
                                                const std::string& contents, const std::string& digest,
                                                uint32_t size) override;
  Task<StatusOr<google::protobuf::RepeatedPtrField<storepb::FileInfo>>> find_infos(
      StoreClient& store, const google::protobuf::RepeatedPtrField<std::string>& ids) override;

  // The uploads a real run would make, in the order it would make them.
  const std::vector<Upload>& uploads() const { return uploads_; }

 private:
  struct Pending {
    std::string digest;
    storepb::FileInfo info;
  };
  std::vector<Pending> pending_;
  std::vector<Upload> uploads_;
};

// The placeholder id of a file a plan would upload: "<new file: NAME>".
std::string placeholder_file_id(const std::string& filename);
bool is_placeholder_file_id(const std::string& id);

// Returns the stored file with exactly this name and these contents: one the store already
// holds, else what `policy` makes of it.
Task<StatusOr<storepb::FileInfo>> generate_file_from_contents(StoreClient& store, ScriptFiles& policy,
                                                              const std::string& filename, const std::string& contents);

}  // namespace veldra::generate_config
