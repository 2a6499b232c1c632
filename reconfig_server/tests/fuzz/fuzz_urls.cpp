// Every text an environment variable can hold goes through the PORT, STORE_URL and REDIS_URL
// parsers and through password masking. Besides not crashing, what they accept must be usable:
// a port read the way the listening address reads it, a host without user information in it,
// and a masked URL from which no password can be read back.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "text/urls.h"

namespace veldra {
namespace {

std::string show(const std::string& text) {
  std::string out = "input: \"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The port as "0.0.0.0:" + text must read: decimal digits only, value at most 65535.
std::optional<uint16_t> reference_port(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const size_t first_significant = std::min(text.find_first_not_of('0'), text.size());
  const std::string digits = text.substr(first_significant);
  if (digits.size() > 5) return std::nullopt;
  const unsigned long value = digits.empty() ? 0 : std::stoul(digits);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

void check_port(const std::string& text) { FUZZ_CHECK(parse_port(text) == reference_port(text), show(text)); }

bool has_any(const std::string& s, const char* chars) { return s.find_first_of(chars) != std::string::npos; }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void check_store_url(const std::string& text) {
  const auto parsed = parse_store_url(text);
  // A failure always says why.
  FUZZ_CHECK(parsed.ok() == parsed.status().ok() && (parsed.ok() || !parsed.status().error_message().empty()),
             show(text));
  if (!parsed.ok()) return;
  const StoreEndpoint& endpoint = *parsed;
  // The channel target is "host:port": user information, a path or a second authority in the host
  // would send the channel somewhere else than the URL names.
  FUZZ_CHECK(!endpoint.host.empty(), show(text));
  FUZZ_CHECK(!has_any(endpoint.host, "@/?#"), show(text) + " host: " + endpoint.host);
  const std::string port_suffix = ":" + std::to_string(endpoint.port);
  FUZZ_CHECK(ends_with(endpoint.target, port_suffix), show(text) + " target: " + endpoint.target);
  const std::string target_host = endpoint.target.substr(0, endpoint.target.size() - port_suffix.size());
  FUZZ_CHECK(target_host == endpoint.host || target_host == "[" + endpoint.host + "]",
             show(text) + " target: " + endpoint.target);
  std::string scheme = text.substr(0, text.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  FUZZ_CHECK(scheme == (endpoint.tls ? "https" : "http"), show(text));
}

size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++count;
  return count;
}

void check_redis_url(const std::string& text) {
  const auto parsed = parse_redis_url(text);
  // A failure always says why.
  FUZZ_CHECK(parsed.ok() == parsed.status().ok() && (parsed.ok() || !parsed.status().error_message().empty()),
             show(text));
  const std::string masked = mask_password(text);
  if (!parsed.ok()) return;
  const RedisSettings& settings = *parsed;
  FUZZ_CHECK(settings.host.find('@') == std::string::npos, show(text) + " host: " + settings.host);
  FUZZ_CHECK(settings.host.empty() != settings.unix_path.empty(), show(text));
  FUZZ_CHECK(settings.unix_path.empty() || settings.unix_path[0] == '/', show(text));
  FUZZ_CHECK(settings.host.empty() || settings.port != 0, show(text));
  FUZZ_CHECK(settings.database >= 0, show(text));

  // Whatever a reader of the masked URL takes for the password is the mask.
  const auto reread = parse_redis_url(masked);
  if (reread.ok() && reread->password) {
    FUZZ_CHECK(*reread->password == "****", show(text) + " masked: " + masked);
  }
  // A password written out once, literally, is gone from the masked URL. Without a '%' in the
  // URL nothing is decoded, so the password read is text of the URL; with one, "%40" reads as '@'
  // and the '@' that ends the user information would pass for it. (The mask is made of '*', so it
  // cannot put back a password without one.)
  if (settings.password && !settings.password->empty() && settings.password->find('*') == std::string::npos &&
      text.find('%') == std::string::npos && occurrences(text, *settings.password) == 1) {
    FUZZ_CHECK(masked.find(*settings.password) == std::string::npos,
               show(text) + " masked: " + masked + " password: " + *settings.password);
  }
}

}  // namespace
}  // namespace veldra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An environment value ends at its first NUL byte.
  const char* chars = reinterpret_cast<const char*>(data);
  const std::string text(chars, strnlen(chars, size));
  veldra::check_port(text);
  veldra::check_store_url(text);
  veldra::check_redis_url(text);
  return 0;
}
