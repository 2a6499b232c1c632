#include "config_diff.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "store/config_content.h"

namespace veldra::reconfigctl {
namespace {

namespace storepb = ::veldra::store::v1;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using Path = std::vector<MessageDifferencer::SpecificField>;

constexpr size_t MAX_ELEMENT_TEXT = 120;

// The set-like repeated fields of a configuration: each with the field that identifies an
// element (nullptr: the elements are plain values, matched by value).
std::vector<std::pair<const FieldDescriptor*, const FieldDescriptor*>> set_like_fields() {
  const auto* config = storepb::DeviceConfig::descriptor();
  const auto keyed_by_id = [&](const char* name) {
    const FieldDescriptor* field = config->FindFieldByName(name);
    return std::pair{field, field->message_type()->FindFieldByName("id")};
  };
  // In field-number order, the order of the lines about them.
  return {keyed_by_id("subscriptions"),
          {config->FindFieldByName("file_ids"), nullptr},
          keyed_by_id("service_instances"),
          keyed_by_id("lambdas"),
          keyed_by_id("lambda_trigger_types"),
          keyed_by_id("file_infos"),
          keyed_by_id("endpoints")};
}

// A field's value as text format prints it (strings quoted, enums by name); "?" when the path
// does not lead to it.
std::string value_text(const Message& message, const FieldDescriptor* field, int index) {
  if (field == nullptr || field->containing_type() != message.GetDescriptor()) return "?";
  if (field->is_repeated() && (index < 0 || index >= message.GetReflection()->FieldSize(message, field))) return "?";
  std::string text;
  google::protobuf::TextFormat::PrintFieldValueToString(message, field, field->is_repeated() ? index : -1, &text);
  return text;
}

std::string shortened(std::string text) {
  if (text.size() > MAX_ELEMENT_TEXT) text = text.substr(0, MAX_ELEMENT_TEXT - 3) + "...";
  return text;
}

// Writes the differences as lines. The differencer reports a path of (field, index) steps from
// the top with the innermost messages; the reporter walks the path from the two whole
// configurations instead, to name elements on the way by their key and to print values.
class LineReporter final : public MessageDifferencer::Reporter {
 public:
  LineReporter(const Message& before, const Message& after,
               const std::map<const FieldDescriptor*, const FieldDescriptor*>& keys, std::vector<std::string>& lines)
      : before_(before), after_(after), keys_(keys), lines_(lines) {}

  void ReportAdded(const Message&, const Message&, const Path& path) override {
    report_one_side(before_, after_, path, /*added=*/true);
  }
  void ReportDeleted(const Message&, const Message&, const Path& path) override {
    report_one_side(before_, after_, path, /*added=*/false);
  }
  void ReportModified(const Message&, const Message&, const Path& path) override {
    const Message& before = before_;
    const Message& after = after_;
    const auto& last = path.back();
    // A message (or map entry) is reported modified after each difference inside it, which has
    // its own line already.
    if (last.field != nullptr && last.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return;
    const Message* parent_before = walk(before, path, path.size() - 1, false);
    const Message* parent_after = walk(after, path, path.size() - 1, true);
    if (last.field == nullptr || parent_before == nullptr || parent_after == nullptr) {
      lines_.push_back(name(before, after, path, path.size()) + ": changed");
      return;
    }
    lines_.push_back(name(before, after, path, path.size()) + ": " +
                     value_text(*parent_before, last.field, last.index) + " -> " +
                     value_text(*parent_after, last.field, last.new_index >= 0 ? last.new_index : last.index));
  }

 private:
  // The message reached after the first `steps` steps of `path`, on the `after` side or the
  // `before` side; nullptr when that side has no such message.
  static const Message* walk(const Message& root, const Path& path, size_t steps, bool after_side) {
    const Message* current = &root;
    for (size_t i = 0; i < steps && current != nullptr; ++i) current = step(*current, path[i], after_side);
    return current;
  }

  static const Message* step(const Message& message, const MessageDifferencer::SpecificField& at, bool after_side) {
    const FieldDescriptor* field = at.field;
    if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
    if (field->containing_type() != message.GetDescriptor()) return nullptr;
    if (field->is_map()) return after_side ? at.map_entry2 : at.map_entry1;
    const auto* reflection = message.GetReflection();
    if (!field->is_repeated())
      return reflection->HasField(message, field) ? &reflection->GetMessage(message, field) : nullptr;
    const int index = after_side && at.new_index >= 0 ? at.new_index : at.index;
    if (index < 0 || index >= reflection->FieldSize(message, field)) return nullptr;
    return &reflection->GetRepeatedMessage(message, field, index);
  }

  // The element at path step `i` (a repeated field's element), from whichever side has it.
  const Message* element(const Message& before, const Message& after, const Path& path, size_t i) const {
    const Message* parent_before = walk(before, path, i, false);
    if (parent_before != nullptr) {
      if (const Message* found = step(*parent_before, path[i], false)) return found;
    }
    const Message* parent_after = walk(after, path, i, true);
    return parent_after != nullptr ? step(*parent_after, path[i], true) : nullptr;
  }

  // How an element of a repeated field is named in a path: its key, the map key, or its index.
  std::string subscript(const Message& before, const Message& after, const Path& path, size_t i) const {
    const auto& at = path[i];
    if (at.field->is_map()) {
      const Message* entry = at.map_entry1 != nullptr ? at.map_entry1 : at.map_entry2;
      if (entry != nullptr) {
        const FieldDescriptor* key = entry->GetDescriptor()->FindFieldByName("key");
        return "[" + value_text(*entry, key, -1) + "]";
      }
    }
    const auto keyed = keys_.find(at.field);
    if (keyed != keys_.end() && keyed->second != nullptr) {
      if (const Message* found = element(before, after, path, i)) {
        return "[" + found->GetReflection()->GetString(*found, keyed->second) + "]";
      }
    }
    if (keyed != keys_.end() && keyed->second == nullptr) {  // a set of plain values: the value names it
      const Message* parent = walk(before, path, i, false);
      const int index = at.index;
      if (parent != nullptr && index >= 0 && index < parent->GetReflection()->FieldSize(*parent, at.field)) {
        return "[" + value_text(*parent, at.field, index) + "]";
      }
    }
    return "[" + std::to_string(at.index >= 0 ? at.index : at.new_index) + "]";
  }

  // The dotted name of the first `steps` steps of `path`, e.g. `service_instances[svc-7].metadata["zone"]`.
  std::string name(const Message& before, const Message& after, const Path& path, size_t steps) const {
    std::string text;
    for (size_t i = 0; i < steps; ++i) {
      const auto& at = path[i];
      if (at.field == nullptr) {
        text += (text.empty() ? "" : ".") + std::to_string(at.unknown_field_number) + "(unknown)";
        continue;
      }
      // A map entry's value is named by the entry's key alone.
      if (i > 0 && path[i - 1].field != nullptr && path[i - 1].field->is_map() && at.field->name() == "value") continue;
      text += (text.empty() ? "" : ".") + at.field->name();
      if (at.field->is_repeated()) text += subscript(before, after, path, i);
    }
    return text;
  }

  // An element, field or entry present on one side only.
  void report_one_side(const Message& before, const Message& after, const Path& path, bool added) {
    const auto& last = path.back();
    const Message* parent = walk(added ? after : before, path, path.size() - 1, added);
    const std::string parent_name = name(before, after, path, path.size() - 1);
    if (last.field == nullptr || parent == nullptr) {
      lines_.push_back(name(before, after, path, path.size()) + (added ? ": added" : ": removed"));
      return;
    }
    const int index = added && last.new_index >= 0 ? last.new_index : last.index;
    if (!last.field->is_repeated()) {
      const std::string value = shortened(value_text(*parent, last.field, -1));
      lines_.push_back(name(before, after, path, path.size()) + ": " +
                       (added ? "(none) -> " + value : value + " -> (none)"));
      return;
    }
    std::string text = (parent_name.empty() ? "" : parent_name + ".") + last.field->name() + (added ? "[+] " : "[-] ");
    text += describe_element(*parent, last.field, index);
    lines_.push_back(std::move(text));
  }

  // An element of a repeated field: a keyed message as its key and the rest of it, a map entry
  // as key: value, anything else as its value.
  std::string describe_element(const Message& parent, const FieldDescriptor* field, int index) const {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return value_text(parent, field, index);
    if (field->containing_type() != parent.GetDescriptor() || index < 0 ||
        index >= parent.GetReflection()->FieldSize(parent, field)) {
      return "?";
    }
    const Message& element = parent.GetReflection()->GetRepeatedMessage(parent, field, index);
    if (field->is_map()) {
      const auto* descriptor = element.GetDescriptor();
      return value_text(element, descriptor->FindFieldByName("key"), -1) + ": " +
             shortened(value_text(element, descriptor->FindFieldByName("value"), -1));
    }
    const auto keyed = keys_.find(field);
    if (keyed == keys_.end() || keyed->second == nullptr) return "{" + shortened(element.ShortDebugString()) + "}";
    std::unique_ptr<Message> rest(element.New());
    rest->CopyFrom(element);
    rest->GetReflection()->ClearField(rest.get(), keyed->second);
    const std::string key = element.GetReflection()->GetString(element, keyed->second);
    const std::string others = rest->ShortDebugString();
    return others.empty() ? key : key + " (" + shortened(others) + ")";
  }

  const Message& before_;
  const Message& after_;
  const std::map<const FieldDescriptor*, const FieldDescriptor*>& keys_;
  std::vector<std::string>& lines_;
};

// The names of a set-like field's elements, in order.
std::vector<std::string> element_names(const Message& message, const FieldDescriptor* field,
                                       const FieldDescriptor* key) {
  const auto* reflection = message.GetReflection();
  std::vector<std::string> names;
  for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
    if (key == nullptr) {
      names.push_back(reflection->GetRepeatedString(message, field, i));
    } else {
      const Message& element = reflection->GetRepeatedMessage(message, field, i);
      names.push_back(element.GetReflection()->GetString(element, key));
    }
  }
  return names;
}

// "lambdas: order changed (a, b -> b, a)" when the elements on both sides are not in the same
// relative order.
std::optional<std::string> order_change(const Message& before, const Message& after, const FieldDescriptor* field,
                                        const FieldDescriptor* key) {
  std::vector<std::string> first = element_names(before, field, key);
  std::vector<std::string> second = element_names(after, field, key);
  const std::set<std::string> in_first(first.begin(), first.end());
  const std::set<std::string> in_second(second.begin(), second.end());
  std::erase_if(first, [&](const std::string& name) { return !in_second.contains(name); });
  std::erase_if(second, [&](const std::string& name) { return !in_first.contains(name); });
  if (first == second) return std::nullopt;
  const auto joined = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return shortened(text);
  };
  return field->name() + ": order changed (" + joined(first) + " -> " + joined(second) + ")";
}

}  // namespace

ConfigComparison compare_configs(const storepb::DeviceConfig& before, const storepb::DeviceConfig& after) {
  ConfigComparison comparison;
  comparison.same = config_content_bytes(before) == config_content_bytes(after);
  if (comparison.same) return comparison;

  static const auto keys = set_like_fields();
  static const std::map<const FieldDescriptor*, const FieldDescriptor*> key_of(keys.begin(), keys.end());
  LineReporter reporter(before, after, key_of, comparison.changes);
  MessageDifferencer differencer;
  differencer.IgnoreField(storepb::DeviceConfig::descriptor()->FindFieldByName("id"));
  for (const auto& [field, key] : keys) {
    if (key != nullptr) {
      differencer.TreatAsMap(field, key);
    } else {
      differencer.TreatAsSet(field);
    }
  }
  // The differencer calls every element whose index changed "moved", also when it only shifted
  // because another was added or removed before it; the order is judged below instead.
  differencer.set_report_moves(false);
  differencer.ReportDifferencesTo(&reporter);
  differencer.Compare(before, after);
  for (const auto& [field, key] : keys) {
    if (auto line = order_change(before, after, field, key)) comparison.changes.push_back(std::move(*line));
  }
  // Not the same, yet nothing a field-level comparison shows: bytes that decode alike.
  if (comparison.changes.empty()) comparison.changes.push_back("(the encodings differ; no field differs)");
  return comparison;
}

}  // namespace veldra::reconfigctl
