// bench-floor: what the store calls alone cost a client, the floor under the reconfig service's CPU
// per ReconfigureDevice.
//
// It makes the store calls one ReconfigureDevice makes (the same messages with the same contents,
// in the same order, each awaited before the next) with nothing else: no incoming call, no
// generation, no Redis. N slots each run one "device" after the other, the way N calls in flight
// keep the service busy. The store channel has the service's settings unless options change them.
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
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "load_window.h"
#include "md5.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace {

namespace storepb = ::veldra::store::v1;
using Async = storepb::Store::StubInterface::async_interface;
using Done = std::function<void(grpc::Status)>;

struct Options {
  std::string target;
  std::string device_prefix = "unchanged-";
  int devices = 1000;
  int channels = 1;
  bool stub_per_call = false;
  std::vector<std::pair<std::string, std::string>> channel_args;  // in the order given
  bench::WindowOptions window;
};

[[noreturn]] void usage(const char* error) {
  if (error != nullptr) std::fprintf(stderr, "bench-floor: %s\n", error);
  std::fprintf(stderr,
               "usage: bench-floor --target 127.0.0.1:STORE_PORT [--device-prefix unchanged-|changed-] [--devices N]\n"
               "  [--channels N] [--arg KEY=VALUE]... [--stub-per-call]\n%s",
               bench::WINDOW_USAGE);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.window.deadline_ms = 60000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (bench::parse_window_option(arg, value, o.window)) continue;
    if (arg == "--target") {
      o.target = value();
    } else if (arg == "--device-prefix") {
      o.device_prefix = value();
    } else if (arg == "--devices") {
      o.devices = std::atoi(value().c_str());
    } else if (arg == "--channels") {
      o.channels = std::atoi(value().c_str());
    } else if (arg == "--arg") {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) usage("--arg takes KEY=VALUE");
      o.channel_args.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (arg == "--stub-per-call") {
      o.stub_per_call = true;
    } else if (arg == "-h" || arg == "--help") {
      usage(nullptr);
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (o.target.empty()) usage("--target is required");
  if (!bench::is_loopback_target(o.target)) usage("--target must be a loopback address");
  if (const char* error = bench::window_options_error(o.window)) usage(error);
  if (o.devices < 1) usage("--devices is >= 1");
  if (o.channels < 1 || o.channels > 64) usage("--channels is 1..64");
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

// One store call of a device: its request, how to start it and how to judge its answer.
class Call {
 public:
  explicit Call(std::string method) : method_(std::move(method)) {}
  virtual ~Call() = default;
  const std::string& method() const { return method_; }
  virtual std::unique_ptr<Call> clone() const = 0;
  // Puts the device's id where the service puts it.
  virtual void set_device(const std::string& id) = 0;
  virtual void start(Async& async, grpc::ClientContext* context, Done done) = 0;
  // What the answer lacks that the service needs to go on; empty when nothing.
  virtual std::string problem() const = 0;
  virtual size_t request_bytes() const = 0;

 private:
  std::string method_;
};

template <class Req, class Resp>
class TypedCall final : public Call {
 public:
  using Method = void (Async::*)(grpc::ClientContext*, const Req*, Resp*, Done);
  using Check = std::function<std::string(const Resp&)>;
  using PerDevice = std::function<void(Req&, const std::string&)>;

  TypedCall(std::string name, Method method, Req request, Check check, PerDevice per_device)
      : Call(std::move(name)), method_(method), request_(std::move(request)), check_(std::move(check)),
        per_device_(std::move(per_device)) {}

  std::unique_ptr<Call> clone() const override { return std::make_unique<TypedCall>(*this); }
  void set_device(const std::string& id) override {
    if (per_device_) per_device_(request_, id);
  }
  void start(Async& async, grpc::ClientContext* context, Done done) override {
    response_.Clear();
    (async.*method_)(context, &request_, &response_, std::move(done));
  }
  std::string problem() const override { return check_ ? check_(response_) : std::string(); }
  size_t request_bytes() const override { return request_.ByteSizeLong(); }

 private:
  Method method_;
  Req request_;
  Resp response_;
  Check check_;
  PerDevice per_device_;
};

template <class Req, class Resp>
std::unique_ptr<Call> make_call(std::string name, void (Async::*method)(grpc::ClientContext*, const Req*, Resp*, Done),
                                Req request, std::type_identity_t<std::function<std::string(const Resp&)>> check = {},
                                std::type_identity_t<std::function<void(Req&, const std::string&)>> per_device = {}) {
  return std::make_unique<TypedCall<Req, Resp>>(std::move(name), method, std::move(request), std::move(check),
                                                std::move(per_device));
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
  return make_call("FindFileInfos", &Async::FindFileInfos, script_lookup(filename, contents),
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

// Learns the calls of one device from the store's answers for `device_id`; empty and `error`
// set when the store cannot answer what the service would ask.
// `asked` counts the store calls made to learn them.
std::vector<std::unique_ptr<Call>> learn_calls(storepb::Store::Stub& stub, const std::string& device_id,
                                               std::string& error, int& asked) {
  std::vector<std::unique_ptr<Call>> calls;
  auto ask = [&](auto method, const auto& request, auto& response, const char* name) {
    ++asked;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const grpc::Status status = (stub.*method)(&context, request, &response);
    if (!status.ok()) error = std::string(name) + " failed: " + status.error_message();
    return status.ok();
  };

  storepb::FindDeviceRequest find_device;
  find_device.set_id(device_id);
  find_device.set_include_related(false);
  storepb::FindDeviceResponse device_answer;
  if (!ask(&storepb::Store::Stub::FindDevice, find_device, device_answer, "FindDevice")) return {};
  if (!device_answer.has_device()) {
    error = "FindDevice answered no device for " + device_id;
    return {};
  }
  const storepb::Device& device = device_answer.device();
  calls.push_back(make_call(
      "FindDevice", &Async::FindDevice, find_device,
      [](const storepb::FindDeviceResponse& r) { return lacks(r.has_device(), "device"); },
      [](storepb::FindDeviceRequest& r, const std::string& id) { r.set_id(id); }));

  // The configuration the service sends is the one the store keeps for the device, without its id.
  if (!device.has_config_id()) {
    error = "the device names no stored configuration, so the configuration the service sends is unknown";
    return {};
  }
  storepb::FindDeviceConfigRequest find_config;
  find_config.set_id(device.config_id());
  storepb::FindDeviceConfigResponse config_answer;
  if (!ask(&storepb::Store::Stub::FindDeviceConfig, find_config, config_answer, "FindDeviceConfig")) return {};
  storepb::DeviceConfig config = config_answer.device_config();
  config.clear_id();
  if (config.subscriptions_size() == 0) {
    error = "the store holds no configuration sent by the service yet: run one ReconfigureDevice through the "
            "service against this store first";
    return {};
  }
  calls.push_back(make_call("FindDeviceConfig", &Async::FindDeviceConfig, find_config));

  if (device.has_chassis_id()) {
    storepb::FindChassisRequest r;
    r.set_id(device.chassis_id());
    r.set_include_related(false);
    calls.push_back(make_call("FindChassis", &Async::FindChassis, r, [](const storepb::FindChassisResponse& a) {
      return lacks(a.has_chassis(), "chassis");
    }));
  }
  {
    storepb::FindSubscriptionRequest r;
    r.set_id(config.subscriptions(0).id());
    calls.push_back(make_call("FindSubscription", &Async::FindSubscription, r,
                              [](const storepb::FindSubscriptionResponse& a) {
                                return lacks(a.has_subscription(), "subscription");
                              }));
  }
  if (device.has_hat_id()) {
    storepb::FindHatRequest r;
    r.set_id(device.hat_id());
    calls.push_back(make_call("FindHat", &Async::FindHat, r,
                              [](const storepb::FindHatResponse& a) { return lacks(a.has_hat(), "hat"); }));
  }
  if (device.has_fan_profile_id()) {
    storepb::FindFanProfileRequest r;
    r.set_id(device.fan_profile_id());
    calls.push_back(make_call("FindFanProfile", &Async::FindFanProfile, r,
                              [](const storepb::FindFanProfileResponse& a) {
                                return lacks(a.has_fan_profile(), "fan_profile");
                              }));
  }

  // Lambdas: one script lookup per lambda placed on the device (those of the configuration).
  storepb::FindLambdasResponse lambdas;
  if (!ask(&storepb::Store::Stub::FindLambdas, storepb::FindLambdasRequest(), lambdas, "FindLambdas")) return {};
  calls.push_back(make_call("FindLambdas", &Async::FindLambdas, storepb::FindLambdasRequest()));
  std::unordered_map<std::string, const storepb::Lambda*> lambda_by_id;
  for (const auto& l : lambdas.lambdas()) lambda_by_id[l.id()] = &l;
  std::vector<std::string> trigger_type_ids;
  for (const auto& entry : config.lambdas()) {
    auto it = lambda_by_id.find(entry.id());
    if (it == lambda_by_id.end()) {
      error = "FindLambdas does not answer lambda " + entry.id() + " of the stored configuration";
      return {};
    }
    if (!it->second->script().empty()) calls.push_back(script_call(it->second->name() + ".lambda.lua", it->second->script()));
    if (!it->second->trigger_type_id().empty()) trigger_type_ids.push_back(it->second->trigger_type_id());
  }
  for (const auto& id : distinct_in_order(trigger_type_ids)) {
    storepb::FindLambdaTriggerTypeRequest r;
    r.set_id(id);
    storepb::FindLambdaTriggerTypeResponse answer;
    if (!ask(&storepb::Store::Stub::FindLambdaTriggerType, r, answer, "FindLambdaTriggerType")) return {};
    calls.push_back(make_call("FindLambdaTriggerType", &Async::FindLambdaTriggerType, r,
                              [](const storepb::FindLambdaTriggerTypeResponse& a) {
                                return lacks(a.has_lambda_trigger_type(), "lambda_trigger_type");
                              }));
    const auto& t = answer.lambda_trigger_type();
    if (t.runs_at_devices() && t.has_script()) calls.push_back(script_call(t.name() + ".lambdaTriggerType.lua", t.script()));
  }

  {
    storepb::FindServiceInstancesRequest r;
    r.mutable_filter()->set_device_id(device.id());
    calls.push_back(make_call("FindServiceInstances", &Async::FindServiceInstances, r, {},
                              [](storepb::FindServiceInstancesRequest& q, const std::string& id) {
                                q.mutable_filter()->set_device_id(id);
                              }));
  }
  if (config.file_ids_size() > 0) {
    storepb::FindFileInfosRequest r;
    *r.mutable_filter()->mutable_ids() = config.file_ids();
    calls.push_back(make_call("FindFileInfos", &Async::FindFileInfos, r));
  }
  storepb::CreateOrFindDeviceConfigRequest create;
  *create.mutable_device_config() = std::move(config);
  calls.push_back(make_call("CreateOrFindDeviceConfig", &Async::CreateOrFindDeviceConfig, create,
                            [](const storepb::CreateOrFindDeviceConfigResponse& a) {
                              return lacks(a.has_device_config(), "device_config");
                            }));
  return calls;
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

// One device after the other, each device's calls one after the other; only the thread of the
// current completion touches the slot.
class Slot {
 public:
  Slot(const Options& options, bench::Run& run, std::shared_ptr<grpc::Channel> channel,
       const std::vector<std::unique_ptr<Call>>& plan, int index)
      : options_(options), run_(run), tally_(run), index_(index), channel_(std::move(channel)),
        stub_(storepb::Store::NewStub(channel_)) {
    for (const auto& call : plan) calls_.push_back(call->clone());
  }

  void start_device() {
    if (!tally_.begin()) return;
    const std::string id =
        options_.device_prefix +
        std::to_string((static_cast<int64_t>(index_) + tally_.units() * options_.window.concurrency) % options_.devices);
    for (auto& call : calls_) call->set_device(id);
    next_ = 0;
    issue();
  }

  const bench::SlotTally& tally() const { return tally_; }

 private:
  // Like the service's store calls: a fresh context, no deadline.
  void issue() {
    context_ = std::make_unique<grpc::ClientContext>();
    if (options_.stub_per_call) stub_ = storepb::Store::NewStub(channel_);
    calls_[next_]->start(*stub_->async(), context_.get(), [this](grpc::Status s) { answered(s); });
  }

  void answered(const grpc::Status& status) {
    Call& call = *calls_[next_];
    if (!status.ok()) {
      run_.record_failure(call.method() + "_status_" + bench::code_name(status.error_code()), status.error_message());
      return end_device();
    }
    if (std::string problem = call.problem(); !problem.empty()) {
      run_.record_failure(call.method() + "_answer", problem);
      return end_device();
    }
    if (++next_ < calls_.size()) return issue();
    run_.record_ok();
    end_device();
  }

  void end_device() {
    tally_.end();
    start_device();
  }

  const Options& options_;
  bench::Run& run_;
  bench::SlotTally tally_;
  const int index_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<storepb::Store::Stub> stub_;
  std::vector<std::unique_ptr<Call>> calls_;
  size_t next_ = 0;
  std::unique_ptr<grpc::ClientContext> context_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  bench::Run run(o.window, "bench-floor");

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
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int c = 0; c < o.channels; ++c) {
    auto channel = grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "bench-floor: cannot connect to %s within 10 s\n", o.target.c_str());
      std::printf("result connected=0\n");
      return 3;
    }
    channels.push_back(std::move(channel));
  }

  std::string error;
  int learning_calls = 0;
  auto learner = storepb::Store::NewStub(channels.front());
  const auto plan = learn_calls(*learner, o.device_prefix + "0", error, learning_calls);
  if (plan.empty()) {
    std::fprintf(stderr, "bench-floor: %s\n", error.c_str());
    std::printf("result learned=0\n");
    return 3;
  }
  std::fprintf(stderr, "bench-floor: %zu store calls per device: %s\n", plan.size(), describe(plan).c_str());
  std::fprintf(stderr, "bench-floor: %d channel(s)%s; args:%s\n", o.channels,
               o.stub_per_call ? ", a new stub per call" : "", shown.c_str());

  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<const bench::SlotTally*> tallies;
  slots.reserve(static_cast<size_t>(o.window.concurrency));
  for (int i = 0; i < o.window.concurrency; ++i) {
    slots.push_back(std::make_unique<Slot>(o, run, channels[static_cast<size_t>(i) % channels.size()], plan, i));
    tallies.push_back(&slots.back()->tally());
  }
  bench::measure_and_exit(
      run, "floor", tallies, [&](int i) { slots[static_cast<size_t>(i)]->start_device(); },
      "store_calls_per_device=" + std::to_string(plan.size()) + " learning_calls=" + std::to_string(learning_calls));
}
