#pragma once
#include <string>
#include <string_view>

namespace veldra {

// The MD5 digest of `data` as 16 raw bytes.
std::string md5_digest(std::string_view data);

}  // namespace veldra
