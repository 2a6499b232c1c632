/*
 * Turns script text into file records and later collects the records for a configuration's file
 * ids. The lookup by name, digest and length comes first, and the policy acts only when nothing
 * matches. The uploading policy sends the contents to the store. The planning policy keeps its
 * made-up records in memory, so the same object must serve both steps: its find_infos can only
 * return placeholders that its own add_missing created.
 */
#include "generate_config/script_files.h"

#include <algorithm>

#include "text/md5_cache.h"

namespace veldra::generate_config {

namespace {

// Both the making and the recognising of placeholder ids rest on this prefix and the closing '>',
// so they must change together.
constexpr std::string_view PLACEHOLDER_PREFIX = "<new file: ";

Task<StatusOr<google::protobuf::RepeatedPtrField<storepb::FileInfo>>> find_by_ids(
    StoreClient& store, const google::protobuf::RepeatedPtrField<std::string>& ids) {
  storepb::FindFileInfosRequest request;
  *request.mutable_filter()->mutable_ids() = ids;
  auto found = co_await store.find_file_infos(request);
  if (!found.ok()) co_return found.status();
  co_return std::move(*found->mutable_file_infos());
}

}  // namespace

std::string placeholder_file_id(const std::string& filename) {
  return std::string(PLACEHOLDER_PREFIX) + filename + ">";
}

// Only the two ends are tested, so a numbered id such as "<new file: a.py #2>" counts too.
bool is_placeholder_file_id(const std::string& id) { return id.starts_with(PLACEHOLDER_PREFIX) && id.ends_with('>'); }

Task<StatusOr<storepb::FileInfo>> generate_file_from_contents(StoreClient& store, ScriptFiles& policy,
                                                              const std::string& filename,
                                                              const std::string& contents) {
  // The same scripts come with call after call: their digests are remembered.
  const std::string digest = md5_digest_cached(contents);
  // The store's size fields are 32 bits wide: the low 32 bits of the length.
  const auto length = static_cast<uint32_t>(contents.size());

  storepb::FindFileInfosRequest find;
  auto* filter = find.mutable_filter();
  filter->set_filename(filename);
  filter->set_hash(digest);
  filter->set_length(length);
  auto found = co_await store.find_file_infos(find);
  // A failed lookup ends here, so an error is never taken for a missing file and nothing is added
  // because of it.
  if (!found.ok()) co_return found.status();
  // When several records match, the first one is used.
  if (found->file_infos_size() > 0) co_return std::move(*found->mutable_file_infos(0));
  auto added = co_await policy.add_missing(store, filename, contents, digest, length);
  co_return added;
}

Task<StatusOr<storepb::FileInfo>> UploadScriptFiles::add_missing(StoreClient& store, const std::string& filename,
                                                                 const std::string& contents, const std::string& digest,
                                                                 uint32_t size) {
  storepb::StreamUploadedFileRequest upload;
  upload.mutable_file_info()->set_filename(filename);
  upload.mutable_file_info()->set_size(size);
  upload.set_chunk(contents);
  auto uploaded = co_await store.stream_uploaded_file(upload);
  if (!uploaded.ok()) co_return uploaded.status();
  // A call can succeed and still carry no record; that becomes a failure, so callers never get an
  // empty record as if it were a stored file.
  if (!uploaded->has_file_info()) {
    co_return missing_record("StreamUploadedFile", "file_info", filename);
  }
  co_return std::move(*uploaded->mutable_file_info());
}

Task<StatusOr<google::protobuf::RepeatedPtrField<storepb::FileInfo>>> UploadScriptFiles::find_infos(
    StoreClient& store, const google::protobuf::RepeatedPtrField<std::string>& ids) {
  auto found = co_await find_by_ids(store, ids);
  co_return found;
}

Task<StatusOr<storepb::FileInfo>> PlanScriptFiles::add_missing(StoreClient&, const std::string& filename,
                                                               const std::string&, const std::string& digest,
                                                               uint32_t size) {
  // A repeat of the same file returns the earlier record, id included, and notes no second upload.
  for (const auto& pending : pending_) {
    const auto& info = pending.info;
    if (info.filename() == filename && pending.digest == digest && info.size() == size) co_return info;
  }
  // Two different files of one name each get their own placeholder.
  std::string id = placeholder_file_id(filename);
  // Ids are compared, not filenames, because a file really named "a.py #2" may already own the id
  // that numbering would produce for "a.py".
  const auto taken = [&](const std::string& candidate) {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.info.id() == candidate; });
  };
  // Three different files named a.py get "<new file: a.py>", then "#2" and "#3" before the closing
  // '>'. The loop ends because pending_ is finite.
  for (int n = 2; taken(id); ++n) id = placeholder_file_id(filename + " #" + std::to_string(n));

  storepb::FileInfo info;
  info.set_id(id);
  info.set_filename(filename);
  info.set_size(size);
  // The digest is kept beside the record, which is not given one here, so that the search above
  // can compare it.
  pending_.push_back({digest, info});
  uploads_.push_back({filename, size, id});
  co_return info;
}

Task<StatusOr<google::protobuf::RepeatedPtrField<storepb::FileInfo>>> PlanScriptFiles::find_infos(
    StoreClient& store, const google::protobuf::RepeatedPtrField<std::string>& ids) {
  google::protobuf::RepeatedPtrField<std::string> stored_ids;
  for (const auto& id : ids) {
    // Placeholders are held back from the request since the store has no record of them.
    if (!is_placeholder_file_id(id)) *stored_ids.Add() = id;
  }
  google::protobuf::RepeatedPtrField<storepb::FileInfo> infos;
  // The store is asked about the files it has; with none left there is nothing to ask.
  if (!stored_ids.empty()) {
    auto found = co_await find_by_ids(store, stored_ids);
    if (!found.ok()) co_return found.status();
    infos = std::move(*found);
  }
  // Placeholder records follow the stored ones, in the order they were created and not in the
  // order of `ids`. Walking pending_ adds each record at most once, even if `ids` repeats it.
  for (const auto& pending : pending_) {
    if (std::find(ids.begin(), ids.end(), pending.info.id()) != ids.end()) *infos.Add() = pending.info;
  }
  co_return infos;
}

}  // namespace veldra::generate_config
