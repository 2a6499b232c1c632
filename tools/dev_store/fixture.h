#pragma once
// Loading a fleet from a JSON fixture: one top-level object whose members are arrays of records
// in the protobuf JSON mapping ("devices", "chassis", "hats", "fanProfiles", "subscriptions",
// "lambdas", "lambdaTriggerTypes", "serviceInstances", "files"). A file entry is
// {"fileInfo": {FileInfo}, "contents": "text"}. Every array is optional.
#include <optional>
#include <string>
#include <string_view>

#include "store_double/fleet.h"

namespace veldra::dev_store {

namespace storepb = ::veldra::store::v1;
using store_double::Fleet;
using store_double::RecordList;
using store_double::StoredFile;

struct LoadedFleet {
  std::optional<Fleet> fleet;
  // When `fleet` is empty: "FILE: ARRAY[INDEX] (line L): problem", naming the field where
  // the problem lies, or "FILE:LINE:COLUMN: problem" for malformed JSON.
  std::string error;
};

// `source` names the text in errors (normally the file name).
LoadedFleet parse_fixture(std::string_view source, std::string_view text);
LoadedFleet load_fixture(const std::string& path);

}  // namespace veldra::dev_store
