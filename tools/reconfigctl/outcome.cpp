/*
 * Turns the outcome of one device into a line of text or JSON, and adds up a run's outcomes for
 * its summary. Both line formats test the status first and use the reconfigured flag and config id
 * only when it is OK. The tally splits the same way: successes go under labels fixed at
 * construction, failures under their status code, and totals are computed from those counts on
 * request.
 */
#include "outcome.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>

#include "grpc_status/status_text.h"
#include "text/utf8.h"

namespace veldra::reconfigctl {

std::string json_quote(const std::string& text) {
  // The JSON form of a StringValue is a bare string literal, so printing one yields the quotes and
  // escapes without a surrounding object.
  google::protobuf::StringValue value;
  if (utf8_error(text)) {
    // JSON text is UTF-8: keep the ASCII of such input and mark the rest.
    std::string ascii;
    for (unsigned char c : text) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    value.set_value(ascii);
  } else {
    value.set_value(text);
  }
  std::string quoted;
  google::protobuf::util::MessageToJsonString(value, &quoted);
  // The printer escapes <, > and & for embedding in HTML; plain JSON does not need that, and
  // "a -> b" or "<new file: x>" read better as they are.
  std::string plain;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      plain.push_back(quoted[i]);
      continue;
    }
    const std::string_view escape = std::string_view(quoted).substr(i, 6);
    if (escape == "\\u003c" || escape == "\\u003e" || escape == "\\u0026") {
      plain.push_back(escape == "\\u003c" ? '<' : escape == "\\u003e" ? '>' : '&');
      // Five here and one from the loop skip the six characters of the escape.
      i += 5;
    } else {
      plain.append(quoted, i, 2);  // any other escape, kept whole: an escaped backslash stays one
      ++i;
    }
  }
  return plain;
}

std::string human_line(const DeviceOutcome& outcome, size_t id_width) {
  std::string line = outcome.device_id;
  // Pads by bytes and never cuts: with a width of 8, "dev-1" gets three spaces, while a longer id
  // pushes its line to the right.
  if (line.size() < id_width) line.append(id_width - line.size(), ' ');
  // The three outcome words are padded to the same 16 characters, so what follows them lines up.
  if (!outcome.status.ok()) return line + "  failed        " + describe_status(outcome.status);
  return line + (outcome.reconfigured ? "  reconfigured  " : "  unchanged     ") + outcome.config_id;
}

std::string json_line(const DeviceOutcome& outcome) {
  std::string line = "{\"deviceId\":" + json_quote(outcome.device_id);
  if (!outcome.status.ok()) {
    return line + ",\"error\":{\"code\":" + json_quote(status_code_name(outcome.status.error_code())) +
           ",\"message\":" + json_quote(outcome.status.error_message()) + "}}";
  }
  return line + ",\"deviceWasReconfigured\":" + (outcome.reconfigured ? "true" : "false") +
         ",\"deviceConfigId\":" + json_quote(outcome.config_id) + "}";
}

Tally::Tally(std::string title, std::vector<std::string> labels) : title_(std::move(title)) {
  // Labels start at 0 and stay listed, so the summary also names kinds of success that did not
  // occur.
  for (auto& label : labels) successes_.emplace_back(std::move(label), 0);
}

void Tally::add(const DeviceOutcome& outcome) {
  if (!outcome.status.ok()) {
    fail(outcome.status);
  } else {
    count(outcome.reconfigured ? "reconfigured" : "unchanged");
  }
}

// A label that was not given to the constructor matches nothing and changes no total.
void Tally::count(const std::string& label) {
  for (auto& [known, count] : successes_) {
    if (known == label) ++count;
  }
}

// Counts whatever status it is given as a failure, so callers test for OK first.
void Tally::fail(const grpc::Status& status) { ++failures_by_code_[status_code_name(status.error_code())]; }

size_t Tally::done() const {
  size_t total = failed();
  for (const auto& [label, count] : successes_) total += count;
  return total;
}

size_t Tally::failed() const {
  size_t total = 0;
  for (const auto& [code, count] : failures_by_code_) total += count;
  return total;
}

std::string Tally::summary() const {
  std::string text = title_ + " " + std::to_string(done()) + ":";
  for (const auto& [label, count] : successes_) text += " " + label + " " + std::to_string(count) + ",";
  text += " failed " + std::to_string(failed());
  if (failures_by_code_.empty()) return text;
  std::string codes;
  for (const auto& [code, count] : failures_by_code_) {
    codes += (codes.empty() ? "" : ", ") + code + " " + std::to_string(count);
  }
  return text + " (" + codes + ")";
}

}  // namespace veldra::reconfigctl
