#pragma once
#include <optional>
#include <string>

namespace veldra {

// A value read from text, or why the text is refused.
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty
};

}  // namespace veldra
