#pragma once
// What reconfiguring a device amounts to: no configuration before (initial), a configuration
// other than the one before (changed), or the same one (unchanged). The service decides it by
// the store's digests of the two, `reconfigctl plan` by comparing their contents; the rule is
// this one function.
#include <cstdint>

namespace veldra::generate_config {

enum class Decision : uint8_t { initial, changed, unchanged };

constexpr Decision decide(bool had_config, bool same_as_before) {
  if (!had_config) return Decision::initial;
  return same_as_before ? Decision::unchanged : Decision::changed;
}

}  // namespace veldra::generate_config
