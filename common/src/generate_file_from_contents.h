#pragma once
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "status_or.h"
#include "task.h"
#include "store_client.h"

namespace veldra {

// Returns the stored file with exactly this name and these contents: one the store already
// holds (matched by name, MD5 and length), or a new one uploaded in a single message.
Task<StatusOr<storepb::FileInfo>> generate_file_from_contents(StoreClient& store, const std::string& filename,
                                                              const std::string& contents);

}  // namespace veldra
