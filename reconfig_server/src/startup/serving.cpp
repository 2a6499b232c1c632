/*
 * Puts one of two gRPC servers behind the Serving interface and brings it down in bounded stages.
 * start_serving picks the implementation from settings.server_impl and hands out a Serving only
 * once its start has succeeded. In both, reconfig_ answers the count and tally queries while
 * server_ is the listening side. Their stop methods follow one plan: take no new calls, wait out
 * the grace, cut what remains, then wait a last time for the calls to end. Member order matters,
 * because each server is started with references to objects declared before it.
 */
#include "startup/serving.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "descriptor_set.h"
#include "event_loop/loop_thread.h"
#include "h2_server/own_server.h"
#include "h2_server/server_tls.h"
#include "listener/grpc_server.h"
#include "listener/listener_watch.h"
#include "logging/logging.h"
#include "startup/server_shutdown.h"
#include "startup/usable_cpus.h"
#include "text/urls.h"
#include "v1/own_service.h"

namespace veldra::startup {
namespace {

// Once the server has stopped, the calls' coroutines have only their last steps left (letting the
// next waiter in); this bounds the wait for them before the objects they use are destroyed.
constexpr auto CALLS_END_BOUND = std::chrono::seconds(10);
// Calls cut as serving ends have this long for their answers to leave before the server drops
// the connections they are on.
constexpr auto ANSWERS_LEAVE_BOUND = std::chrono::seconds(2);
constexpr size_t MAX_REQUEST_MESSAGE_BYTES = 4 * 1024 * 1024;

// Takes the wait as a callable so that both implementations share the bound and the log line. A
// false result has to reach the caller of stop: calls may still be using the objects it would
// otherwise go on to destroy.
bool calls_ended(const std::function<bool(std::chrono::steady_clock::time_point)>& wait_for_calls) {
  if (wait_for_calls(std::chrono::steady_clock::now() + CALLS_END_BOUND)) return true;
  logging::log(logging::Level::Error, logging::TARGET, "Calls still running after the server stopped; ending at once");
  return false;
}

// gRPC C++'s server, the reference.
class GrpcServing final : public Serving {
 public:
  GrpcServing(std::unique_ptr<v1::ReconfigService> reconfig) : reconfig_(std::move(reconfig)) {}

  grpc::Status start(const Settings& settings, const std::string& address, std::optional<TlsMaterial> tls) {
    auto serving = start_grpc_server(settings, address, *reconfig_, std::move(tls));
    if (!serving.ok()) return serving.status();
    server_ = std::move(*serving);
    return grpc::Status::OK;
  }

  size_t calls_holding_a_turn() const override { return reconfig_->calls_holding_a_turn(); }
  size_t calls_waiting() const override { return reconfig_->calls_waiting(); }
  v1::CallTally tally() const override { return reconfig_->tally(); }

  bool stop(std::chrono::seconds grace) override {
    const auto cut_at = std::chrono::steady_clock::now() + grace;
    // Shutdown blocks until the calls are done or its deadline passes, so it runs on its own
    // thread while this one watches the calls. With a grace of 30 s, calls are cut at 30 s and
    // gRPC's own cancellation comes at 32 s, which leaves 2 s for the CANCELLED answers to go out.
    std::thread stopping =
        shut_down_in_background(*server_.server, std::chrono::system_clock::now() + grace + ANSWERS_LEAVE_BOUND);
    if (!reconfig_->wait_for_calls(cut_at)) reconfig_->cut_calls();
    stopping.join();
    const bool ended = calls_ended([this](auto deadline) { return reconfig_->wait_for_calls(deadline); });
    // Released only when no call is left; otherwise the server stays as it is and the caller
    // learns of it from the result.
    if (ended) server_ = {};
    return ended;
  }

 private:
  // Declared before server_ and so destroyed after it: the server was started with a reference to
  // this object.
  std::unique_ptr<v1::ReconfigService> reconfig_;
  GrpcServer server_;
};

// The service's own server, on the store link's loops (or loops of its own beside the reference
// store client).
class OwnServing final : public Serving {
 public:
  grpc::Status start(const Settings& settings, std::shared_ptr<const v1::DeviceReconfigGrpcServerV1> service,
                     std::optional<TlsMaterial> tls) {
    // A schema that cannot be built ends the start here, before any own loop runs or the listener
    // is bound.
    auto built_schema = SchemaIndex::build(proto::descriptor_set());
    if (!built_schema.ok()) return built_schema.status();
    auto reflection = std::make_shared<const ReflectionService>(
        std::shared_ptr<const SchemaIndex>(std::move(*built_schema)),
        std::vector<std::string>{"veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"});

    std::vector<event_loop::LoopThread*> loops;
    // Has to be read before `service` is moved into reconfig_ below.
    if (store::h2::Link* link = service->store_link->own_link()) {
      loops = link->loop_threads();
    } else {
      const size_t count = settings.event_loops.value_or(usable_cpus());
      for (size_t i = 0; i < count; ++i) {
        auto loop = event_loop::LoopThread::create("/etc/resolv.conf");
        if (!loop.ok()) return loop.status();
        if (grpc::Status started = (*loop)->start(); !started.ok()) return started;
        // `loops` holds plain pointers; own_loops_ is what keeps these objects alive. Only a loop
        // that has started gets this far, so the destructor never stops one that has not.
        loops.push_back(loop->get());
        own_loops_.push_back(std::move(*loop));
      }
    }
    reconfig_ = std::make_unique<v1::OwnReconfigService>(std::move(service), settings.max_calls_in_progress,
                                                         settings.max_calls_waiting, std::move(reflection));
    // Without TLS tls_ stays null, and that null is what OwnServer::start receives.
    if (tls && settings.tls) {
      auto made = h2_server::ServerTls::create(*settings.tls, *tls);
      if (!made.ok()) return made.status();
      tls_ = std::move(*made);
    }
    h2_server::OwnServerOptions options;
    // Host and port come from the settings here; the address string given to start_serving is not
    // passed to this class. Without a listen host the server binds every IPv4 interface.
    options.host = settings.listen_host.value_or("0.0.0.0");
    options.port = settings.port;
    options.connection.handshake_timeout = settings.handshake_timeout;
    options.connection.session.max_concurrent_streams = static_cast<uint32_t>(settings.max_streams_per_connection);
    options.connection.session.max_request_message_bytes = MAX_REQUEST_MESSAGE_BYTES;
    // The router callback captures `this` and uses reconfig_, and the TLS object goes in as a
    // plain pointer, so both must be set before this call and outlive server_.
    auto server = h2_server::OwnServer::start(
        loops, [this](event_loop::LoopThread& loop) -> h2_server::CallRouter& { return reconfig_->router_for(loop); },
        tls_.get(), std::move(options), [](const std::string& reason) { listener_watch::report_abandoned(reason); });
    if (!server.ok()) return server.status();
    server_ = std::move(*server);
    return grpc::Status::OK;
  }

  // Also runs after a start that failed halfway, when server_ may be null and own_loops_ holds
  // just the loops started so far. The server goes first because it runs on those loops.
  ~OwnServing() override {
    server_.reset();
    for (auto& loop : own_loops_) loop->stop();
  }

  size_t calls_holding_a_turn() const override { return reconfig_->calls_holding_a_turn(); }
  size_t calls_waiting() const override { return reconfig_->calls_waiting(); }
  v1::CallTally tally() const override { return reconfig_->tally(); }

  // The waits add up: with a grace of 2 s they take at most 2 + 2 + 10 = 14 s, besides the time
  // server_.reset() needs.
  bool stop(std::chrono::seconds grace) override {
    const auto cut_at = std::chrono::steady_clock::now() + grace;
    server_->begin_drain();
    if (!reconfig_->wait_for_calls(cut_at)) reconfig_->cut_calls();
    // Connections close once their answers are read; those that do not are closed below.
    server_->wait_until_closed(std::chrono::steady_clock::now() + ANSWERS_LEAVE_BOUND);
    // Unlike GrpcServing, the server goes before the last wait. The counts and the tally can still
    // be read afterwards, since they come from reconfig_.
    server_.reset();
    return calls_ended([this](auto deadline) { return reconfig_->wait_for_calls(deadline); });
  }

 private:
  // Members are destroyed from the bottom up, so the loops outlast all that runs on them. Stays
  // empty when the store link lends its loops.
  std::vector<std::unique_ptr<event_loop::LoopThread>> own_loops_;
  std::unique_ptr<v1::OwnReconfigService> reconfig_;
  std::unique_ptr<h2_server::ServerTls> tls_;
  std::unique_ptr<h2_server::OwnServer> server_;
};

}  // namespace

StatusOr<std::unique_ptr<Serving>> start_serving(const Settings& settings, const std::string& address,
                                                 std::shared_ptr<const v1::DeviceReconfigGrpcServerV1> service,
                                                 std::optional<TlsMaterial> tls) {
  if (settings.server_impl == ServerImpl::grpc) {
    auto serving = std::make_unique<GrpcServing>(std::make_unique<v1::ReconfigService>(
        std::move(service), settings.max_calls_in_progress, settings.max_calls_waiting));
    if (const grpc::Status started = serving->start(settings, address, std::move(tls)); !started.ok()) return started;
    return std::unique_ptr<Serving>(std::move(serving));
  }
  auto serving = std::make_unique<OwnServing>();
  if (const grpc::Status started = serving->start(settings, std::move(service), std::move(tls)); !started.ok()) {
    return started;
  }
  return std::unique_ptr<Serving>(std::move(serving));
}

}  // namespace veldra::startup
