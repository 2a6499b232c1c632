/*
 * Turns a time budget into header text, and turns header text and numeric codes received from the
 * peer back into bytes, flags and call statuses. The functions share no state and can be called in
 * any order. The two decoders rest on small digit lookups that return -1 for a character outside
 * their alphabet, and each reacts differently: percent decoding copies the text through, while
 * base64 gives up with nullopt. The status mappings accept every input, since unlisted codes fall
 * to a default.
 */
#include "store/h2/grpc_wire.h"

#include <array>
#include <cstdio>

namespace veldra::store::h2 {

std::string encode_grpc_timeout(std::chrono::nanoseconds remaining) {
  constexpr int64_t MAX_VALUE = 99'999'999;
  // Each unit and how many of the previous one it holds.
  static constexpr std::array<std::pair<char, int64_t>, 6> UNITS{
      {{'n', 1}, {'u', 1000}, {'m', 1000}, {'S', 1000}, {'M', 60}, {'H', 60}}};
  int64_t value = remaining.count() <= 0 ? 1 : remaining.count();
  for (size_t i = 0; i < UNITS.size(); ++i) {
    // Rounds up through quotient and remainder, because adding the divisor first could overflow
    // near the int64 limit. For example, 100'000'001 ns is too long for 8 digits, so it becomes
    // 100'001 and is sent as "100001u".
    if (i > 0) value = value / UNITS[i].second + (value % UNITS[i].second != 0 ? 1 : 0);
    if (value <= MAX_VALUE) return std::to_string(value) + UNITS[i].first;
  }
  return std::to_string(MAX_VALUE) + 'H';
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // The loop's own increment steps past the third character. Decoded bytes are not scanned
        // again, so "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding is stripped only from text whose length is a multiple of 4. Any '=' left after this,
  // as in "QQ=" or "A===", fails the alphabet lookup below.
  if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits: one byte, then 4 bits that are dropped unchecked. "QQ"
  // is 16 and 16, so bits is 1040, and 1040 >> 4 is 65, 'A'.
  if (count == 2) {
    out += static_cast<char>(bits >> 4);
  } else if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

std::optional<grpc::StatusCode> parse_grpc_status(std::string_view text) {
  // Two digits at most keep the value below 100, so it cannot overflow. "05" is accepted as 5.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 16) return std::nullopt;
  return static_cast<grpc::StatusCode>(value);
}

grpc::StatusCode status_from_http(int http_status) {
  switch (http_status) {
    case 400:
      return grpc::StatusCode::INTERNAL;
    case 401:
      return grpc::StatusCode::UNAUTHENTICATED;
    case 403:
      return grpc::StatusCode::PERMISSION_DENIED;
    case 404:
      return grpc::StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504:
      return grpc::StatusCode::UNAVAILABLE;
    default:
      return grpc::StatusCode::UNKNOWN;
  }
}

bool is_grpc_content_type(std::string_view value) {
  constexpr std::string_view GRPC = "application/grpc";
  if (!value.starts_with(GRPC)) return false;
  // The length test must come first, as it guards the index. The next character check turns away
  // longer names such as "application/grpc-web".
  return value.size() == GRPC.size() || value[GRPC.size()] == '+' || value[GRPC.size()] == ';';
}

std::string h2_error_name(uint32_t code) {
  // The position in this table is the error code, so the order must not change.
  static constexpr std::array<const char*, 14> NAMES{"NO_ERROR",
                                                     "PROTOCOL_ERROR",
                                                     "INTERNAL_ERROR",
                                                     "FLOW_CONTROL_ERROR",
                                                     "SETTINGS_TIMEOUT",
                                                     "STREAM_CLOSED",
                                                     "FRAME_SIZE_ERROR",
                                                     "REFUSED_STREAM",
                                                     "CANCEL",
                                                     "COMPRESSION_ERROR",
                                                     "CONNECT_ERROR",
                                                     "ENHANCE_YOUR_CALM",
                                                     "INADEQUATE_SECURITY",
                                                     "HTTP_1_1_REQUIRED"};
  if (code < NAMES.size()) return NAMES[code];
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", code);
  return hex;
}

grpc::StatusCode status_from_reset(uint32_t code) {
  switch (code) {
    case 0x8:
      return grpc::StatusCode::CANCELLED;  // CANCEL
    case 0xb:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;  // ENHANCE_YOUR_CALM
    case 0xc:
      return grpc::StatusCode::PERMISSION_DENIED;  // INADEQUATE_SECURITY
    default:
      return grpc::StatusCode::INTERNAL;
  }
}

}  // namespace veldra::store::h2
