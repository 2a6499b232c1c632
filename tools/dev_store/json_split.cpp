/*
 * Cuts one level of a JSON object or array into views of its values, without building a tree.
 * split_object and split_array each run a Scanner over the text: its sequence method handles
 * brackets, commas and the end, and calls back at each item, which the callback reads and stores.
 * A fault sets the result's error and empties its list, so a caller never sees a partial split.
 * Going one level deeper takes another call on one of the views.
 */
#include "json_split.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <optional>

namespace veldra::dev_store {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  Scanner(std::string_view document, std::string_view text) : document_(document), text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end equals no bracket, comma or quote, so callers can compare without testing
  // for the end first.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  std::string fail(std::string_view problem) const {
    // substr throws when its start is past the end, hence the cap. At the very end it gives an
    // empty view that still points into the document, as position_of needs.
    return position_of(document_, text_.substr(std::min(pos_, text_.size()))) + ": " + std::string(problem);
  }

  // The raw text of the string starting here (quotes included); nullopt when unterminated.
  std::optional<std::string_view> string_token() {
    const size_t start = pos_;
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      // A backslash takes the next character with it, so an escaped quote does not close the
      // string: "a\"b" is one token of six characters.
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return text_.substr(start, pos_ - start);
      }
    }
    // Back to the opening quote, so that the error points to where the string began.
    pos_ = start;
    return std::nullopt;
  }

  // The raw text of the value starting here. Nested brackets are matched, strings skipped;
  // scalars run up to the next delimiter. Nullopt with `error` set on a structural fault.
  std::optional<std::string_view> value(std::string& error) {
    const size_t start = pos_;
    const char first = peek();
    if (first == '"') {
      auto token = string_token();
      if (!token) error = fail("unterminated string");
      return token;
    }
    if (first == '{' || first == '[') {
      // The closers still owed, innermost last. For {"a":[1]} it grows to "}]", the ']' removes
      // one and the final '}' empties it, which ends the value. Commas and colons at this depth
      // are not checked.
      std::string closers;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!string_token()) {
            error = fail("unterminated string");
            return std::nullopt;
          }
          // string_token has already moved past the closing quote, and brackets inside the string
          // were not counted.
          continue;
        }
        if (c == '{') closers.push_back('}');
        if (c == '[') closers.push_back(']');
        if (c == '}' || c == ']') {
          if (closers.empty() || closers.back() != c) {
            error = fail(std::string("unexpected '") + c + "'");
            return std::nullopt;
          }
          closers.pop_back();
          if (closers.empty()) {
            ++pos_;
            return text_.substr(start, pos_ - start);
          }
        }
        ++pos_;
      }
      pos_ = start;
      error = fail(first == '{' ? "object is never closed" : "array is never closed");
      return std::nullopt;
    }
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']') {
      ++pos_;
    }
    // The scan stopped at once on a delimiter or the end, as it does after the comma in [1,].
    if (pos_ == start) {
      error = fail("expected a value");
      return std::nullopt;
    }
    return text_.substr(start, pos_ - start);
  }

  // Walks "OPEN item (, item)* CLOSE" and calls `item` at each item; false with `error` set on a fault.
  template <class Item>
  bool sequence(char open, char close, std::string& error, Item item) {
    skip_space();
    if (peek() != open) {
      error = fail(std::string("expected '") + open + "'");
      return false;
    }
    advance();
    skip_space();
    if (peek() == close) {
      advance();
      return trailing(error);
    }
    for (;;) {
      skip_space();
      // The callback has to set the error before it returns false: split_object and split_array go
      // by the error text and ignore the result of sequence.
      if (!item()) return false;
      skip_space();
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == close) {
        advance();
        return trailing(error);
      }
      error = fail(std::string("expected ',' or '") + close + "'");
      return false;
    }
  }

 private:
  bool trailing(std::string& error) {
    skip_space();
    if (at_end()) return true;
    error = fail("unexpected text after the end");
    return false;
  }

  std::string_view document_;
  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<std::string> unquote(std::string_view token) {
  google::protobuf::StringValue value;
  if (!google::protobuf::util::JsonStringToMessage(token, &value).ok()) return std::nullopt;
  return value.value();
}

}  // namespace

std::string position_of(std::string_view document, std::string_view at) {
  // Works from the address of `at`, not its characters, and counts columns in bytes. In a document
  // of '{', a newline, two spaces and 'x', the 'x' has offset 4 and gives "2:3".
  size_t offset = at.data() - document.data();
  if (offset > document.size()) offset = document.size();
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (document[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

JsonSplit split_object(std::string_view document, std::string_view text) {
  JsonSplit result;
  Scanner scan(document, text);
  scan.sequence('{', '}', result.error, [&] {
    if (scan.peek() != '"') {
      result.error = scan.fail("expected a member name in quotes");
      return false;
    }
    auto token = scan.string_token();
    std::optional<std::string> key = token ? unquote(*token) : std::nullopt;
    if (!key) {
      result.error = scan.fail("malformed member name");
      return false;
    }
    scan.skip_space();
    if (scan.peek() != ':') {
      result.error = scan.fail("expected ':' after \"" + *key + "\"");
      return false;
    }
    scan.advance();
    // value does not skip space itself; a blank here would be reported as "expected a value".
    scan.skip_space();
    auto value = scan.value(result.error);
    if (!value) return false;
    result.members.push_back({std::move(*key), *value});
    return true;
  });
  if (!result.error.empty()) result.members.clear();
  return result;
}

JsonSplit split_array(std::string_view document, std::string_view text) {
  JsonSplit result;
  Scanner scan(document, text);
  scan.sequence('[', ']', result.error, [&] {
    auto value = scan.value(result.error);
    if (!value) return false;
    result.items.push_back(*value);
    return true;
  });
  if (!result.error.empty()) result.items.clear();
  return result;
}

}  // namespace veldra::dev_store
