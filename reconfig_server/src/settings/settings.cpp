/*
 * Turns the environment's text into one Settings value, or into the status of the first setting
 * refused. The small parsers each judge text already looked up, with none standing for an unset
 * variable, while read_settings does the lookups and fills the fields in a fixed order. That order
 * decides which of several mistakes is reported, and the Redis certificate check at the end relies
 * on the Redis URL having been read first.
 */
#include "settings/settings.h"

#include "settings/caps.h"
#include "text/urls.h"
#include "text/utf8.h"

namespace veldra {
namespace {

// A setting that cannot be used: the variable's text is at fault.
grpc::Status refused(const std::string& why) { return {grpc::StatusCode::INVALID_ARGUMENT, why}; }

}  // namespace

// The match is exact: "H2" and an empty value are both refused, and only an unset variable takes
// the default.
StatusOr<StoreClientKind> parse_store_client(const std::optional<std::string>& text) {
  if (!text || *text == "h2") return StoreClientKind::h2;
  if (*text == "grpc") return StoreClientKind::grpc;
  return refused("STORE_CLIENT must be h2 or grpc, not \"" + *text + "\"");
}

StatusOr<ServerImpl> parse_server_impl(const std::optional<std::string>& text) {
  if (!text || *text == "own") return ServerImpl::own;
  if (*text == "grpc") return ServerImpl::grpc;
  return refused("SERVER_IMPL must be own or grpc, not \"" + *text + "\"");
}

StatusOr<RedisConnections> parse_redis_connections(const std::optional<std::string>& text) {
  if (!text || *text == "per-notice") return RedisConnections::per_notice;
  if (*text == "persistent") return RedisConnections::persistent;
  return refused("REDIS_CONNECTIONS must be per-notice or persistent, not \"" + *text + "\"");
}

// Only the paths are judged here; no file is opened. The caller passes the same variables' names
// as values, so that each refusal names the right one.
StatusOr<std::optional<TlsFiles>> parse_tls_files(const std::optional<std::string>& certificate,
                                                  const std::optional<std::string>& key,
                                                  const std::optional<std::string>& client_ca,
                                                  const TlsFileNames& names) {
  const std::string cert_name = names.certificate;
  const std::string key_name = names.key;
  for (const auto& [name, value] : {std::pair{names.certificate, &certificate}, std::pair{names.key, &key},
                                    std::pair{names.client_ca, &client_ca}}) {
    // A null name marks a file this set does not take; the test also keeps std::string from being
    // built from null.
    if (name != nullptr && *value && (*value)->empty()) {
      return refused(std::string(name) + " is empty; it must name a file");
    }
  }
  // A client CA alone is refused. That message needs names.client_ca, so a caller whose names
  // leave it null must pass no client CA, as read_settings does for Redis.
  if (!certificate && !key) {
    if (client_ca)
      return refused(std::string(names.client_ca) + " needs " + cert_name + " and " + key_name + " as well");
    // Success holding no files, which callers must tell apart from a refusal: ok() is true and the
    // inner optional is empty.
    return std::optional<TlsFiles>();
  }
  if (!certificate) return refused(key_name + " is set without " + cert_name + "; set both or neither");
  if (!key) return refused(cert_name + " is set without " + key_name + "; set both or neither");
  return std::optional<TlsFiles>(TlsFiles{*certificate, *key, client_ca});
}

StatusOr<Settings> read_settings(const Environment& environment) {
  // Copies the text at once, since getenv's pointer may not outlive a later change to the
  // environment. Set but empty stays distinct from unset.
  const auto text_of = [&](const char* name) -> std::optional<std::string> {
    const char* value = environment(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  Settings settings;
  grpc::Status error;
  // Reads one whole-number setting into `field`; false (with `error` set) when it is refused.
  const auto number = [&](const char* name, size_t& field, size_t min, size_t max) {
    // The field's present value is the fallback, so an unset variable leaves the default from
    // Settings in place. The fallback is returned without a range check.
    auto parsed = parse_whole_number(name, text_of(name), field, min, max);
    if (!parsed.ok())
      error = parsed.status();
    else
      field = *parsed;
    return parsed.ok();
  };

  for (auto [name, field] : {std::pair{"STORE_URL", &settings.store_url}, std::pair{"REDIS_URL", &settings.redis_url},
                             std::pair{"PORT", &settings.port}}) {
    if (auto text = text_of(name); text && !utf8_error(*text)) *field = std::move(*text);
  }

  auto store_client = parse_store_client(text_of("STORE_CLIENT"));
  if (!store_client.ok()) return store_client.status();
  settings.store_client = *store_client;

  auto server_impl = parse_server_impl(text_of("SERVER_IMPL"));
  if (!server_impl.ok()) return server_impl.status();
  settings.server_impl = *server_impl;

  auto redis_connections = parse_redis_connections(text_of("REDIS_CONNECTIONS"));
  if (!redis_connections.ok()) return redis_connections.status();
  settings.redis_connections = *redis_connections;

  // The || chain stops at the first refusal, so error belongs to that variable and the later ones
  // are not read. Waiting calls alone may be 0.
  if (!number("MAX_CALLS_IN_PROGRESS", settings.max_calls_in_progress, 1, MAX_CAP) ||
      !number("MAX_CALLS_WAITING", settings.max_calls_waiting, 0, MAX_CALLS_WAITING_LIMIT) ||
      !number("MAX_STREAMS_PER_CONNECTION", settings.max_streams_per_connection, 1, MAX_CAP) ||
      !number("MAX_NOTICES_IN_PROGRESS", settings.max_notices_in_progress, 1, MAX_CAP) ||
      !number("MAX_DECODED_ANSWER_MIB", settings.max_decoded_answer_mib, 1, MAX_DECODED_ANSWER_MIB_LIMIT)) {
    return error;
  }

  if (auto host = text_of("LISTEN_HOST")) {
    // Only the verdict is used; the text itself is kept for joining with the port later.
    if (auto checked = parse_listen_host(host); !checked.ok()) return checked.status();
    settings.listen_host = std::move(host);
  }

  // An empty value is refused like any other that is not an address.
  if (auto metrics_text = text_of("METRICS_ADDR")) {
    auto address = metrics::parse_metrics_address(*metrics_text);
    if (!address.ok()) return address.status();
    settings.metrics_address = std::move(*address);
  }

  size_t handshake_seconds = DEFAULT_HANDSHAKE_TIMEOUT_SECONDS;
  // Shares its ceiling with the shutdown grace, 3600 seconds, so changing that constant moves this
  // limit too.
  if (!number("HANDSHAKE_TIMEOUT_SECONDS", handshake_seconds, 1, MAX_SHUTDOWN_GRACE_SECONDS)) return error;
  settings.handshake_timeout = std::chrono::seconds(handshake_seconds);

  // The variable is looked up before number is called, because for an unset one number would hand
  // back the fallback, here 0, as a valid value, and the field could no longer say none.
  if (auto grace_text = text_of("SHUTDOWN_GRACE_SECONDS")) {
    size_t seconds = 0;
    if (!number("SHUTDOWN_GRACE_SECONDS", seconds, 1, MAX_SHUTDOWN_GRACE_SECONDS)) return error;
    settings.shutdown_grace = std::chrono::seconds(seconds);
  }

  if (text_of("EVENT_LOOPS")) {
    size_t loops = 0;
    if (!number("EVENT_LOOPS", loops, 1, MAX_EVENT_LOOPS)) return error;
    settings.event_loops = loops;
  }

  auto tls = parse_tls_files(text_of("TLS_CERT_FILE"), text_of("TLS_KEY_FILE"), text_of("TLS_CLIENT_CA_FILE"));
  if (!tls.ok()) return tls.status();
  settings.tls = std::move(*tls);

  // There is no client CA for Redis, so the result is a certificate with its key, or none.
  auto redis_tls = parse_tls_files(text_of(REDIS_TLS_NAMES.certificate), text_of(REDIS_TLS_NAMES.key), std::nullopt,
                                   REDIS_TLS_NAMES);
  if (!redis_tls.ok()) return redis_tls.status();
  // A certificate for a connection that has no TLS is a mistake in the settings, not something to
  // ignore. A URL that does not parse is reported where start-up reaches it.
  if (*redis_tls) {
    auto redis = parse_redis_url(settings.redis_url);
    if (redis.ok() && !redis->tls) {
      return refused(std::string(REDIS_TLS_NAMES.certificate) + " and " + REDIS_TLS_NAMES.key +
                     " need a rediss:// REDIS_URL; REDIS_URL is " + mask_password(settings.redis_url));
    }
  }
  settings.redis_tls = std::move(*redis_tls);
  return settings;
}

}  // namespace veldra
