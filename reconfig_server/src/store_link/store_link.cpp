#include "store_link/store_link.h"

#include <grpcpp/grpcpp.h>

#include <future>

#include "store/grpc_transport.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra {
namespace {

int milliseconds(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

std::string render(const grpc::Status& status) {
  return "status: " + std::to_string(static_cast<int>(status.error_code())) + ", message: \"" + status.error_message() +
         "\"";
}

const char* state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "unknown";
}

std::shared_ptr<grpc::Channel> make_store_channel(const StoreEndpoint& endpoint, const TrustStore& roots,
                                                  const StoreConnectTimes& times) {
  grpc::ChannelArguments args;
  // gRPC calls this the minimum reconnect backoff, but it is the connect time-out; a small value
  // fails every attempt on a slow link.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, milliseconds(times.connect_timeout));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, milliseconds(times.backoff_initial));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, milliseconds(times.backoff_max));
  // A store that went silent is noticed: a PING after this long, dead without its ACK in time.
  // Only while calls are open, and gRPC stops after two pings without data in between, so a
  // store with gRPC's default ping policy never answers with "too_many_pings".
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds(times.ping_after_silence));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds(times.ping_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Failures go back to the caller as they are; nothing is retried.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // No channelz service is offered, so its per-call bookkeeping would only cost.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = roots.pem;
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(endpoint.target, credentials, args);
}

// Waits for the outcome of the first connection attempt: true once connected.
bool wait_connected(grpc::Channel& channel, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::system_clock::now() + bound;
  bool attempted = false;
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(!attempted);
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    // Back to idle after connecting: the attempt failed and its backoff has already passed.
    if (state == GRPC_CHANNEL_IDLE && attempted) return false;
    if (state == GRPC_CHANNEL_CONNECTING) attempted = true;
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

// Why the channel could not connect, as gRPC reports it to a call that does not wait for a
// connection (status and message: refused, name not resolved, TLS failures).
std::string connection_error(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds bound) {
  auto stub = store::v1::Store::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + bound);
  store::v1::NoopResponse response;
  const grpc::Status status = stub->Noop(&context, store::v1::NoopRequest(), &response);
  if (status.ok()) return "the first connection attempt failed";
  return render(status);
}

class GrpcStoreLink final : public StoreLink {
 public:
  explicit GrpcStoreLink(std::shared_ptr<grpc::Channel> channel) : transport_(std::move(channel)) {}
  store::StoreTransport& transport() override { return transport_; }

  // An idle channel is asked to connect, so a replica that has had no calls for a while is not
  // reported unready for that alone.
  grpc::Status readiness(std::chrono::milliseconds bound) override {
    grpc::Channel& channel = *transport_.channel();
    const auto deadline = std::chrono::system_clock::now() + bound;
    grpc_connectivity_state state = channel.GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return {grpc::StatusCode::UNAVAILABLE, std::string("store channel is ") + state_name(state)};
      }
      if (!channel.WaitForStateChange(state, deadline)) {
        return {grpc::StatusCode::UNAVAILABLE, "store channel not connected within " +
                                                   std::to_string(bound.count() / 1000) + " s (" + state_name(state) +
                                                   ")"};
      }
      state = channel.GetState(true);
    }
    return grpc::Status::OK;
  }

 private:
  store::GrpcTransport transport_;
};

class H2StoreLink final : public StoreLink {
 public:
  explicit H2StoreLink(std::unique_ptr<store::h2::Link> link) : link_(std::move(link)) {}
  store::StoreTransport& transport() override { return *link_; }
  grpc::Status readiness(std::chrono::milliseconds bound) override { return link_->readiness(bound); }
  store::h2::Link* own_link() override { return link_.get(); }

 private:
  std::unique_ptr<store::h2::Link> link_;
};

}  // namespace

StatusOr<std::unique_ptr<StoreLink>> connect_store(StoreClientKind kind, const StoreEndpoint& endpoint,
                                                   const TrustStore& roots, const StoreConnectTimes& times,
                                                   size_t loops) {
  // A little more than one attempt's time-out, so the attempt's own cause is what is reported.
  const auto bound = times.connect_timeout + std::chrono::seconds(5);
  if (kind == StoreClientKind::grpc) {
    auto channel = make_store_channel(endpoint, roots, times);
    if (!wait_connected(*channel, bound))
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, connection_error(channel, bound));
    return std::unique_ptr<StoreLink>(std::make_unique<GrpcStoreLink>(std::move(channel)));
  }
  store::h2::LinkOptions options;
  options.loops = loops;
  options.connect_timeout = times.connect_timeout;
  options.backoff_initial = times.backoff_initial;
  options.backoff_max = times.backoff_max;
  options.ping_after_silence = times.ping_after_silence;
  options.ping_timeout = times.ping_timeout;
  options.user_agent = "veldra-reconfig-server-new";
  auto link = store::h2::Link::start(endpoint, roots, options);
  if (!link.ok()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, link.status().error_message());
  if (grpc::Status connected = (*link)->wait_first_connection(bound); !connected.ok()) return connected;
  return std::unique_ptr<StoreLink>(std::make_unique<H2StoreLink>(std::move(*link)));
}

grpc::Status probe_store(store::StoreTransport& transport, std::chrono::milliseconds bound) {
  std::promise<void> ended;
  store::OutgoingCall call;
  call.path = "/veldra.store.v1.Store/Noop";
  call.deadline = std::chrono::system_clock::now() + bound;
  call.on_complete = [&ended] { ended.set_value(); };
  transport.start(call);
  ended.get_future().wait();  // bounded by the call's deadline
  return call.status;
}

}  // namespace veldra
