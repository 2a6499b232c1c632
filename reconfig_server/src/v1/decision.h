#pragma once
#include <cstdint>

namespace veldra::v1 {

// What a successful ReconfigureDevice found: no previous configuration, a changed one, or the same.
enum class Decision : uint8_t { initial, changed, unchanged };

}  // namespace veldra::v1
