#pragma once
// What a device agent does with a notice from its tunnel outbox: a configuration-changed event
// makes the device name the announced configuration as its own.
#include <string>
#include <string_view>

#include "dev_store.h"

namespace veldra::dev_store {

// Pattern of the channels that carry notices; the device id follows the prefix verbatim.
inline constexpr std::string_view TUNNEL_OUTBOX_PREFIX = "d:tunnelOutbox:";
inline constexpr const char* TUNNEL_OUTBOX_PATTERN = "d:tunnelOutbox:*";

struct NoticeOutcome {
  bool applied = false;
  std::string description;  // one line for the log
};

NoticeOutcome apply_notice(DevStore& store, std::string_view channel, std::string_view payload);

}  // namespace veldra::dev_store
