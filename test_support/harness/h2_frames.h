#pragma once
// HTTP/2 frames as bytes (RFC 9113, section 4): enough for test peers that write their frames by
// hand and for proxies that watch which frames pass.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veldra::test_support::h2 {

enum FrameType : uint8_t {
  DATA = 0x0,
  HEADERS = 0x1,
  RST_STREAM = 0x3,
  SETTINGS = 0x4,
  PING = 0x6,
  GOAWAY = 0x7,
  WINDOW_UPDATE = 0x8,
};
inline constexpr uint8_t ACK = 0x1;  // on SETTINGS and PING
inline constexpr uint32_t NO_ERROR = 0x0;
inline constexpr uint32_t REFUSED_STREAM = 0x7;
inline constexpr std::string_view CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHeader {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;
};

std::string be32(uint32_t value);
std::string frame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload = {});

// Cuts a byte stream that arrives in pieces into whole frames; a client's stream begins with the
// preface, which is checked and skipped.
class FrameSplitter {
 public:
  // `end`: how many bytes of the piece being fed the stream has used up to the end of this frame.
  using OnFrame = std::function<void(const FrameHeader&, std::string_view payload, size_t end)>;
  explicit FrameSplitter(bool from_client) : preface_left_(from_client ? CLIENT_PREFACE.size() : 0) {}

  // Calls `on_frame` for every frame `bytes` completes. False, from then on, once the stream has
  // begun with something other than the preface.
  bool feed(std::string_view bytes, const OnFrame& on_frame);

 private:
  size_t preface_left_;
  std::string pending_;
  bool ok_ = true;
};

}  // namespace veldra::test_support::h2
