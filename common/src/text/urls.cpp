/*
 * Turns connection URLs and listen addresses into checked settings, and hides passwords in URLs
 * that are to be shown. Both URL parsers run the same gate before they read a field: the text must
 * parse, name a scheme and have no '@' after its host. Failures come back as INVALID_ARGUMENT
 * statuses, and a message that quotes a whole URL passes it through mask_password first. That
 * function parses the URL again for itself and falls back to coarser masking of the raw text when
 * the structure can't be relied on.
 */
#include "text/urls.h"

#include <arpa/inet.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace veldra {
namespace {

// Of fixed length, so the shown text doesn't tell how long the password was.
constexpr std::string_view MASK = "****";

// The component's text, empty both when the URL lacks the component and when it is there but
// empty; has_range tells the two apart.
std::string range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

bool has_range(const UriTextRangeA& r) { return r.first != nullptr; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Decodes %XX only: a '+' stays a '+' and line breaks are left as they are. Components must be
// split at their separators before this runs, or an encoded separator would count as a real one.
std::string percent_decode(std::string s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  uriUnescapeInPlaceExA(buf.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  return std::string(buf.data());
}

// An owned, parsed URI.
struct Uri {
  // The ranges in here point into the text given to the constructor and are not copies, so that
  // string must outlive this object and stay unchanged.
  UriUriA uri{};
  bool ok = false;
  explicit Uri(const std::string& text) {
    const char* error_pos = nullptr;
    ok = !text.empty() && uriParseSingleUriA(&uri, text.c_str(), &error_pos) == URI_SUCCESS;
  }
  ~Uri() {
    if (ok) uriFreeUriMembersA(&uri);
  }
  // A copy would share the parser's allocated members, and both destructors would free them.
  Uri(const Uri&) = delete;
  Uri& operator=(const Uri&) = delete;

  std::string scheme() const { return lower(range(uri.scheme)); }
  std::string host() const { return range(uri.hostText); }
  bool has_host() const { return has_range(uri.hostText) && uri.hostText.first != uri.hostText.afterLast; }
  std::string port_text() const { return range(uri.portText); }
  std::string user_info() const { return range(uri.userInfo); }
  // Covers both kinds of host that a URL writes in brackets; hostText leaves the brackets out, so
  // callers put them back.
  bool ipv6() const { return uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr; }
  // Each segment gets a leading '/', so "/run/r.sock" is rebuilt from "run" and "r.sock". Segments
  // are not percent-decoded.
  std::string path() const {
    std::string out;
    for (auto* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
      out += '/';
      out += range(seg->text);
    }
    return out;
  }
  std::string query() const { return range(uri.query); }

  // True when an '@' follows the host: a user name or password holding an unencoded '/', '?',
  // '#' or '@' was cut short there, and what followed it was taken for the host, port, path,
  // query or fragment.
  bool user_info_spills(const std::string& text) const {
    // Without a host no user info can have been cut short, so an '@' in a socket path is allowed.
    if (!has_host()) return false;
    const char* authority_end = has_range(uri.portText) ? uri.portText.afterLast : uri.hostText.afterLast;
    return std::find(authority_end, text.c_str() + text.size(), '@') != text.c_str() + text.size();
  }
};

constexpr std::string_view ENCODE_HINT =
    "a user name or password holding '/', '?', '#', '@', '%' or a blank must be percent-encoded (for example "
    "'#' as %23, '@' as %40)";

// A URL or address the settings name that cannot be used: the caller's text is at fault.
grpc::Status refused(const std::string& why) { return {grpc::StatusCode::INVALID_ARGUMENT, why}; }

// The error for a URL that does not parse, or whose user name or password spilled past the
// host. Shows the URL masked.
std::string bad_url_error(std::string_view what, const std::string& url, bool spilled) {
  std::string error = spilled ? std::string(what) + " has an '@' after its host: \"" + mask_password(url) + "\""
                              : std::string(what) + ": \"" + mask_password(url) + "\"";
  // Without an '@' there is no user info to blame, so the hint would mislead.
  if (url.find('@') != std::string::npos) error += "; " + std::string(ENCODE_HINT);
  return error;
}

// Masks the values of pass= and password= in the query, which runs from `begin` to `end` of
// `out` (its '?' and '#' excluded). Text outside the query is left alone: a "&pass=" inside a
// user name is not a parameter, and masking it would change where the password starts.
void mask_query_passwords(std::string& out, size_t begin, size_t end) {
  for (std::string_view key : {"password=", "pass="}) {
    size_t pos = begin;
    while ((pos = out.find(key, pos)) != std::string::npos && pos + key.size() <= end) {
      // Counts only at the start of the query or after '&', so a longer parameter name that merely
      // ends in "pass" is skipped.
      if (pos != begin && out[pos - 1] != '&') {
        pos += key.size();
        continue;
      }
      const size_t start = pos + key.size();
      size_t value_end = out.find('&', start);
      if (value_end == std::string::npos || value_end > end) value_end = end;
      out.replace(start, value_end - start, MASK);
      // The mask changes the text's length, so the end moves along. For "db=1&pass=abcdef" the
      // value runs from 10 to 16, and the end becomes 16 - 6 + 4 = 14. The second key's search
      // relies on this too.
      end = end - (value_end - start) + MASK.size();
      pos = start + MASK.size();
    }
  }
}

// Text that is not a usable URL: everything between the scheme and the last '@' is masked,
// since where a user name or password ends cannot be known.
std::string mask_unparsed(const std::string& text) {
  // With neither "://" nor a colon, masking starts at the first character.
  size_t start = 0;
  if (size_t slashes = text.find("://"); slashes != std::string::npos) {
    start = slashes + 3;
  } else if (size_t colon = text.find(':'); colon != std::string::npos) {
    start = colon + 1;
  }
  std::string out = text;
  if (size_t at = out.rfind('@'); at != std::string::npos && at > start) out.replace(start, at - start, MASK);
  if (size_t question = out.find('?', start); question != std::string::npos) {
    mask_query_passwords(out, question + 1, std::min(out.find('#', question), out.size()));
  }
  return out;
}

// The decoded value of the first parameter called `name`; later duplicates are ignored. A name
// without '=' gives an empty string, while nullopt means it is absent. Names are compared
// undecoded.
std::optional<std::string> query_param(const std::string& query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> parse_database(const std::string& text) {
  // Eighteen digits always fit in an int64_t, so std::stoll can't throw for being out of range.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoll(text);
}

}  // namespace

std::optional<uint16_t> parse_port(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so the value never passes 655359 and a long run of digits can't
    // overflow it. Port 0 passes; a caller that can't use it must refuse it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

StatusOr<std::string> parse_listen_host(const std::optional<std::string>& host) {
  if (!host) return std::string("0.0.0.0");
  std::string bare = *host;
  const bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  // Large enough for either address family. The binary form is discarded, as inet_pton serves only
  // to validate and the address is returned as it was written.
  unsigned char buffer[sizeof(in6_addr)];
  if (!bracketed && inet_pton(AF_INET, bare.c_str(), buffer) == 1) return bare;
  if (inet_pton(AF_INET6, bare.c_str(), buffer) == 1) return "[" + bare + "]";
  return refused("invalid LISTEN_HOST: \"" + *host + "\" (expected an IPv4 or IPv6 address)");
}

StatusOr<std::string> parse_listen_address(const std::optional<std::string>& host, const std::string& port_text) {
  auto listen_host = parse_listen_host(host);
  if (!listen_host.ok()) return listen_host;
  const std::string address = *listen_host + ":" + port_text;
  if (!parse_port(port_text)) return refused("invalid socket address syntax: \"" + address + "\"");
  return address;
}

StatusOr<StoreEndpoint> parse_store_url(const std::string& url) {
  Uri uri(url);
  // The parser also accepts relative references such as "db.local/0", which have no scheme, so a
  // successful parse isn't enough.
  if (!uri.ok || !has_range(uri.uri.scheme)) return refused(bad_url_error("invalid URI", url, false));
  // Must come before any field is used or quoted: after a spill, the host and port may really be
  // pieces of the user info.
  if (uri.user_info_spills(url)) return refused(bad_url_error("store URL", url, true));
  StoreEndpoint endpoint;
  const std::string scheme = uri.scheme();
  if (scheme == "https") {
    endpoint.tls = true;
  } else if (scheme != "http") {
    return refused("unsupported scheme \"" + scheme + "\" in store URL (expected http or https)");
  }
  if (!uri.has_host()) return refused("store URL has no host: \"" + mask_password(url) + "\"");
  endpoint.host = uri.host();
  const std::string port_text = uri.port_text();
  if (port_text.empty()) {
    endpoint.port = endpoint.tls ? 443 : 80;
  } else if (auto port = parse_port(port_text)) {
    endpoint.port = *port;
  } else {
    return refused("invalid port in store URL: \"" + port_text + "\"");
  }
  endpoint.target = (uri.ipv6() ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
  return endpoint;
}

StatusOr<RedisSettings> parse_redis_url(const std::string& url) {
  Uri uri(url);
  if (!uri.ok || !has_range(uri.uri.scheme)) return refused(bad_url_error("invalid Redis URL", url, false));
  if (uri.user_info_spills(url)) return refused(bad_url_error("Redis URL", url, true));
  const std::string scheme = uri.scheme();
  RedisSettings settings;
  const std::string user_info = uri.user_info();
  if (has_range(uri.uri.userInfo)) {
    size_t colon = user_info.find(':');
    std::string user = percent_decode(user_info.substr(0, colon));
    if (!user.empty()) settings.username = user;
    if (colon != std::string::npos) settings.password = percent_decode(user_info.substr(colon + 1));
  }
  const std::string query = uri.query();

  if (scheme == "redis" || scheme == "rediss") {
    settings.tls = scheme == "rediss";
    if (!uri.has_host()) return refused("Redis URL has no host");
    settings.host = uri.host();
    if (const std::string port_text = uri.port_text(); !port_text.empty()) {
      auto port = parse_port(port_text);
      if (!port || *port == 0) return refused("invalid port in Redis URL: \"" + port_text + "\"");
      settings.port = *port;
    }
    std::string path = uri.path();
    // A bare "/" means no database was named, so the default 0 stays. "/2" selects 2, while "/2/3"
    // is refused because "2/3" isn't all digits.
    if (!path.empty() && path != "/") {
      auto db = parse_database(path.substr(1));
      if (!db) return refused("invalid database in Redis URL: \"" + path.substr(1) + "\"");
      settings.database = *db;
    }
  } else if (scheme == "redis+unix" || scheme == "unix") {
    settings.unix_path = uri.path();
    if (settings.unix_path.empty() || settings.unix_path == "/") return refused("Redis socket URL has no path");
    if (auto db = query_param(query, "db")) {
      auto n = parse_database(*db);
      if (!n) return refused("invalid database in Redis URL: \"" + *db + "\"");
      settings.database = *n;
    }
    // `pass` wins over `password` whenever it is present. An empty result leaves a password from
    // the user info in place; otherwise the query's value replaces it.
    if (auto pass = query_param(query, "pass").value_or(query_param(query, "password").value_or("")); !pass.empty()) {
      settings.password = pass;
    }
    if (auto user = query_param(query, "user")) settings.username = *user;
  } else {
    return refused("unsupported scheme \"" + scheme + "\" in Redis URL");
  }
  return settings;
}

std::string mask_password(const std::string& url) {
  Uri uri(url);
  if (!uri.ok || uri.user_info_spills(url)) return mask_unparsed(url);
  std::string out = url;
  // The query comes after the user info, so masking it first leaves the user info's offsets valid.
  if (has_range(uri.uri.query)) {
    mask_query_passwords(out, static_cast<size_t>(uri.uri.query.first - url.c_str()),
                         static_cast<size_t>(uri.uri.query.afterLast - url.c_str()));
  }
  if (has_range(uri.uri.userInfo)) {
    const std::string user_info = uri.user_info();
    if (const size_t colon = user_info.find(':'); colon != std::string::npos) {
      const size_t start = static_cast<size_t>(uri.uri.userInfo.first - url.c_str()) + colon + 1;
      const size_t end = static_cast<size_t>(uri.uri.userInfo.afterLast - url.c_str());
      out.replace(start, end - start, MASK);
    }
  }
  return out;
}

}  // namespace veldra
