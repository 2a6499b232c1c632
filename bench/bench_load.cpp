// bench-load: keeps N calls in flight against the reconfig service for a bounded time and/or
// count, checks every answer, and reports calls/s, latency percentiles and failures.
//
// Each of the N slots runs one call after the other on gRPC's callback API: the completion of a
// call starts the slot's next one. Every call carries a deadline, so the run ends by itself.
// Every answer of the run is checked. The window, the figures and the output are those of
// load_window.h.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "load_window.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"

namespace {

namespace rpb = ::veldra::reconfig::v1;

struct Options {
  std::string target;
  std::string rpc = "reconfigure";  // reconfigure | noop
  std::string device_prefix = "dev-";
  int devices = 1000;
  std::string expect = "any";  // reconfigured | unchanged | any
  int channels = 1;
  bench::WindowOptions window;
};

[[noreturn]] void usage(const char* error) {
  if (error != nullptr) std::fprintf(stderr, "bench-load: %s\n", error);
  std::fprintf(stderr,
               "usage: bench-load --target 127.0.0.1:PORT [--rpc reconfigure|noop] [--device-prefix P] [--devices N]\n"
               "  [--expect reconfigured|unchanged|any] [--channels N]\n%s",
               bench::WINDOW_USAGE);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (bench::parse_window_option(arg, value, o.window)) continue;
    if (arg == "--target") {
      o.target = value();
    } else if (arg == "--rpc") {
      o.rpc = value();
    } else if (arg == "--device-prefix") {
      o.device_prefix = value();
    } else if (arg == "--devices") {
      o.devices = std::atoi(value().c_str());
    } else if (arg == "--expect") {
      o.expect = value();
    } else if (arg == "--channels") {
      o.channels = std::atoi(value().c_str());
    } else if (arg == "-h" || arg == "--help") {
      usage(nullptr);
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (o.target.empty()) usage("--target is required");
  if (!bench::is_loopback_target(o.target)) usage("--target must be a loopback address");
  if (const char* error = bench::window_options_error(o.window)) usage(error);
  if (o.rpc != "reconfigure" && o.rpc != "noop") usage("--rpc is reconfigure or noop");
  if (o.devices < 1) usage("--devices is >= 1");
  if (o.expect != "reconfigured" && o.expect != "unchanged" && o.expect != "any") usage("bad --expect");
  if (o.channels < 1 || o.channels > 64) usage("--channels is 1..64");
  return o;
}

// One call after the other; only the thread of the current completion touches the slot.
class Slot {
 public:
  Slot(const Options& options, bench::Run& run, rpb::Reconfig::Stub& stub, int index)
      : options_(options), run_(run), tally_(run), index_(index), stub_(stub) {}

  void start_next() {
    if (!tally_.begin()) return;
    context_ = std::make_unique<grpc::ClientContext>();
    context_->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(options_.window.deadline_ms));
    if (options_.rpc == "noop") {
      stub_.async()->Noop(context_.get(), &noop_request_, &noop_response_, [this](grpc::Status s) { done(s); });
    } else {
      request_.set_device_id(options_.device_prefix +
                             std::to_string((static_cast<int64_t>(index_) + tally_.units() * options_.window.concurrency) %
                                            options_.devices));
      response_.Clear();
      stub_.async()->ReconfigureDevice(context_.get(), &request_, &response_, [this](grpc::Status s) { done(s); });
    }
  }

  const bench::SlotTally& tally() const { return tally_; }

 private:
  void done(const grpc::Status& status) {
    tally_.end();
    if (!status.ok()) {
      run_.record_failure(std::string("status_") + bench::code_name(status.error_code()), status.error_message());
    } else if (options_.rpc == "reconfigure" && response_.device_config_id().empty()) {
      run_.record_failure("empty_config_id", "answer without device_config_id for " + request_.device_id());
    } else if (options_.rpc == "reconfigure" && options_.expect != "any" &&
               response_.device_was_reconfigured() != (options_.expect == "reconfigured")) {
      run_.record_failure("unexpected_reconfigured_flag",
                          "device_was_reconfigured=" +
                              std::string(response_.device_was_reconfigured() ? "true" : "false") + " for " +
                              request_.device_id());
    } else {
      run_.record_ok();
    }
    start_next();
  }

  const Options& options_;
  bench::Run& run_;
  bench::SlotTally tally_;
  const int index_;
  rpb::Reconfig::Stub& stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  rpb::NoopRequest noop_request_;
  rpb::NoopResponse noop_response_;
  rpb::ReconfigureDeviceRequest request_;
  rpb::ReconfigureDeviceResponse response_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  bench::Run run(o.window, "bench-load");

  std::vector<std::unique_ptr<rpb::Reconfig::Stub>> stubs;
  for (int c = 0; c < o.channels; ++c) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per channel
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetMaxReceiveMessageSize(-1);
    auto channel = grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "bench-load: cannot connect to %s within 10 s\n", o.target.c_str());
      std::printf("result connected=0\n");
      return 3;
    }
    stubs.push_back(rpb::Reconfig::NewStub(channel));
  }

  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<const bench::SlotTally*> tallies;
  slots.reserve(static_cast<size_t>(o.window.concurrency));
  for (int i = 0; i < o.window.concurrency; ++i) {
    slots.push_back(std::make_unique<Slot>(o, run, *stubs[static_cast<size_t>(i) % stubs.size()], i));
    tallies.push_back(&slots.back()->tally());
  }
  bench::measure_and_exit(run, o.rpc, tallies, [&](int i) { slots[static_cast<size_t>(i)]->start_next(); });
}
