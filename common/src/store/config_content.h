#pragma once
// The bytes that stand for a configuration's content: what the store digests and what decides
// whether two configurations are the same.
#include <string>

#include "veldra/store/v1/device_config.pb.h"

namespace veldra {

// The configuration without its id, serialized deterministically (map entries in key order), so
// equal contents give equal bytes.
std::string config_content_bytes(const store::v1::DeviceConfig& config);

}  // namespace veldra
