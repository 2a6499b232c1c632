#pragma once
// Parsing of the settings that come from the environment. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/status_or.h"

namespace veldra {

struct StoreEndpoint {
  bool tls = false;    // https
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // 80 or 443 when the URL names none
  std::string target;  // "host:port" as the gRPC channel takes it
};

// http:// or https:// with a host; refused when an '@' follows the host (a user name or
// password that was not percent-encoded).
StatusOr<StoreEndpoint> parse_store_url(const std::string& url);

struct RedisSettings {
  std::string host;  // empty for the unix-socket form
  uint16_t port = 6379;
  std::string unix_path;  // set for the unix-socket form
  int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool tls = false;  // rediss: TLS, the server verified for `host`

  bool operator==(const RedisSettings&) const = default;
};

// redis://[[user][:password]@]host[:port][/db] (rediss:// the same over TLS),
// redis+unix:///path[?db=N][&password=..] (also unix:///path). An '@' after the host (a user name
// or password that was not percent-encoded) is refused.
StatusOr<RedisSettings> parse_redis_url(const std::string& url);

// The URL as it may be shown in a log line or an error: any password replaced by a mask. Text
// that is not a usable URL has everything between its scheme and its last '@' masked, since
// where a password in it ends cannot be told.
std::string mask_password(const std::string& url);

// A run of decimal digits (leading zeros allowed) whose value is at most 65535.
std::optional<uint16_t> parse_port(const std::string& text);

// LISTEN_HOST as the listening address names it: an IPv4 address, or an IPv6 address (given with
// or without brackets) in brackets; unset means 0.0.0.0.
StatusOr<std::string> parse_listen_host(const std::optional<std::string>& host);

// "HOST:PORT" to listen on. `host` is LISTEN_HOST: an IPv4 or IPv6 address (IPv6 with or
// without brackets; the result has them); unset means 0.0.0.0. `port_text` as parse_port takes it.
StatusOr<std::string> parse_listen_address(const std::optional<std::string>& host, const std::string& port_text);

}  // namespace veldra
