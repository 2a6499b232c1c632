/*
 * Builds a stored file, hashing its bytes before they are moved into the record.
 */
#include "store_double/fleet.h"

#include "text/md5.h"

namespace veldra::store_double {

StoredFile stored_file(storepb::FileInfo info, std::string contents) {
  std::string hash = md5_digest(contents);
  return {std::move(info), std::move(contents), std::move(hash)};
}

}  // namespace veldra::store_double
