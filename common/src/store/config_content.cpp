/*
 * Serializes a copy of a device configuration with its id cleared, leaving the caller's object
 * untouched.
 */
#include "store/config_content.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace veldra {

std::string config_content_bytes(const store::v1::DeviceConfig& config) {
  store::v1::DeviceConfig content = config;
  content.clear_id();
  std::string bytes;
  {
    // Both streams must be destroyed before bytes is returned, because the coded stream trims
    // unused buffer space from the string in its destructor.
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    content.SerializeToCodedStream(&coded);
  }
  return bytes;
}

}  // namespace veldra
