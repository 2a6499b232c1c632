/*
 * Builds the payload and the channel name for announcing a new configuration, from the arguments
 * alone.
 */
#include "v1/notice.h"

#include "serialize.h"
#include "v1/redis_keys.h"
#include "veldra/agent/v2/tunnel.pb.h"

namespace veldra::v1 {

std::string encode_reconfig_notice(const std::string& config_id) {
  agent::v2::TunnelServerToAgent notice;
  notice.mutable_config_changed_event()->set_config_id(config_id);
  return proto::serialize(notice);
}

std::string device_tunnel_outbox_channel(std::string_view device_id) {
  std::string channel(consts::redis_keys::DEVICE_TUNNEL_OUTBOX);
  // Device "d1" gives the prefix followed by ":d1".
  channel += ':';
  channel += device_id;
  return channel;
}

}  // namespace veldra::v1
