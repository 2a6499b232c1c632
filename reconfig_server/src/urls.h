#pragma once
// Parsing of the three settings that come from the environment. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace veldra {

template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty
};

struct StoreEndpoint {
  bool tls = false;     // https
  std::string host;     // without brackets for IPv6 literals
  uint16_t port = 0;    // 80 or 443 when the URL names none
  std::string target;   // "host:port" as the gRPC channel takes it
};

Parsed<StoreEndpoint> parse_store_url(const std::string& url);

struct RedisSettings {
  std::string host;         // empty for the unix-socket form
  uint16_t port = 6379;
  std::string unix_path;    // set for the unix-socket form
  int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const RedisSettings&) const = default;
};

// redis://[[user][:password]@]host[:port][/db], redis+unix:///path[?db=N][&password=..]
// (also unix:///path). TLS forms (rediss://) are refused.
Parsed<RedisSettings> parse_redis_url(const std::string& url);

// The same URL with any password replaced by a mask; unparseable text comes back unchanged.
std::string mask_password(const std::string& url);

// A run of decimal digits (leading zeros allowed) whose value is at most 65535.
std::optional<uint16_t> parse_port(const std::string& text);

}  // namespace veldra
