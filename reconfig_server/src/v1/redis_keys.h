#pragma once
#include <string_view>

namespace veldra::consts::redis_keys {

// Prefix of a device's tunnel outbox channel: "d:tunnelOutbox:" + device id.
inline constexpr std::string_view DEVICE_TUNNEL_OUTBOX = "d:tunnelOutbox";

}  // namespace veldra::consts::redis_keys
