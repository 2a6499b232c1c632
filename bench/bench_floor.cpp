// bench-floor: what the store calls alone cost a client, the floor under the reconfig service's CPU
// per ReconfigureDevice.
//
// It makes the store calls one ReconfigureDevice makes (the same messages with the same contents,
// in the same order, each awaited before the next) with nothing else: no incoming call, no
// generation, no Redis. N slots each run one "device" after the other, the way N calls in flight
// keep the service busy. The calls go through the service's own client code (StoreClient: the
// request serialised, the answer parsed and checked) on either of the service's transports:
// gRPC C++'s client (`--transport grpc`, the default; the store channel has the service's settings
// unless options change them) or the service's own HTTP/2 link (`--transport h2`), where each slot
// runs on one of the link's loops as a ReconfigureDevice call does.
//
// The sequence is learned once at start-up from the store's answers for the first device: its
// record, its stored configuration (which must be one the service has sent: the configuration
// the service stores is sent back as it is), the lambdas and trigger types whose scripts it looks
// up. So it follows what the service does for this store's fleet, and a device of another id
// differs only where the service puts the device's id (FindDevice, FindServiceInstances).
//
// The window, the figures and the output are those of load_window.h, a "call" being one device;
// this process's own CPU per device is driver_us_per_call.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "load_window.h"
#include "runtime/task.h"
#include "store/grpc_transport.h"
#include "store/h2/link.h"
#include "store/store_client.h"
#include "text/md5.h"
#include "text/trust_store.h"
#include "text/urls.h"
#include "veldra/store/v1/store_service.pb.h"

namespace {

namespace storepb = ::veldra::store::v1;
namespace methods = ::veldra::store_methods;
using veldra::StoreClient;
using veldra::StoreMethodInfo;
using veldra::Task;
using veldra::store::GrpcTransport;
using veldra::store::StoreTransport;
using veldra::store::h2::Link;

enum class TransportKind { grpc, h2 };

struct Options {
  std::string target;
  std::string device_prefix = "unchanged-";
  int devices = 1000;
  TransportKind transport = TransportKind::grpc;
  // gRPC only
  int channels = 1;
  bool stub_per_call = false;
  std::vector<std::pair<std::string, std::string>> channel_args;  // in the order given
  // h2 only; 0: one per core, as the service runs
  int loops = 0;
  bench::WindowOptions window;
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.window.deadline_ms = 60000;
  CLI::App app{"Makes the store calls of a reconfiguration with no service between, N devices at a time.",
               "bench-floor"};
  app.add_option("--target", o.target, "the store, 127.0.0.1:PORT")->required();
  app.add_option("--device-prefix", o.device_prefix, "unchanged- or changed-")->capture_default_str();
  app.add_option("--devices", o.devices, "device ids cycled through")->capture_default_str();
  std::string transport = "grpc";
  app.add_option("--transport", transport, "gRPC C++'s client or the service's own link")
      ->check(CLI::IsMember({"grpc", "h2"}))
      ->capture_default_str();
  auto* channels = app.add_option("--channels", o.channels, "grpc: channels")->capture_default_str();
  std::vector<std::string> channel_args;
  auto* args = app.add_option("--arg", channel_args, "grpc: a channel argument KEY=VALUE (repeatable)");
  auto* stub_per_call = app.add_flag("--stub-per-call", o.stub_per_call, "grpc: a stub for each call");
  auto* loops = app.add_option("--loops", o.loops, "h2: event loops (default: one per core)");
  bench::add_window_options(app, o.window);
  bench::parse_or_exit(app, argc, argv);

  o.transport = transport == "h2" ? TransportKind::h2 : TransportKind::grpc;
  for (const std::string& kv : channel_args) {
    const auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) bench::fail(app, "--arg takes KEY=VALUE");
    o.channel_args.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  if (!bench::is_loopback_target(o.target)) bench::fail(app, "--target must be a loopback address");
  if (const char* error = bench::window_options_error(o.window)) bench::fail(app, error);
  if (o.devices < 1) bench::fail(app, "--devices is >= 1");
  if (o.channels < 1 || o.channels > 64) bench::fail(app, "--channels is 1..64");
  if (loops->count() > 0 && (o.loops < 1 || o.loops > 64)) bench::fail(app, "--loops is 1..64");
  // Silently ignoring them would label a run with settings it did not have.
  const bool grpc_option = channels->count() > 0 || args->count() > 0 || stub_per_call->count() > 0;
  if (o.transport == TransportKind::h2 && grpc_option) {
    bench::fail(app, "--channels, --arg and --stub-per-call are for --transport grpc");
  }
  if (o.transport == TransportKind::grpc && loops->count() > 0) bench::fail(app, "--loops is for --transport h2");
  if (o.loops == 0) o.loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return o;
}

// The store channel's arguments: the service's (reconnect backoff, no retries), then, with more
// than one channel, a subchannel pool per channel (channels with equal arguments would share one
// connection otherwise), then --arg in order. An integer value is set as an integer.
std::map<std::string, std::variant<int, std::string>> channel_arguments(const Options& o) {
  std::map<std::string, std::variant<int, std::string>> args = {
      {GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100},
      {GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100},
      {GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000},
      {GRPC_ARG_ENABLE_RETRIES, 0},
  };
  if (o.channels > 1) args[GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL] = 1;
  for (const auto& [key, text] : o.channel_args) {
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && number >= INT32_MIN && number <= INT32_MAX) {
      args[key] = static_cast<int>(number);
    } else {
      args[key] = text;
    }
  }
  return args;
}

std::string method_name(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// How a call went wrong: `kind` is empty when its answer has what the service needs to go on.
struct Outcome {
  std::string kind;  // failure kind of the result line: METHOD_status_CODE or METHOD_answer
  std::string detail;
};

// One store call of a device: its request, and how to judge its answer.
class Call {
 public:
  explicit Call(std::string method) : method_(std::move(method)) {}
  virtual ~Call() = default;
  const std::string& method() const { return method_; }
  virtual std::unique_ptr<Call> clone() const = 0;
  // Puts the device's id where the service puts it.
  virtual void set_device(const std::string& id) = 0;
  virtual Task<Outcome> make(StoreClient& client) = 0;
  virtual size_t request_bytes() const = 0;

 private:
  std::string method_;
};

template <class Req, class Resp>
class TypedCall final : public Call {
 public:
  using Method = StoreMethodInfo<Req, Resp>;
  using Check = std::function<std::string(const Resp&)>;
  using PerDevice = std::function<void(Req&, const std::string&)>;

  TypedCall(const Method& method, Req request, Check check, PerDevice per_device)
      : Call(method_name(method.path)),
        method_(&method),
        request_(std::move(request)),
        check_(std::move(check)),
        per_device_(std::move(per_device)) {}

  std::unique_ptr<Call> clone() const override { return std::make_unique<TypedCall>(*this); }
  void set_device(const std::string& id) override {
    if (per_device_) per_device_(request_, id);
  }
  // Serialises the request and parses the answer each time, as the service does.
  Task<Outcome> make(StoreClient& client) override {
    auto answer = co_await client.call(*method_, request_);
    if (!answer.ok()) {
      co_return Outcome{method() + "_status_" + veldra::status_code_name(answer.status().error_code()),
                        answer.status().error_message()};
    }
    std::string problem = check_ ? check_(*answer) : std::string();
    if (!problem.empty()) co_return Outcome{method() + "_answer", std::move(problem)};
    co_return Outcome{};
  }
  size_t request_bytes() const override { return request_.ByteSizeLong(); }

 private:
  const Method* method_;  // one of store_methods' constants
  Req request_;
  Check check_;
  PerDevice per_device_;
};

template <class Req, class Resp>
std::unique_ptr<Call> make_call(const StoreMethodInfo<Req, Resp>& method, std::type_identity_t<Req> request,
                                std::type_identity_t<std::function<std::string(const Resp&)>> check = {},
                                std::type_identity_t<std::function<void(Req&, const std::string&)>> per_device = {}) {
  return std::make_unique<TypedCall<Req, Resp>>(method, std::move(request), std::move(check), std::move(per_device));
}

std::string lacks(bool present, const char* what) { return present ? std::string() : std::string("no ") + what; }

storepb::FindFileInfosRequest script_lookup(const std::string& filename, const std::string& contents) {
  storepb::FindFileInfosRequest request;
  auto* filter = request.mutable_filter();
  filter->set_filename(filename);
  filter->set_hash(veldra::md5_digest(contents));
  filter->set_length(static_cast<uint32_t>(contents.size()));
  return request;
}

std::unique_ptr<Call> script_call(const std::string& filename, const std::string& contents) {
  return make_call(methods::FindFileInfos, script_lookup(filename, contents),
                   [](const storepb::FindFileInfosResponse& r) {
                     return lacks(r.file_infos_size() > 0, "stored file (the service would upload it)");
                   });
}

// Distinct values in order of first occurrence.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// The calls of one device, or why the store cannot answer what the service would ask.
struct Learned {
  std::vector<std::unique_ptr<Call>> calls;  // empty when `error` says why
  std::string error;
  int asked = 0;  // store calls made to learn them
};

// One learning call with a deadline of its own; nullopt with learned.error set when it failed.
template <class Req, class Resp>
Task<std::optional<Resp>> ask(StoreTransport& transport, const StoreMethodInfo<Req, Resp>& method, Req request,
                              Learned& learned) {
  ++learned.asked;
  StoreClient client(transport, std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto answer = co_await client.call(method, request);
  if (!answer.ok()) {
    learned.error = method_name(method.path) + " failed: " + answer.status().error_message();
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

// Learns the calls of one device from the store's answers for `device_id`.
// (Every co_await has a statement of its own: g++ 12 miscompiles some in conditions.)
Task<Learned> learn_calls(StoreTransport& transport, std::string device_id) {
  Learned out;
  auto& calls = out.calls;
  auto fail = [&](std::string error) {
    calls.clear();
    out.error = std::move(error);
  };

  storepb::FindDeviceRequest find_device;
  find_device.set_id(device_id);
  find_device.set_include_related(false);
  auto device_answer = co_await ask(transport, methods::FindDevice, find_device, out);
  if (!device_answer) co_return out;
  if (!device_answer->has_device()) {
    fail("FindDevice answered no device for " + device_id);
    co_return out;
  }
  const storepb::Device& device = device_answer->device();
  calls.push_back(make_call(
      methods::FindDevice, find_device,
      [](const storepb::FindDeviceResponse& r) { return lacks(r.has_device(), "device"); },
      [](storepb::FindDeviceRequest& r, const std::string& id) { r.set_id(id); }));

  // The configuration the service sends is the one the store keeps for the device, without its id.
  if (!device.has_config_id()) {
    fail("the device names no stored configuration, so the configuration the service sends is unknown");
    co_return out;
  }
  storepb::FindDeviceConfigRequest find_config;
  find_config.set_id(device.config_id());
  auto config_answer = co_await ask(transport, methods::FindDeviceConfig, find_config, out);
  if (!config_answer) {
    calls.clear();
    co_return out;
  }
  storepb::DeviceConfig config = config_answer->device_config();
  config.clear_id();
  if (config.subscriptions_size() == 0) {
    fail("the store holds no configuration sent by the service yet: run one ReconfigureDevice through the "
         "service against this store first");
    co_return out;
  }
  calls.push_back(make_call(methods::FindDeviceConfig, find_config));

  if (device.has_chassis_id()) {
    storepb::FindChassisRequest r;
    r.set_id(device.chassis_id());
    r.set_include_related(false);
    calls.push_back(make_call(methods::FindChassis, r,
                              [](const storepb::FindChassisResponse& a) { return lacks(a.has_chassis(), "chassis"); }));
  }
  {
    storepb::FindSubscriptionRequest r;
    r.set_id(config.subscriptions(0).id());
    calls.push_back(make_call(methods::FindSubscription, r, [](const storepb::FindSubscriptionResponse& a) {
      return lacks(a.has_subscription(), "subscription");
    }));
  }
  if (device.has_hat_id()) {
    storepb::FindHatRequest r;
    r.set_id(device.hat_id());
    calls.push_back(
        make_call(methods::FindHat, r, [](const storepb::FindHatResponse& a) { return lacks(a.has_hat(), "hat"); }));
  }
  if (device.has_fan_profile_id()) {
    storepb::FindFanProfileRequest r;
    r.set_id(device.fan_profile_id());
    calls.push_back(make_call(methods::FindFanProfile, r, [](const storepb::FindFanProfileResponse& a) {
      return lacks(a.has_fan_profile(), "fan_profile");
    }));
  }

  // Lambdas: one script lookup per lambda placed on the device (those of the configuration).
  auto lambdas = co_await ask(transport, methods::FindLambdas, storepb::FindLambdasRequest(), out);
  if (!lambdas) {
    calls.clear();
    co_return out;
  }
  calls.push_back(make_call(methods::FindLambdas, storepb::FindLambdasRequest()));
  std::unordered_map<std::string, const storepb::Lambda*> lambda_by_id;
  for (const auto& l : lambdas->lambdas()) lambda_by_id[l.id()] = &l;
  std::vector<std::string> trigger_type_ids;
  for (const auto& entry : config.lambdas()) {
    auto it = lambda_by_id.find(entry.id());
    if (it == lambda_by_id.end()) {
      fail("FindLambdas does not answer lambda " + entry.id() + " of the stored configuration");
      co_return out;
    }
    if (!it->second->script().empty())
      calls.push_back(script_call(it->second->name() + ".lambda.lua", it->second->script()));
    if (!it->second->trigger_type_id().empty()) trigger_type_ids.push_back(it->second->trigger_type_id());
  }
  for (const auto& id : distinct_in_order(trigger_type_ids)) {
    storepb::FindLambdaTriggerTypeRequest r;
    r.set_id(id);
    auto answer = co_await ask(transport, methods::FindLambdaTriggerType, r, out);
    if (!answer) {
      calls.clear();
      co_return out;
    }
    calls.push_back(make_call(methods::FindLambdaTriggerType, r, [](const storepb::FindLambdaTriggerTypeResponse& a) {
      return lacks(a.has_lambda_trigger_type(), "lambda_trigger_type");
    }));
    const auto& t = answer->lambda_trigger_type();
    if (t.runs_at_devices() && t.has_script())
      calls.push_back(script_call(t.name() + ".lambdaTriggerType.lua", t.script()));
  }

  {
    storepb::FindServiceInstancesRequest r;
    r.mutable_filter()->set_device_id(device.id());
    calls.push_back(make_call(
        methods::FindServiceInstances, r, {},
        [](storepb::FindServiceInstancesRequest& q, const std::string& id) { q.mutable_filter()->set_device_id(id); }));
  }
  if (config.file_ids_size() > 0) {
    storepb::FindFileInfosRequest r;
    *r.mutable_filter()->mutable_ids() = config.file_ids();
    calls.push_back(make_call(methods::FindFileInfos, r));
  }
  storepb::CreateOrFindDeviceConfigRequest create;
  *create.mutable_device_config() = std::move(config);
  calls.push_back(
      make_call(methods::CreateOrFindDeviceConfig, create, [](const storepb::CreateOrFindDeviceConfigResponse& a) {
        return lacks(a.has_device_config(), "device_config");
      }));
  co_return out;
}

// The promise is shared: the waiter may return and go on while set_value() is still returning
// on the thread that ended the task.
template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> done) {
  T value = co_await std::move(task);
  done->set_value(std::move(value));
}

// Runs `task` to its end from a thread that is no loop's, whichever thread its calls end on.
template <class T>
T wait_for(Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  veldra::spawn(deliver(std::move(task), done));
  return result.get();
}

// "FindDevice, FindFileInfos x10, ...; N request bytes, the last call's M" (repeats in a row
// counted); the last call's request is the configuration, whose size the store logs when it
// keeps the service's.
std::string describe(const std::vector<std::unique_ptr<Call>>& calls) {
  std::string out;
  size_t bytes = 0;
  for (size_t i = 0; i < calls.size();) {
    size_t j = i;
    while (j < calls.size() && calls[j]->method() == calls[i]->method()) bytes += calls[j++]->request_bytes();
    out += (out.empty() ? "" : ", ") + calls[i]->method() + (j - i > 1 ? " x" + std::to_string(j - i) : "");
    i = j;
  }
  return out + "; " + std::to_string(bytes) + " request bytes, the last call's " +
         std::to_string(calls.back()->request_bytes());
}

// Where a slot's calls go: a gRPC channel (a transport shared by the slots on it, or a new one per
// call with --stub-per-call), or the link, whose loop the slot enters first.
struct Route {
  StoreTransport* transport = nullptr;
  std::shared_ptr<grpc::Channel> channel;  // --stub-per-call
  Link* link = nullptr;
};

// One device after the other, each device's calls one after the other, in one coroutine: only the
// thread that resumes it (a gRPC thread, or its loop's thread) touches the slot.
class Slot {
 public:
  Slot(const Options& options, bench::Run& run, Route route, const std::vector<std::unique_ptr<Call>>& plan, int index)
      : options_(options), run_(run), tally_(run), index_(index), route_(std::move(route)) {
    for (const auto& call : plan) calls_.push_back(call->clone());
  }

  void start() { veldra::spawn(run()); }
  const bench::SlotTally& tally() const { return tally_; }

 private:
  Task<void> run() {
    // Like a ReconfigureDevice call on the service's link, the slot works on one loop, where each
    // answer resumes it on the thread that read it; it stays there for all its devices.
    std::optional<Link::Binding> loop;
    if (route_.link != nullptr) loop.emplace(co_await route_.link->enter_loop());
    while (tally_.begin()) {
      const std::string id =
          options_.device_prefix +
          std::to_string((static_cast<int64_t>(index_) + tally_.units() * options_.window.concurrency) %
                         options_.devices);
      for (auto& call : calls_) call->set_device(id);
      bool ok = true;
      for (auto& call : calls_) {
        if (options_.stub_per_call) fresh_ = std::make_unique<GrpcTransport>(route_.channel);
        // Like the service's store calls: no deadline.
        StoreClient client(fresh_ ? *fresh_ : *route_.transport);
        Outcome outcome = co_await call->make(client);
        if (!outcome.kind.empty()) {
          run_.record_failure(outcome.kind, outcome.detail);
          ok = false;
          break;
        }
      }
      if (ok) run_.record_ok();
      tally_.end();
    }
  }

  const Options& options_;
  bench::Run& run_;
  bench::SlotTally tally_;
  const int index_;
  Route route_;
  std::unique_ptr<GrpcTransport> fresh_;
  std::vector<std::unique_ptr<Call>> calls_;
};

[[noreturn]] void cannot_connect(const Options& o, const std::string& why) {
  std::fprintf(stderr, "bench-floor: cannot connect to %s within 10 s%s%s\n", o.target.c_str(), why.empty() ? "" : ": ",
               why.c_str());
  std::printf("result connected=0\n");
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  bench::Run run(o.window, "bench-floor");

  // gRPC: the channels and a transport per channel. h2: the link.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<GrpcTransport>> transports;
  std::unique_ptr<Link> link;
  std::string settings;
  if (o.transport == TransportKind::grpc) {
    grpc::ChannelArguments args;
    std::string shown;
    for (const auto& [key, value] : channel_arguments(o)) {
      if (const int* n = std::get_if<int>(&value)) {
        args.SetInt(key, *n);
        shown += " " + key + "=" + std::to_string(*n);
      } else {
        args.SetString(key, std::get<std::string>(value));
        shown += " " + key + "=\"" + std::get<std::string>(value) + "\"";
      }
    }
    for (int c = 0; c < o.channels; ++c) {
      auto channel = grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
      if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
        cannot_connect(o, "");
      transports.push_back(std::make_unique<GrpcTransport>(channel));
      channels.push_back(std::move(channel));
    }
    settings = std::to_string(o.channels) + " channel(s)" + (o.stub_per_call ? ", a new stub per call" : "") +
               "; args:" + shown;
  } else {
    auto endpoint = veldra::parse_store_url("http://" + o.target);
    if (!endpoint.ok()) {
      std::fprintf(stderr, "bench-floor: --target: %s\n", endpoint.status().error_message().c_str());
      return 2;
    }
    veldra::store::h2::LinkOptions options;  // its time-outs and backoff are the service's defaults
    options.loops = static_cast<size_t>(o.loops);
    options.user_agent = "veldra-bench-floor";
    auto started = Link::start(*endpoint, veldra::TrustStore{}, options);
    if (!started.ok()) {
      std::fprintf(stderr, "bench-floor: cannot start the store link: %s\n", started.status().error_message().c_str());
      std::printf("result connected=0\n");
      return 3;
    }
    link = std::move(*started);
    if (const grpc::Status connected = link->wait_first_connection(std::chrono::seconds(10)); !connected.ok()) {
      cannot_connect(o, connected.error_message());
    }
    settings = "the store link (HTTP/2), " + std::to_string(o.loops) + " loop(s)";
  }

  StoreTransport& learner = link ? static_cast<StoreTransport&>(*link) : *transports.front();
  const Learned learned = wait_for(learn_calls(learner, o.device_prefix + "0"));
  const auto& plan = learned.calls;
  if (plan.empty()) {
    std::fprintf(stderr, "bench-floor: %s\n", learned.error.c_str());
    std::printf("result learned=0\n");
    return 3;
  }
  std::fprintf(stderr, "bench-floor: %zu store calls per device: %s\n", plan.size(), describe(plan).c_str());
  std::fprintf(stderr, "bench-floor: %s\n", settings.c_str());

  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<const bench::SlotTally*> tallies;
  slots.reserve(static_cast<size_t>(o.window.concurrency));
  for (int i = 0; i < o.window.concurrency; ++i) {
    Route route;
    if (link) {
      route.transport = link.get();
      route.link = link.get();
    } else {
      const size_t c = static_cast<size_t>(i) % channels.size();
      route.transport = transports[c].get();
      if (o.stub_per_call) route.channel = channels[c];
    }
    slots.push_back(std::make_unique<Slot>(o, run, std::move(route), plan, i));
    tallies.push_back(&slots.back()->tally());
  }
  std::string extra = "store_calls_per_device=" + std::to_string(plan.size()) +
                      " learning_calls=" + std::to_string(learned.asked) +
                      " transport=" + (link ? "h2 loops=" + std::to_string(o.loops) : std::string("grpc"));
  bench::measure_and_exit(
      run, "floor", tallies, [&](int i) { slots[static_cast<size_t>(i)]->start(); }, extra);
}
