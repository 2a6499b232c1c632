#pragma once
// The reconfiguration notice for a device agent and the channel it goes to. Pure: the payload's
// UTF-8 check is made by the caller before it publishes (reconfigure_device.cpp), the device id's
// where the request is decoded (request_codec.cpp).
#include <optional>
#include <string>
#include <string_view>

namespace veldra::v1 {

// The encoded TunnelServerToAgent announcing configuration `config_id`.
std::string encode_reconfig_notice(const std::string& config_id);

// The channel a device's agent listens on.
std::string device_tunnel_outbox_channel(std::string_view device_id);

}  // namespace veldra::v1
