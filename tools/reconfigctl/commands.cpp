#include "commands.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "bounded_calls.h"
#include "channel.h"
#include "config_diff.h"
#include "grpc_status/status_text.h"
#include "outcome.h"
#include "plan.h"
#include "plan_output.h"
#include "progress.h"
#include "store/grpc_transport.h"
#include "text/urls.h"
#include "veldra/reconfig/v1/reconfig_service.grpc.pb.h"
#include "veldra/store/v1/store_service.grpc.pb.h"
#include "wait_applied.h"

namespace veldra::reconfigctl {
namespace {

namespace reconfigpb = ::veldra::reconfig::v1;
namespace storepb = ::veldra::store::v1;

// The text is passed as an argument, not as the format, so a percent sign in a URL or a status
// message prints as it is.
void complain(const std::string& text) { std::fprintf(stderr, "reconfigctl: %s\n", text.c_str()); }

// `what` is the flag that gave the URL, to lead the message. Callers for --store pass no `tls`, so
// the files meant for the server are not applied to the store, and an https store is checked
// against the system trust store.
std::shared_ptr<grpc::Channel> open_channel(const std::string& what, const std::string& url, const TlsFlags& tls = {}) {
  std::string error;
  auto channel = channel_for_url(url, error, tls);
  if (!channel) complain(what + ": " + error);
  return channel;
}

// The deadline is a point in time, counted from this moment, so set it just before the call. A
// context serves one call only; the next call needs a new one.
void set_deadline(grpc::ClientContext& context, std::chrono::milliseconds timeout) {
  context.set_deadline(std::chrono::system_clock::now() + timeout);
}

// The carriage return is in the set so that files with CRLF line ends work. For "  dev-1\r", first
// is 2 and the last kept character is at 6, so 5 characters remain: "dev-1". A blank line gives an
// empty string.
std::string trim(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// Reconfigures every device, printing each outcome as it arrives; gives back the outcomes.
std::vector<DeviceOutcome> reconfigure_all(reconfigpb::Reconfig::Stub& stub, const Endpoints& endpoints,
                                           const ReconfigureOptions& options) {
  const auto& ids = options.device_ids;
  // Sized once and never resized: the calls in flight hold pointers to the elements, which a
  // reallocation would leave dangling.
  std::vector<reconfigpb::ReconfigureDeviceRequest> requests(ids.size());
  std::vector<reconfigpb::ReconfigureDeviceResponse> responses(ids.size());
  std::vector<DeviceOutcome> outcomes(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) requests[i].set_device_id(ids[i]);

  // The longest id is found before any call starts, because lines are printed as outcomes arrive
  // and the width cannot be adjusted afterwards.
  size_t id_width = 0;
  for (const auto& id : ids) id_width = std::max(id_width, id.size());
  ProgressBar progress(ids.size());
  Tally tally;
  // A call may be retried several times, so the set counts calls and `retries` counts attempts.
  // One call retried three times gives "retried 1 calls (3 retries)".
  std::set<size_t> retried_calls;
  size_t retries = 0;
  // run_bounded calls this and the completion callback under one lock, so the counters, the tally
  // and the progress bar they share need no lock of their own. It waits for every call before
  // returning, so capturing locals by reference holds.
  auto announce_retry = [&](size_t i, const grpc::Status& status, size_t retry, std::chrono::milliseconds delay) {
    retried_calls.insert(i);
    ++retries;
    progress.clear();
    std::fprintf(stderr, "reconfigctl: %s: %s; retry %zu of %zu in %lld ms\n", ids[i].c_str(),
                 describe_status(status).c_str(), retry, options.retry.retries, static_cast<long long>(delay.count()));
  };
  const Retrying retrying{options.retry, announce_retry};
  run_bounded(
      ids.size(), options.jobs, endpoints.timeout,
      [&](size_t i, grpc::ClientContext* context, std::function<void(grpc::Status)> done) {
        responses[i].Clear();  // a retry must not show what a failed attempt left
        stub.async()->ReconfigureDevice(context, &requests[i], &responses[i], std::move(done));
      },
      [&](size_t i, const grpc::Status& status) {
        // Runs once per call, with its final status; failed attempts that are retried go to
        // announce_retry instead and never reach the tally.
        outcomes[i] = {ids[i], status, responses[i].device_was_reconfigured(), responses[i].device_config_id()};
        tally.add(outcomes[i]);
        progress.clear();
        const std::string line = options.json ? json_line(outcomes[i]) : human_line(outcomes[i], id_width);
        std::fprintf(stdout, "%s\n", line.c_str());
        // Flushed line by line, since stdout is buffered when piped and a reader would otherwise
        // see outcomes late.
        std::fflush(stdout);
        progress.update(tally.done(), tally.failed());
      },
      retrying);
  progress.clear();
  std::fprintf(stderr, "%s\n", tally.summary().c_str());
  if (retries > 0) {
    std::fprintf(stderr, "retried %zu calls (%zu retries)\n", retried_calls.size(), retries);
  }
  return outcomes;
}

// True when every reconfigured device shows up on its new configuration in time.
bool confirm_applied(const Endpoints& endpoints, const ReconfigureOptions& options,
                     const std::vector<DeviceOutcome>& outcomes) {
  std::vector<ExpectedConfig> expected;
  for (const auto& outcome : outcomes) {
    // Failed calls and devices that were not reconfigured are left out, as they have no new
    // configuration to wait for. If that leaves none, the check passes without opening the store.
    if (outcome.status.ok() && outcome.reconfigured) expected.push_back({outcome.device_id, outcome.config_id});
  }
  if (expected.empty()) return true;
  auto store = open_channel("--store", endpoints.store);
  if (!store) return false;
  // Taken now because `expected` is moved away in the next statement and both messages need the
  // count.
  const size_t waited_for = expected.size();
  // `wait_applied` must be set here; reconfigure calls this function only when it is.
  const auto missing = wait_until_applied(store, std::move(expected), options.jobs, *options.wait_applied);
  if (missing.empty()) {
    std::fprintf(stderr, "applied: all %zu reconfigured devices are on their new configuration\n", waited_for);
    return true;
  }
  std::fprintf(stderr, "not applied within %lld ms: %zu of %zu reconfigured devices\n",
               static_cast<long long>(options.wait_applied->count()), missing.size(), waited_for);
  for (const auto& [device, seen] : missing) {
    std::fprintf(stderr, "  %s: expected %s, %s\n", device.device_id.c_str(), device.config_id.c_str(), seen.c_str());
  }
  return false;
}

// Plans one device on a store client of its own and reports its status to `done`.
Task<void> plan_into(store::StoreTransport& transport, std::chrono::system_clock::time_point deadline,
                     std::string device_id, DevicePlan& plan, std::function<void(grpc::Status)> done) {
  // Lives in the coroutine's frame, so it lasts through the awaits below. `device_id` is taken by
  // value for the same reason, while `transport` and `plan` are references the caller must keep
  // alive.
  StoreClient store(transport, deadline);
  // The plan must be stored before `done` is called: the completion callback reads it from the
  // caller's vector, and after the last `done` that vector may go away.
  plan = co_await plan_device(store, std::move(device_id));
  done(plan.status);
}

// Plans every device, at most `jobs` at once, printing each plan as it is made.
std::vector<DevicePlan> plan_all(store::StoreTransport& transport, const Endpoints& endpoints,
                                 const PlanOptions& options) {
  const auto& ids = options.device_ids;
  std::vector<DevicePlan> plans(ids.size());
  size_t id_width = 0;
  for (const auto& id : ids) id_width = std::max(id_width, id.size());
  ProgressBar progress(ids.size());
  Tally tally = plan_tally();
  run_bounded(
      ids.size(), options.jobs, endpoints.timeout,
      // A plan is many store calls: each gets the deadline of the context made for the device.
      [&](size_t i, grpc::ClientContext* context, std::function<void(grpc::Status)> done) {
        spawn(plan_into(transport, context->deadline(), ids[i], plans[i], std::move(done)));
      },
      [&](size_t i, const grpc::Status&) {
        // The status argument is ignored because plan_into reports the plan's own status, which
        // the stored plan already holds.
        count_plan(tally, plans[i]);
        progress.clear();
        const std::string text = options.json ? plan_json_line(plans[i]) : plan_human_lines(plans[i], id_width);
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
        progress.update(tally.done(), tally.failed());
      });
  progress.clear();
  std::fprintf(stderr, "%s\n", tally.summary().c_str());
  return plans;
}

// One stored configuration, or nothing after saying why.
std::optional<storepb::DeviceConfig> fetch_config(storepb::Store::Stub& stub, const Endpoints& endpoints,
                                                  const std::string& config_id) {
  // One attempt only, without retries. The timeout covers this call alone, so diff, which fetches
  // twice, may take up to double.
  grpc::ClientContext context;
  set_deadline(context, endpoints.timeout);
  storepb::FindDeviceConfigRequest request;
  request.set_id(config_id);
  storepb::FindDeviceConfigResponse response;
  grpc::Status status = stub.FindDeviceConfig(&context, request, &response);
  if (!status.ok()) {
    complain("FindDeviceConfig at " + mask_password(endpoints.store) + " failed: " + describe_status(status));
    return std::nullopt;
  }
  // An OK status does not prove that a configuration came back, so its presence is checked
  // separately.
  if (!response.has_device_config()) {
    complain("the store answered without a configuration for \"" + config_id + "\"");
    return std::nullopt;
  }
  return std::move(*response.mutable_device_config());
}

}  // namespace

// Ids are appended, so those already in `ids` stay, and duplicates are kept.
bool read_device_ids(const std::string& path, std::vector<std::string>& ids, std::string& error) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) {
      error = "cannot read " + path;
      return false;
    }
    in = &file;
  }
  std::string line;
  while (std::getline(*in, line)) {
    std::string id = trim(line);
    // Only a leading '#' marks a comment: "dev-1 # lab" is taken whole as an id.
    if (!id.empty() && id[0] != '#') ids.push_back(std::move(id));
  }
  return true;
}

int noop(const Endpoints& endpoints) {
  auto channel = open_channel("--server", endpoints.server, endpoints.server_tls);
  if (!channel) return 1;
  auto stub = reconfigpb::Reconfig::NewStub(channel);
  grpc::ClientContext context;
  set_deadline(context, endpoints.timeout);
  reconfigpb::NoopResponse response;
  // The channel connects on its first call, so the time printed includes setting up the
  // connection, not just the round trip.
  const auto started = std::chrono::steady_clock::now();
  grpc::Status status = stub->Noop(&context, reconfigpb::NoopRequest(), &response);
  if (!status.ok()) {
    complain("Noop at " + mask_password(endpoints.server) + " failed: " + describe_status(status));
    return 1;
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  std::printf("%s answered Noop in %.1f ms\n", mask_password(endpoints.server).c_str(), elapsed.count());
  return 0;
}

// An id listed twice is sent twice, as each position in the list is a call of its own.
int reconfigure(const Endpoints& endpoints, const ReconfigureOptions& options) {
  if (options.device_ids.empty()) {
    complain("reconfigure: no device ids given");
    return 1;
  }
  auto channel = open_channel("--server", endpoints.server, endpoints.server_tls);
  if (!channel) return 1;
  auto stub = reconfigpb::Reconfig::NewStub(channel);
  const std::vector<DeviceOutcome> outcomes = reconfigure_all(*stub, endpoints, options);
  const bool all_ok = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.status.ok(); });
  // The wait runs even when some calls failed, so the devices that were reconfigured are still
  // checked. The exit status is 0 only if both parts succeed.
  const bool applied = !options.wait_applied || confirm_applied(endpoints, options, outcomes);
  return all_ok && applied ? 0 : 1;
}

int show_config(const Endpoints& endpoints, const std::string& config_id) {
  auto channel = open_channel("--store", endpoints.store);
  if (!channel) return 1;
  auto stub = storepb::Store::NewStub(channel);
  const auto config = fetch_config(*stub, endpoints, config_id);
  if (!config) return 1;
  google::protobuf::util::JsonPrintOptions pretty;
  pretty.add_whitespace = true;
  std::string json;
  auto printed = google::protobuf::util::MessageToJsonString(*config, &json, pretty);
  if (!printed.ok()) {
    complain("cannot print the configuration as JSON: " + std::string(printed.message()));
    return 1;
  }
  std::fputs(json.c_str(), stdout);
  return 0;
}

int plan(const Endpoints& endpoints, const PlanOptions& options) {
  if (options.device_ids.empty()) {
    complain("plan: no device ids given");
    return 1;
  }
  auto channel = open_channel("--store", endpoints.store);
  if (!channel) return 1;
  // Must outlive plan_all, whose coroutines use it by reference.
  store::GrpcTransport transport(channel);
  const std::vector<DevicePlan> plans = plan_all(transport, endpoints, options);
  return std::all_of(plans.begin(), plans.end(), [](const auto& p) { return p.status.ok(); }) ? 0 : 1;
}

int diff(const Endpoints& endpoints, const std::string& config_id_a, const std::string& config_id_b) {
  auto channel = open_channel("--store", endpoints.store);
  if (!channel) return 1;
  auto stub = storepb::Store::NewStub(channel);
  const auto a = fetch_config(*stub, endpoints, config_id_a);
  if (!a) return 1;
  const auto b = fetch_config(*stub, endpoints, config_id_b);
  if (!b) return 1;
  const ConfigComparison comparison = compare_configs(*a, *b);
  // compare_configs leaves `changes` empty when the two are the same and puts at least one line in
  // it otherwise, so exactly one of these two statements prints.
  if (comparison.same) std::printf("no differences (apart from id)\n");
  for (const auto& change : comparison.changes) std::printf("%s\n", change.c_str());
  return 0;
}

}  // namespace veldra::reconfigctl
