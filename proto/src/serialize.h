#pragma once
#include <google/protobuf/message_lite.h>

#include <string>

namespace veldra::proto {

// Encodes a message into a buffer of exactly its encoded length.
inline std::string serialize(const google::protobuf::MessageLite& message) {
  std::string out;
  out.resize(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace veldra::proto
