#pragma once
#include <string_view>

extern "C" const char veldra_descriptor_set_begin[];
extern "C" const char veldra_descriptor_set_end[];

namespace veldra::proto {

// The encoded FileDescriptorSet of the whole API schema, in dependency order.
inline std::string_view descriptor_set() {
  return {veldra_descriptor_set_begin, static_cast<size_t>(veldra_descriptor_set_end - veldra_descriptor_set_begin)};
}

}  // namespace veldra::proto
