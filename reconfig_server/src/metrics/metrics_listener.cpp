/*
 * Answers three HTTP paths through civetweb. Starting tries the address with a plain socket,
 * builds the handlers, starts the server and then registers the handlers with it. From there each
 * request runs on a civetweb worker thread, whose handler works out a status and body and writes
 * one complete response. The handlers reach state shared with other threads: the metrics registry,
 * the serving flag and the readiness function, which must therefore bear being called from two
 * workers at once.
 */
#include "metrics/metrics_listener.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

namespace veldra::metrics {
namespace {

// Within the probes' time-out (2 s in the manifests), with room for the answer.
constexpr auto READINESS_BOUND = std::chrono::seconds(1);
// A client that sends its request this slowly does not hold a worker longer.
constexpr const char* REQUEST_TIMEOUT_MS = "10000";
// civetweb takes its option values as strings. With two workers, one readiness check waiting out
// its bound still leaves the other free for a scrape.
constexpr const char* WORKER_THREADS = "2";

void respond(mg_connection* connection, int status, const char* reason, const char* content_type,
             const std::string& body) {
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n",
            status, reason, content_type, body.size());
  // The body bypasses the format string and is sent by length, so a percent sign or a null byte in
  // it goes out unchanged and agrees with Content-Length.
  mg_write(connection, body.data(), body.size());
}

void respond_text(mg_connection* connection, bool ok, const std::string& line) {
  respond(connection, ok ? 200 : 503, ok ? "OK" : "Service Unavailable", "text/plain; charset=utf-8", line + "\n");
}

class MetricsHandler final : public CivetHandler {
 public:
  explicit MetricsHandler(std::shared_ptr<prometheus::Registry> registry) : registry_(std::move(registry)) {}
  bool handleGet(CivetServer*, mg_connection* connection) override {
    // The whole body is built before any header is written, so an exception while collecting or
    // serializing can still be answered with a 500.
    try {
      const std::string body = prometheus::TextSerializer().Serialize(registry_->Collect());
      respond(connection, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", body);
    } catch (const std::exception& e) {
      respond(connection, 500, "Internal Server Error", "text/plain; charset=utf-8", std::string(e.what()) + "\n");
    }
    // True tells civetweb that the request has been answered, here also after a failure, so it
    // adds no response of its own.
    return true;
  }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
};

class HealthHandler final : public CivetHandler {
 public:
  explicit HealthHandler(const std::atomic<bool>& serving) : serving_(serving) {}
  bool handleGet(CivetServer*, mg_connection* connection) override {
    // Pairs with the release store in serving(): a probe that reads true also sees what the
    // starting thread wrote before it.
    const bool serving = serving_.load(std::memory_order_acquire);
    respond_text(connection, serving, serving ? "serving" : "starting");
    return true;
  }

 private:
  const std::atomic<bool>& serving_;
};

class ReadyHandler final : public CivetHandler {
 public:
  explicit ReadyHandler(StoreReadiness store_readiness) : store_readiness_(std::move(store_readiness)) {}
  bool handleGet(CivetServer*, mg_connection* connection) override {
    // May hold this worker for the whole bound while the store is not connected.
    const grpc::Status ready = store_readiness_(READINESS_BOUND);
    respond_text(connection, ready.ok(), ready.ok() ? "ready" : ready.error_message());
    return true;
  }

 private:
  StoreReadiness store_readiness_;
};

// civetweb only says that it could not start; binding a socket of our own first tells why (port
// in use, address not on this host). Empty when the address can be bound.
std::string bind_problem(const MetricsAddress& address) {
  // civetweb's IPv6 support is a build option (feature 8), and the distribution's lacks it.
  if (address.v6 && mg_check_feature(8) == 0) return "the system's civetweb library was built without IPv6";
  // Has room and alignment for either family; length is then set to the size of the one filled in,
  // which is what bind expects.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as civetweb does
  std::string problem;
  // The error text is taken before close, which may overwrite errno. The socket is bound but never
  // listens, so no client can reach it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) problem = std::strerror(errno);
  ::close(fd);
  return problem;
}

}  // namespace

// Stays at one heap address for the listener's life, which the parts rely on: health keeps a
// reference to serving, and the server keeps pointers to the three handlers.
struct MetricsListener::Impl {
  Impl(std::shared_ptr<prometheus::Registry> registry, StoreReadiness store_readiness)
      : metrics(std::move(registry)), health(serving), ready(std::move(store_readiness)) {}

  std::atomic<bool> serving{false};
  MetricsHandler metrics;
  HealthHandler health;
  ReadyHandler ready;
  // Last, so that it stops (joining its threads) before the handlers go away.
  std::unique_ptr<CivetServer> server;
};

StatusOr<std::unique_ptr<MetricsListener>> MetricsListener::start(const MetricsAddress& address,
                                                                  std::shared_ptr<prometheus::Registry> registry,
                                                                  StoreReadiness store_readiness) {
  const auto cannot_listen = [&](const std::string& why) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "cannot listen on METRICS_ADDR " + address.text + ": " + why);
  };
  if (std::string problem = bind_problem(address); !problem.empty()) return cannot_listen(problem);
  auto impl = std::make_unique<Impl>(std::move(registry), std::move(store_readiness));
  // Alternating names and values. The address goes in as given, since civetweb wants the brackets
  // around an IPv6 host.
  const std::vector<std::string> options = {"listening_ports", address.text,         "num_threads",
                                            WORKER_THREADS,    "request_timeout_ms", REQUEST_TIMEOUT_MS};
  try {
    impl->server = std::make_unique<CivetServer>(options);
  } catch (const CivetException& e) {
    // Reached when the trial bind worked but the server still did not start, for instance because
    // another process took the port in between.
    return cannot_listen(e.what());
  }
  // The server is already accepting connections here, so a request arriving before its path is
  // registered gets civetweb's own answer.
  impl->server->addHandler("/metrics", impl->metrics);
  impl->server->addHandler("/healthz", impl->health);
  impl->server->addHandler("/readyz", impl->ready);
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined where Impl is complete, as deleting it requires.
MetricsListener::~MetricsListener() = default;

void MetricsListener::serving() { impl_->serving.store(true, std::memory_order_release); }

}  // namespace veldra::metrics
