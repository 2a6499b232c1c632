/*
 * Splits the --listen text into host and port and checks the port first, then the host, reporting
 * only the first problem found.
 */
#include "listen_address.h"

#include "text/urls.h"

namespace veldra::dev_store {

std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string& error) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:3001" gives
  // "[::1]" and "3001".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "--listen wants HOST:PORT, got \"" + text + "\"";
    return std::nullopt;
  }
  ListenAddress address{text.substr(0, colon), text.substr(colon + 1)};
  if (!parse_port(address.port)) {
    error = "--listen: \"" + address.port + "\" is not a port number (0 to 65535)";
    return std::nullopt;
  }
  const std::string& host = address.host;
  const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
  if (!loopback) {
    error = "--listen: dev-store serves loopback addresses only (127.x.x.x, localhost, [::1]), not \"" + host + "\"";
    return std::nullopt;
  }
  return address;
}

}  // namespace veldra::dev_store
