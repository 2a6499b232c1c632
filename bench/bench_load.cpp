// bench-load: keeps N calls in flight against the reconfig service for a bounded time and/or
// count, checks every answer, and reports calls/s, latency percentiles and failures.
//
// Each of the N slots runs one call after the other on gRPC's callback API: the completion of a
// call starts the slot's next one. Every call carries a deadline, so the run ends by itself.
// Every answer of the run is checked. The window, the figures and the output are those of
// load_window.h. With --channels N the slots are spread over N channels, each with a connection of
// its own (slot i on channel i mod N), so that N x the server's streams per connection can be open
// at once; an answer other than OK is counted by its status in the result line's failure_kinds
// (status_RESOURCE_EXHAUSTED:N, ...).
//
// --once: every slot makes one call, so that N calls are in flight at once (a burst of N). A slot
// whose call ends before the last slot has started holds back until then, rather than taking a
// call of the count from a slot not started yet.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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
  bool once = false;
  bench::WindowOptions window;
};

Options parse_options(int argc, char** argv) {
  Options o;
  CLI::App app{"Loads the reconfig service with calls, N at a time, and measures a window of them.", "bench-load"};
  app.add_option("--target", o.target, "the service, 127.0.0.1:PORT")->required();
  app.add_option("--rpc", o.rpc)->check(CLI::IsMember({"reconfigure", "noop"}))->capture_default_str();
  app.add_option("--device-prefix", o.device_prefix)->capture_default_str();
  app.add_option("--devices", o.devices, "device ids cycled through")->capture_default_str();
  app.add_option("--expect", o.expect, "what every answer must say")
      ->check(CLI::IsMember({"reconfigured", "unchanged", "any"}))
      ->capture_default_str();
  app.add_option("--channels", o.channels, "connections the slots are spread over")->capture_default_str();
  app.add_flag("--once", o.once, "every slot makes one call: a burst of --concurrency calls");
  bench::add_window_options(app, o.window);
  bench::parse_or_exit(app, argc, argv);

  if (!bench::is_loopback_target(o.target)) bench::fail(app, "--target must be a loopback address");
  if (const char* error = bench::window_options_error(o.window)) bench::fail(app, error);
  if (o.devices < 1) bench::fail(app, "--devices is >= 1");
  if (o.channels < 1 || o.channels > 1000) bench::fail(app, "--channels is 1..1000");
  if (o.once) {
    if (o.window.max_calls != 0 && o.window.max_calls != o.window.concurrency) {
      bench::fail(app, "--once makes --concurrency calls");
    }
    o.window.max_calls = o.window.concurrency;
  }
  return o;
}

class Slot;

// With --once: the slots whose call ended before every slot had started, held back until then.
class HeldBack {
 public:
  // False when every slot has started: the caller goes on at once.
  bool hold(Slot* slot) {
    std::lock_guard lock(mutex_);
    if (all_started_) return false;
    held_.push_back(slot);
    return true;
  }
  // Every slot has started: the ones held back, to be let go by the caller.
  std::vector<Slot*> release_all() {
    std::lock_guard lock(mutex_);
    all_started_ = true;
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  bool all_started_ = false;
  std::vector<Slot*> held_;
};

// One call after the other; only the thread of the current completion touches the slot.
class Slot {
 public:
  Slot(const Options& options, bench::Run& run, HeldBack& held_back, rpb::Reconfig::Stub& stub, int index)
      : options_(options), run_(run), held_back_(held_back), tally_(run), index_(index), stub_(stub) {}

  void start_next() {
    if (!tally_.begin()) return;
    context_ = std::make_unique<grpc::ClientContext>();
    context_->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(options_.window.deadline_ms));
    if (options_.rpc == "noop") {
      stub_.async()->Noop(context_.get(), &noop_request_, &noop_response_, [this](grpc::Status s) { done(s); });
    } else {
      request_.set_device_id(options_.device_prefix + std::to_string((static_cast<int64_t>(index_) +
                                                                      tally_.units() * options_.window.concurrency) %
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
      run_.record_failure("status_" + veldra::status_code_name(status.error_code()), status.error_message());
    } else if (options_.rpc == "reconfigure" && response_.device_config_id().empty()) {
      run_.record_failure("empty_config_id", "answer without device_config_id for " + request_.device_id());
    } else if (options_.rpc == "reconfigure" && options_.expect != "any" &&
               response_.device_was_reconfigured() != (options_.expect == "reconfigured")) {
      run_.record_failure(
          "unexpected_reconfigured_flag",
          "device_was_reconfigured=" + std::string(response_.device_was_reconfigured() ? "true" : "false") + " for " +
              request_.device_id());
    } else {
      run_.record_ok();
    }
    // Held back: the thread that starts the last slot lets it go, and its next start ends it.
    if (options_.once && held_back_.hold(this)) return;
    start_next();
  }

  const Options& options_;
  bench::Run& run_;
  HeldBack& held_back_;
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
    // One connection per channel: a subchannel pool of its own, and arguments no other channel has
    // (channels with equal arguments to one address would otherwise share a connection).
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("veldra.bench.channel", c);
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

  HeldBack held_back;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<const bench::SlotTally*> tallies;
  slots.reserve(static_cast<size_t>(o.window.concurrency));
  for (int i = 0; i < o.window.concurrency; ++i) {
    slots.push_back(std::make_unique<Slot>(o, run, held_back, *stubs[static_cast<size_t>(i) % stubs.size()], i));
    tallies.push_back(&slots.back()->tally());
  }
  const auto first_start = std::chrono::steady_clock::now();
  bench::measure_and_exit(run, o.rpc, tallies, [&](int i) {
    slots[static_cast<size_t>(i)]->start_next();
    if (!o.once || i + 1 != o.window.concurrency) return;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count();
    const std::vector<Slot*> held = held_back.release_all();
    std::fprintf(stderr, "bench-load: %d calls started in %.3f s; %zu of them had ended by then\n",
                 o.window.concurrency, took, held.size());
    for (Slot* slot : held) slot->start_next();
  });
}
