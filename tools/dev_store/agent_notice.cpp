/*
 * Turns a message from a device's outbox channel into a configuration change in the store, where
 * each failed check returns early with `applied` false and a line for the log, so the store is
 * touched only for a decoded configuration-changed event.
 */
#include "agent_notice.h"

#include "veldra/agent/v2/tunnel.pb.h"

namespace veldra::dev_store {

NoticeOutcome apply_notice(DevStore& store, std::string_view channel, std::string_view payload) {
  if (!channel.starts_with(TUNNEL_OUTBOX_PREFIX)) {
    return {false, "ignored a message on channel \"" + std::string(channel) + "\""};
  }
  // Channel "d:tunnelOutbox:dev-7" gives "dev-7". The bare prefix gives an empty id, which is left
  // to the store's device lookup.
  const std::string device_id(channel.substr(TUNNEL_OUTBOX_PREFIX.size()));
  veldra::agent::v2::TunnelServerToAgent message;
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return {false, "device \"" + device_id + "\": notice does not decode as a tunnel message"};
  }
  if (!message.has_config_changed_event()) {
    return {false, "device \"" + device_id + "\": tunnel message is not a configuration change"};
  }
  const std::string& config_id = message.config_changed_event().config_id();
  grpc::Status status = store.apply_config(device_id, config_id);
  if (!status.ok()) return {false, "device \"" + device_id + "\" cannot apply: " + status.error_message()};
  return {true, "device \"" + device_id + "\" applied configuration " + config_id};
}

}  // namespace veldra::dev_store
