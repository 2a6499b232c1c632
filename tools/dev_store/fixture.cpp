/*
 * Turns a JSON fixture into a Fleet, stopping at the first problem. load_fixture reads the whole
 * file and passes it to parse_fixture, which splits the outer object into named arrays, picks a
 * loader for each name from one table, and splits each array into raw record texts. A loader
 * parses one record with protobuf, checks its id and appends it to its list in the Fleet; it
 * answers with an empty string or the problem. Record texts stay views into the source, so an
 * error can be traced to its line, and the source has to outlive the parsing.
 */
#include "fixture.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "json_split.h"

namespace veldra::dev_store {
namespace {

using google::protobuf::util::JsonStringToMessage;

// Where a record sits, for error texts: "devices[2] (line 14)".
struct RecordPlace {
  std::string_view document;
  std::string section;
  size_t index;
  std::string_view text;

  std::string name() const { return section + "[" + std::to_string(index) + "]"; }
  std::string describe() const { return name() + " (line " + line() + ")"; }
  std::string line() const {
    // position_of gives "LINE:COLUMN", so "14:5" is cut to "14" here.
    const std::string pos = position_of(document, text);
    return pos.substr(0, pos.find(':'));
  }
};

// Parses one record; the empty string on success, else the problem (naming the field).
template <class Record>
std::string parse_record(std::string_view text, Record& record) {
  auto status = JsonStringToMessage(text, &record);
  if (status.ok()) return {};
  return std::string(status.message());
}

// Refuses an empty id and one already in this list. Each list is searched on its own, so records
// in different sections may share an id.
template <class Record>
std::string add_record(const RecordPlace& place, RecordList<Record>& list, Record record) {
  if (record.id().empty()) return "id: missing or empty";
  const long earlier = list.position(record.id());
  if (earlier >= 0) {
    return "id: \"" + record.id() + "\" is already used by " + place.section + "[" + std::to_string(earlier) + "]";
  }
  list.add(std::move(record));
  return {};
}

template <class Record>
std::string load_plain(const RecordPlace& place, RecordList<Record>& list) {
  Record record;
  if (std::string problem = parse_record(place.text, record); !problem.empty()) return problem;
  return add_record(place, list, std::move(record));
}

std::string load_file(const RecordPlace& place, RecordList<StoredFile>& files) {
  JsonSplit entry = split_object(place.document, place.text);
  if (!entry.error.empty()) return entry.error;
  StoredFile file;
  // Optional, so that an empty string given as contents is told apart from no contents at all.
  std::optional<std::string> contents;
  bool has_info = false;
  for (const JsonMember& member : entry.members) {
    if (member.key == "fileInfo") {
      if (std::string problem = parse_record(member.value, file.info); !problem.empty()) {
        return "fileInfo: " + problem;
      }
      has_info = true;
    } else if (member.key == "contents") {
      google::protobuf::StringValue text;
      if (!JsonStringToMessage(member.value, &text).ok()) return "contents: expected a string";
      contents = text.value();
    } else {
      return member.key + ": unknown member of a file entry (expected fileInfo and contents)";
    }
  }
  if (!has_info) return "fileInfo: missing";
  if (!contents) return "contents: missing";
  // A size of 0 counts as not given; any other has to equal the byte count, so a declared 5 with 6
  // bytes of contents is refused.
  if (file.info.size() != 0 && file.info.size() != contents->size()) {
    return "fileInfo.size: " + std::to_string(file.info.size()) + " does not match the " +
           std::to_string(contents->size()) + " bytes of contents";
  }
  file.info.set_size(static_cast<uint32_t>(contents->size()));
  // add_record tests for this too, but would call the field "id"; testing here names its path
  // within the entry.
  if (file.info.id().empty()) return "fileInfo.id: missing or empty";
  return add_record(place, files, store_double::stored_file(std::move(file.info), std::move(*contents)));
}

using SectionLoader = std::function<std::string(const RecordPlace&, Fleet&)>;

// Built on first use and not changed after, so loader_for can return pointers into it. A new
// section needs a row here, and known_sections then lists it in error texts, in table order.
const std::vector<std::pair<std::string, SectionLoader>>& sections() {
  static const std::vector<std::pair<std::string, SectionLoader>> table = {
      {"devices", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.devices); }},
      {"chassis", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.chassis); }},
      {"hats", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.hats); }},
      {"fanProfiles", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.fan_profiles); }},
      {"subscriptions", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.subscriptions); }},
      {"lambdas", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.lambdas); }},
      {"lambdaTriggerTypes", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.lambda_trigger_types); }},
      {"serviceInstances", [](const RecordPlace& p, Fleet& f) { return load_plain(p, f.service_instances); }},
      {"files", [](const RecordPlace& p, Fleet& f) { return load_file(p, f.files); }},
  };
  return table;
}

const SectionLoader* loader_for(const std::string& name) {
  for (const auto& [section, loader] : sections()) {
    if (section == name) return &loader;
  }
  return nullptr;
}

std::string known_sections() {
  std::string names;
  for (const auto& [section, loader] : sections()) names += (names.empty() ? "" : ", ") + section;
  return names;
}

}  // namespace

LoadedFleet parse_fixture(std::string_view source, std::string_view text) {
  const std::string prefix = std::string(source) + ":";
  JsonSplit top = split_object(text, text);
  if (!top.error.empty()) return {std::nullopt, prefix + top.error};

  Fleet fleet;
  for (const JsonMember& member : top.members) {
    const SectionLoader* loader = loader_for(member.key);
    if (loader == nullptr) {
      // A member keeps its key as a decoded copy, not a view, so the position reported is that of
      // the value.
      return {std::nullopt, prefix + position_of(text, member.value) + ": unknown array \"" + member.key +
                                "\" (known: " + known_sections() + ")"};
    }
    JsonSplit records = split_array(text, member.value);
    if (!records.error.empty()) return {std::nullopt, prefix + records.error + " (in \"" + member.key + "\")"};
    for (size_t i = 0; i < records.items.size(); ++i) {
      const RecordPlace place{text, member.key, i, records.items[i]};
      if (std::string problem = (*loader)(place, fleet); !problem.empty()) {
        return {std::nullopt, prefix + " " + place.describe() + ": " + problem};
      }
    }
  }
  return {std::move(fleet), {}};
}

LoadedFleet load_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, path + ": cannot read: " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  // The temporary string lives until parse_fixture returns, long enough for the views taken of it.
  return parse_fixture(path, text.str());
}

}  // namespace veldra::dev_store
