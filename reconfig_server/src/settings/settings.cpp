#include "settings/settings.h"

#include "settings/caps.h"
#include "text/urls.h"
#include "text/utf8.h"

namespace veldra {

Parsed<StoreClientKind> parse_store_client(const std::optional<std::string>& text) {
  if (!text || *text == "h2") return {StoreClientKind::h2, {}};
  if (*text == "grpc") return {StoreClientKind::grpc, {}};
  return {std::nullopt, "STORE_CLIENT must be h2 or grpc, not \"" + *text + "\""};
}

Parsed<RedisConnections> parse_redis_connections(const std::optional<std::string>& text) {
  if (!text || *text == "per-notice") return {RedisConnections::per_notice, {}};
  if (*text == "persistent") return {RedisConnections::persistent, {}};
  return {std::nullopt, "REDIS_CONNECTIONS must be per-notice or persistent, not \"" + *text + "\""};
}

Parsed<std::optional<TlsFiles>> parse_tls_files(const std::optional<std::string>& certificate,
                                                const std::optional<std::string>& key,
                                                const std::optional<std::string>& client_ca,
                                                const TlsFileNames& names) {
  const std::string cert_name = names.certificate;
  const std::string key_name = names.key;
  for (const auto& [name, value] : {std::pair{names.certificate, &certificate}, std::pair{names.key, &key},
                                    std::pair{names.client_ca, &client_ca}}) {
    if (name != nullptr && *value && (*value)->empty()) {
      return {std::nullopt, std::string(name) + " is empty; it must name a file"};
    }
  }
  if (!certificate && !key) {
    if (client_ca)
      return {std::nullopt, std::string(names.client_ca) + " needs " + cert_name + " and " + key_name + " as well"};
    return {std::optional<TlsFiles>(), {}};
  }
  if (!certificate) return {std::nullopt, key_name + " is set without " + cert_name + "; set both or neither"};
  if (!key) return {std::nullopt, cert_name + " is set without " + key_name + "; set both or neither"};
  return {TlsFiles{*certificate, *key, client_ca}, {}};
}

Parsed<Settings> read_settings(const Environment& environment) {
  const auto text_of = [&](const char* name) -> std::optional<std::string> {
    const char* value = environment(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  Settings settings;
  std::string error;
  // Reads one whole-number setting into `field`; false (with `error` set) when it is refused.
  const auto number = [&](const char* name, size_t& field, size_t min, size_t max) {
    auto parsed = parse_whole_number(name, text_of(name), field, min, max);
    if (!parsed.value)
      error = parsed.error;
    else
      field = *parsed.value;
    return parsed.value.has_value();
  };

  for (auto [name, field] : {std::pair{"STORE_URL", &settings.store_url}, std::pair{"REDIS_URL", &settings.redis_url},
                             std::pair{"PORT", &settings.port}}) {
    if (auto text = text_of(name); text && !utf8_error(*text)) *field = std::move(*text);
  }

  auto store_client = parse_store_client(text_of("STORE_CLIENT"));
  if (!store_client.value) return {std::nullopt, store_client.error};
  settings.store_client = *store_client.value;

  auto redis_connections = parse_redis_connections(text_of("REDIS_CONNECTIONS"));
  if (!redis_connections.value) return {std::nullopt, redis_connections.error};
  settings.redis_connections = *redis_connections.value;

  if (!number("MAX_CALLS_IN_PROGRESS", settings.max_calls_in_progress, 1, MAX_CAP) ||
      !number("MAX_CALLS_WAITING", settings.max_calls_waiting, 0, MAX_CALLS_WAITING_LIMIT) ||
      !number("MAX_STREAMS_PER_CONNECTION", settings.max_streams_per_connection, 1, MAX_CAP) ||
      !number("MAX_NOTICES_IN_PROGRESS", settings.max_notices_in_progress, 1, MAX_CAP) ||
      !number("MAX_DECODED_ANSWER_MIB", settings.max_decoded_answer_mib, 1, MAX_DECODED_ANSWER_MIB_LIMIT)) {
    return {std::nullopt, error};
  }

  if (auto host = text_of("LISTEN_HOST")) {
    if (auto checked = parse_listen_host(host); !checked.value) return {std::nullopt, checked.error};
    settings.listen_host = std::move(host);
  }

  // An empty value is refused like any other that is not an address.
  if (auto metrics_text = text_of("METRICS_ADDR")) {
    auto address = metrics::parse_metrics_address(*metrics_text);
    if (!address.value) return {std::nullopt, address.error};
    settings.metrics_address = std::move(address.value);
  }

  if (auto grace_text = text_of("SHUTDOWN_GRACE_SECONDS")) {
    size_t seconds = 0;
    if (!number("SHUTDOWN_GRACE_SECONDS", seconds, 1, MAX_SHUTDOWN_GRACE_SECONDS)) return {std::nullopt, error};
    settings.shutdown_grace = std::chrono::seconds(seconds);
  }

  if (text_of("EVENT_LOOPS")) {
    size_t loops = 0;
    if (!number("EVENT_LOOPS", loops, 1, MAX_EVENT_LOOPS)) return {std::nullopt, error};
    settings.event_loops = loops;
  }

  auto tls = parse_tls_files(text_of("TLS_CERT_FILE"), text_of("TLS_KEY_FILE"), text_of("TLS_CLIENT_CA_FILE"));
  if (!tls.value) return {std::nullopt, tls.error};
  settings.tls = std::move(*tls.value);

  auto redis_tls = parse_tls_files(text_of(REDIS_TLS_NAMES.certificate), text_of(REDIS_TLS_NAMES.key), std::nullopt,
                                   REDIS_TLS_NAMES);
  if (!redis_tls.value) return {std::nullopt, redis_tls.error};
  // A certificate for a connection that has no TLS is a mistake in the settings, not something to
  // ignore. A URL that does not parse is reported where start-up reaches it.
  if (*redis_tls.value) {
    auto redis = parse_redis_url(settings.redis_url);
    if (redis.value && !redis.value->tls) {
      return {std::nullopt, std::string(REDIS_TLS_NAMES.certificate) + " and " + REDIS_TLS_NAMES.key +
                                " need a rediss:// REDIS_URL; REDIS_URL is " + mask_password(settings.redis_url)};
    }
  }
  settings.redis_tls = std::move(*redis_tls.value);
  return {std::move(settings), {}};
}

}  // namespace veldra
