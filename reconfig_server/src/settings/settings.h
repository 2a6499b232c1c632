#pragma once
// The service's settings, read together before anything is contacted. Its own ones are checked
// here, so that a typo is reported at once and by its variable's name rather than after the store
// has been tried; the store's and Redis' URLs and the port are parsed where they are used, in the
// order start-up reaches them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "metrics/metrics_address.h"
#include "runtime/status_or.h"
#include "store/transport.h"

namespace veldra {

enum class StoreClientKind { h2, grpc };

// STORE_CLIENT's value: unset means h2.
StatusOr<StoreClientKind> parse_store_client(const std::optional<std::string>& text);

// SERVER_IMPL: the service's own gRPC server (the default), or gRPC C++'s, kept as the reference.
enum class ServerImpl { own, grpc };
StatusOr<ServerImpl> parse_server_impl(const std::optional<std::string>& text);

// A connection that has not finished its handshake (TLS, the HTTP/2 preface and SETTINGS) within
// this is closed (the own server; gRPC C++'s has the same bound).
inline constexpr size_t DEFAULT_HANDSHAKE_TIMEOUT_SECONDS = 120;

// The listener's TLS files, by path (TLS_CERT_FILE, TLS_KEY_FILE, TLS_CLIENT_CA_FILE). Their
// contents are read and checked by start-up (listener_tls.h), before anything is contacted.
struct TlsFiles {
  std::string certificate;               // PEM: the certificate, then any intermediates to send with it
  std::string key;                       // PEM: the certificate's private key
  std::optional<std::string> client_ca;  // PEM: callers must present a certificate that chains to it
};

// The variables a set of TLS files is named by, for the errors that name them.
struct TlsFileNames {
  const char* certificate;
  const char* key;
  const char* client_ca;  // nullptr where no client CA is taken
};
inline constexpr TlsFileNames LISTENER_TLS_NAMES{"TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_CLIENT_CA_FILE"};
// The certificate the service presents to a rediss:// Redis.
inline constexpr TlsFileNames REDIS_TLS_NAMES{"REDIS_TLS_CERT_FILE", "REDIS_TLS_KEY_FILE", nullptr};

// The three variables' values: none when none is set (plaintext). The certificate and the key
// go together, and the client CA needs them.
StatusOr<std::optional<TlsFiles>> parse_tls_files(const std::optional<std::string>& certificate,
                                                  const std::optional<std::string>& key,
                                                  const std::optional<std::string>& client_ca,
                                                  const TlsFileNames& names = LISTENER_TLS_NAMES);

// Calls executing at once; the rest wait in arrival order. Past a few hundred calls in flight the
// service answers no faster (it is CPU-bound), and every call started early holds its memory.
inline constexpr size_t DEFAULT_MAX_CALLS_IN_PROGRESS = 256;
// Calls waiting for a turn at once; a call beyond them is refused at once. A waiting call costs
// a few KiB (its request, context and reactor), so this bounds what a burst of many connections
// can pile up, while being far more than a well-behaved fleet keeps waiting.
inline constexpr size_t DEFAULT_MAX_CALLS_WAITING = 4096;
inline constexpr size_t MAX_CALLS_WAITING_LIMIT = 100000;
// Streams one client connection may have open at once (HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS).
// A client's further calls wait in its own library for a stream to end, holding no memory here.
inline constexpr size_t DEFAULT_MAX_STREAMS_PER_CONNECTION = 512;
// Notices exchanging with Redis at once.
inline constexpr size_t DEFAULT_MAX_NOTICES_IN_PROGRESS = 128;
// What one store answer may take once parsed, in MiB (store/decoded_size.h): an answer of at most
// 4 MiB on the wire can be made of millions of empty records, hundreds of MiB once parsed.
inline constexpr size_t MAX_DECODED_ANSWER_MIB_LIMIT = 4096;
inline constexpr size_t MAX_SHUTDOWN_GRACE_SECONDS = 3600;
// Event loops, each a thread, of the store link.
inline constexpr size_t MAX_EVENT_LOOPS = 1024;
inline constexpr const char* DEFAULT_STORE_URL = "http://127.0.0.1:3001";
inline constexpr const char* DEFAULT_REDIS_URL = "redis://127.0.0.1:6379";
inline constexpr const char* DEFAULT_PORT = "3003";

// REDIS_CONNECTIONS: a connection of its own for each notice (the default), or one connection kept
// open that carries the notices one after another.
enum class RedisConnections { per_notice, persistent };
StatusOr<RedisConnections> parse_redis_connections(const std::optional<std::string>& text);

struct Settings {
  // STORE_URL, REDIS_URL and PORT as given; the default when unset or not valid UTF-8.
  std::string store_url = DEFAULT_STORE_URL;
  std::string redis_url = DEFAULT_REDIS_URL;
  std::string port = DEFAULT_PORT;
  StoreClientKind store_client = StoreClientKind::h2;
  ServerImpl server_impl = ServerImpl::own;
  std::chrono::seconds handshake_timeout{DEFAULT_HANDSHAKE_TIMEOUT_SECONDS};
  size_t max_calls_in_progress = DEFAULT_MAX_CALLS_IN_PROGRESS;
  size_t max_calls_waiting = DEFAULT_MAX_CALLS_WAITING;
  size_t max_streams_per_connection = DEFAULT_MAX_STREAMS_PER_CONNECTION;
  size_t max_notices_in_progress = DEFAULT_MAX_NOTICES_IN_PROGRESS;
  RedisConnections redis_connections = RedisConnections::per_notice;
  size_t max_decoded_answer_mib = store::DEFAULT_MAX_DECODED_ANSWER_MIB;
  // LISTEN_HOST as given, known to be an address; joined with PORT when the service listens.
  std::optional<std::string> listen_host;
  std::optional<metrics::MetricsAddress> metrics_address;  // METRICS_ADDR; none: no metrics
  // SHUTDOWN_GRACE_SECONDS; none: SIGTERM and SIGINT end the process at once.
  std::optional<std::chrono::seconds> shutdown_grace;
  std::optional<TlsFiles> tls;  // none: the listener speaks plaintext HTTP/2
  // REDIS_TLS_CERT_FILE and REDIS_TLS_KEY_FILE, only with a rediss:// REDIS_URL; none: the service
  // presents no certificate to Redis.
  std::optional<TlsFiles> redis_tls;
  // EVENT_LOOPS; none: as many as the CPUs the process may use (see usable_cpus.h).
  std::optional<size_t> event_loops;
};

// A variable's value, or null when it is unset (getenv's contract).
using Environment = std::function<const char*(const char*)>;

// Every setting above from `environment`; the error names the first variable that is refused.
StatusOr<Settings> read_settings(const Environment& environment);

}  // namespace veldra
