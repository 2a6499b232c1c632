#pragma once
// Splits the outer layers of a JSON document into the raw text of their values, so that each
// record can be handed to the protobuf JSON parser on its own and its errors tied to it.
// Only the structure is checked here; the values are parsed by whoever receives them.
#include <string>
#include <string_view>
#include <vector>

namespace veldra::dev_store {

struct JsonMember {
  std::string key;
  std::string_view value;  // raw text, a view into the document
};

struct JsonSplit {
  std::string error;                    // empty on success; otherwise "LINE:COLUMN: problem"
  std::vector<JsonMember> members;      // for split_object
  std::vector<std::string_view> items;  // for split_array
};

// `text` must be a view into `document` (positions in errors are counted in `document`).
JsonSplit split_object(std::string_view document, std::string_view text);
JsonSplit split_array(std::string_view document, std::string_view text);

// "LINE:COLUMN" (both from 1) of the first character of `at`, a view into `document`.
std::string position_of(std::string_view document, std::string_view at);

}  // namespace veldra::dev_store
