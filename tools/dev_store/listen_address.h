#pragma once
// The --listen address: "HOST:PORT" on a loopback host only, since dev-store checks no
// credentials and must not be reachable from other machines.
#include <optional>
#include <string>

namespace veldra::dev_store {

struct ListenAddress {
  std::string host;  // as given ("127.0.0.1", "localhost", "[::1]")
  std::string port;  // digits
};

// Nullopt with `error` set when the text is not a loopback "HOST:PORT".
std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string& error);

}  // namespace veldra::dev_store
