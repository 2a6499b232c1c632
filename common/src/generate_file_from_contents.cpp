/*
 * Turns a file's name and text into its stored record by looking it up first and uploading only on
 * a miss, with a failure of either call returned as that call's status.
 */
#include "generate_file_from_contents.h"

#include "md5.h"
#include "store_client.h"

namespace veldra {

Task<StatusOr<storepb::FileInfo>> generate_file_from_contents(StoreClient& store, const std::string& filename,
                                                              const std::string& contents) {
  const std::string digest = md5_digest(contents);
  // The store's size fields are 32 bits wide: the low 32 bits of the length.
  const auto length = static_cast<uint32_t>(contents.size());

  storepb::FindFileInfosRequest find;
  auto* filter = find.mutable_filter();
  filter->set_filename(filename);
  filter->set_hash(digest);
  filter->set_length(length);
  auto found = co_await store.find_file_infos(std::move(find));
  if (!found.ok()) co_return found.status();
  // Returning here keeps a repeated call from uploading contents the store already has; of several
  // matches the first is used.
  if (found->file_infos_size() > 0) co_return found->file_infos(0);

  storepb::StreamUploadedFileRequest upload;
  upload.mutable_file_info()->set_filename(filename);
  upload.mutable_file_info()->set_size(length);
  upload.set_chunk(contents);
  auto uploaded = co_await store.stream_uploaded_file(std::move(upload));
  if (!uploaded.ok()) co_return uploaded.status();
  // Success of the call does not guarantee a record in the reply, so its absence is reported as an
  // error.
  if (!uploaded->has_file_info()) {
    co_return missing_record("StreamUploadedFile", "file_info", filename);
  }
  co_return std::move(*uploaded->mutable_file_info());
}

}  // namespace veldra
