#include "harness/h2_frames.h"

#include <algorithm>
#include <cstddef>

namespace veldra::test_support::h2 {

std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload) {
  std::string out = be32(static_cast<uint32_t>(payload.size())).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += be32(stream_id & 0x7fffffffu);
  out += payload;
  return out;
}

bool FrameSplitter::feed(std::string_view bytes, const OnFrame& on_frame) {
  if (!ok_) return false;
  const size_t fed = bytes.size();
  if (preface_left_ > 0) {
    const size_t n = std::min(preface_left_, bytes.size());
    const size_t at = CLIENT_PREFACE.size() - preface_left_;
    if (bytes.substr(0, n) != CLIENT_PREFACE.substr(at, n)) return ok_ = false;
    preface_left_ -= n;
    bytes.remove_prefix(n);
  }
  // Where pending_ begins, counted from the start of this piece (negative: bytes of earlier ones).
  const auto pending_start =
      static_cast<std::ptrdiff_t>(fed - bytes.size()) - static_cast<std::ptrdiff_t>(pending_.size());
  pending_.append(bytes);
  size_t used = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(used);
    if (rest.size() < 9) break;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(rest[i])); };
    FrameHeader header;
    header.length = byte(0) << 16 | byte(1) << 8 | byte(2);
    header.type = static_cast<uint8_t>(byte(3));
    header.flags = static_cast<uint8_t>(byte(4));
    header.stream_id = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffffu;
    if (rest.size() < 9 + header.length) break;
    used += 9 + header.length;
    on_frame(header, rest.substr(9, header.length),
             static_cast<size_t>(pending_start + static_cast<std::ptrdiff_t>(used)));
  }
  pending_.erase(0, used);
  return true;
}

}  // namespace veldra::test_support::h2
