// The input is a configuration identifier. Checked: the UTF-8 check against an independent
// decoder (on the identifier and on the notice), the exact byte layout of the encoded notice,
// its round trip through protobuf parsing, and when the notice fails the UTF-8 check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text/hex.h"
#include "text/utf8.h"
#include "v1/notice.h"
#include "veldra/agent/v2/tunnel.pb.h"

namespace veldra {
namespace {

// ---------------------------------------------------------------- reference UTF-8 decoder
// Written differently from the checked one: a candidate sequence is decoded bit by bit and
// accepted only when re-encoding the code point gives the same bytes back.

std::string encode_code_point(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return {};  // surrogates are not scalar values
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The sequence length a lead byte announces by its bit pattern; 0 for a continuation byte or 0xF8..0xFF.
size_t announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool is_well_formed_sequence(std::string_view seq) {
  const size_t length = announced_length(static_cast<unsigned char>(seq[0]));
  if (length == 0 || seq.size() != length) return false;
  static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(seq[0]) & LEAD_BITS[length];
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(seq[k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return encode_code_point(cp) == seq;
}

// Whether `prefix` begins some well-formed sequence: completed with a few second bytes that
// cover every boundary of the second-byte ranges, and 0x80 after that.
bool begins_well_formed_sequence(std::string_view prefix) {
  const size_t length = announced_length(static_cast<unsigned char>(prefix[0]));
  if (length == 0 || prefix.size() > length) return false;
  for (unsigned char second : {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF}) {
    std::string full(prefix);
    while (full.size() < length) full += static_cast<char>(full.size() == 1 ? second : 0x80);
    if (is_well_formed_sequence(full)) return true;
  }
  return false;
}

std::optional<std::string> reference_utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t valid_prefix = 0;
    while (valid_prefix < 4 && i + valid_prefix < bytes.size() &&
           begins_well_formed_sequence(bytes.substr(i, valid_prefix + 1))) {
      ++valid_prefix;
    }
    if (valid_prefix > 0 && valid_prefix == announced_length(static_cast<unsigned char>(bytes[i]))) {
      i += valid_prefix;
    } else if (valid_prefix > 0 && i + valid_prefix == bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      return "invalid utf-8 sequence of " + std::to_string(valid_prefix == 0 ? 1 : valid_prefix) +
             " bytes from index " + std::to_string(i);
    }
  }
  return std::nullopt;
}

void check_utf8(std::string_view bytes) {
  const auto got = utf8_error(bytes);
  const auto want = reference_utf8_error(bytes);
  FUZZ_CHECK(got == want,
             "bytes: " + to_hex(bytes) + "\ngot: " + got.value_or("valid") + "\nwant: " + want.value_or("valid"));
}

// ---------------------------------------------------------------- notice

std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>(0x80 | (value & 0x7F));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

void check_notice(const std::string& config_id) {
  const std::string notice = v1::encode_reconfig_notice(config_id);

  // Field 7 (config_changed_event), always written, holding field 1 (config_id) unless it is empty.
  const std::string event = config_id.empty() ? "" : "\x0A" + varint(config_id.size()) + config_id;
  const std::string layout = "\x3A" + varint(event.size()) + event;
  FUZZ_CHECK(notice == layout,
             "id: " + to_hex(config_id) + "\nnotice: " + to_hex(notice) + "\nlayout: " + to_hex(layout));

  // Identifiers reach the service inside parsed store answers, so they are valid UTF-8; for
  // those the agent reads back exactly the identifier.
  if (!utf8_error(config_id)) {
    agent::v2::TunnelServerToAgent parsed;
    FUZZ_CHECK(parsed.ParseFromString(notice), "id: " + to_hex(config_id));
    FUZZ_CHECK(parsed.has_config_changed_event() && parsed.config_changed_event().config_id() == config_id,
               "id: " + to_hex(config_id) + "\nparsed: " + parsed.ShortDebugString());
  }

  // From 126 bytes on, the length of field 7 takes two bytes and its first one (0x80 or more,
  // then a byte below 0x80) can never start a UTF-8 sequence.
  check_utf8(notice);
  if (config_id.size() >= 126) {
    FUZZ_CHECK(utf8_error(notice) == "invalid utf-8 sequence of 1 bytes from index 1", "id: " + to_hex(config_id));
  } else {
    FUZZ_CHECK(utf8_error(notice).has_value() == utf8_error(config_id).has_value(), "id: " + to_hex(config_id));
  }
}

}  // namespace
}  // namespace veldra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string config_id(reinterpret_cast<const char*>(data), size);
  veldra::check_utf8(config_id);
  veldra::check_notice(config_id);
  return 0;
}
