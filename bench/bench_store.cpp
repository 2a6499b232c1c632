// bench-store: an in-memory store service for load runs of the reconfig service.
//
// It holds one "typical device" fleet and answers every request from bytes built once at
// start-up by the store double's lookups (test_support/store_double/) (raw callback methods: no
// response is serialized per call; only the few requests whose answer depends on them are parsed). Every device id maps
// to the same device record, answered with the requested id. `--delay-ms N` holds every answer N ms on one timer
// thread; no thread blocks per call.
//
// Modes: a device id starting with "unchanged-" points at a stored configuration whose digest
// equals the one CreateOrFindDeviceConfig answers (no notice); "changed-" points at one whose
// digest always differs (a notice per call). Other ids follow --mode.
//
// SIGUSR1 prints one "stats" line of per-method call counts on stdout; SIGTERM/SIGINT stop it;
// it stops by itself after --lifetime-s.
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_cli.h"
#include "store_double/lookups.h"
#include "text/md5.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace {

namespace storepb = ::veldra::store::v1;
namespace store_double = ::veldra::store_double;
using ::veldra::md5_digest;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  // Port 0 leaves the choice to the system; the port really bound is reported on stderr and, if
  // asked for, in the port file.
  std::string listen = "127.0.0.1:0";
  // Empty means that no port file is written.
  std::string port_file;
  std::string mode = "unchanged";
  // At 0 main creates no Delayer, and each unary call is finished on the thread that handled it.
  int delay_ms = 0;
  int lifetime_s = 3600;
};

Options parse_options(int argc, char** argv) {
  Options o;
  CLI::App app{"A store service of fixed answers, as fast as it can give them, for the benchmarks.", "bench-store"};
  app.add_option("--listen", o.listen, "loopback HOST:PORT (port 0: any free port)")->capture_default_str();
  app.add_option("--port-file", o.port_file, "where the port it listens on is written");
  app.add_option("--mode", o.mode, "whether each generated configuration differs from the stored one")
      ->check(CLI::IsMember({"unchanged", "changed"}))
      ->capture_default_str();
  app.add_option("--delay-ms", o.delay_ms, "added to every answer")->check(CLI::Range(0, 60000))->capture_default_str();
  app.add_option("--lifetime-s", o.lifetime_s, "it ends by itself after this long")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  bench::parse_or_exit(app, argc, argv);
  if (o.listen.rfind("127.", 0) != 0 && o.listen.rfind("[::1]", 0) != 0) {
    bench::fail(app, "--listen must be a loopback address");
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Wire helpers

void append_varint(std::string& out, uint64_t v) {
  // Writes seven bits at a time, lowest group first, with the high bit set on every byte but the
  // last. For 300 the low group is 0x2c, written as 0xac, and the remaining 2 is written as 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  // Runs for every value, so 0 still takes one byte.
  out.push_back(static_cast<char>(v));
}

// A length-delimited field (wire type 2) with the given number.
void append_bytes_field(std::string& out, int number, const std::string& bytes) {
  // The key holds the field number above three bits of wire type: field 1 gives (1 << 3) | 2 =
  // 0x0a. The length must follow it, then the raw bytes, for a reader to know where the field
  // ends.
  append_varint(out, (static_cast<uint64_t>(number) << 3) | 2);
  append_varint(out, bytes.size());
  out += bytes;
}

std::string serialize(const google::protobuf::MessageLite& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

// A byte buffer over bytes that live as long as the process: no copy, no reference count.
grpc::ByteBuffer static_buffer(const std::string& bytes) {
  // The slice keeps just the pointer and the length, so the string must not be changed, moved or
  // freed after this. The fleet's strings meet that, as they are not modified once build_fleet has
  // returned.
  grpc::Slice slice(bytes.data(), bytes.size(), grpc::Slice::STATIC_SLICE);
  return grpc::ByteBuffer(&slice, 1);
}

// Copies the bytes, for answers built in a local string or taken from the stored set, which
// capture() can replace while the response is still being sent.
grpc::ByteBuffer owned_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Returns false on malformed bytes; the handlers turn that into INVALID_ARGUMENT. The reader takes
// a pointer to a mutable buffer, which is why the const request is copied first.
template <class M>
bool parse(const grpc::ByteBuffer& buffer, M& message) {
  grpc::ByteBuffer copy(buffer);  // shares the slices
  grpc::ProtoBufferReader reader(&copy);
  return message.ParseFromZeroCopyStream(&reader);
}

void set_time(google::protobuf::Timestamp* t, int64_t seconds) {
  t->set_seconds(seconds);
  t->set_nanos(0);
}

// ---------------------------------------------------------------------------------------------
// The fleet: records kept in a store double, whose lookups give every answer once, at start-up.

constexpr int LAMBDAS = 20;
// capture() expects all of these in a configuration. That holds because the placed lambdas 0 to 9
// pick their type by i % 3 and so use every type; with more types than placed lambdas the check
// would report an unexpected shape.
constexpr int TRIGGER_TYPES = 3;
constexpr int SERVICE_INSTANCES = 5;
constexpr size_t SCRIPT_BYTES = 2048;
// These two ids are the ones FindDeviceConfig knows. A device record carries one or the other, and
// that choice alone makes the device unchanged or changed.
constexpr const char* CONFIG_ID = "cfg-typical";
constexpr const char* PREVIOUS_CONFIG_ID = "cfg-previous";

// Deterministic script text of about `bytes` bytes.
std::string script_text(const std::string& name, size_t bytes) {
  // The name goes into the first line, so scripts of different names differ in content and not
  // just in their stored file name.
  std::string s = "-- " + name + "\nlocal M = {}\n";
  for (int line = 0; s.size() < bytes; ++line) {
    s += "function M.step_" + std::to_string(line) + "(event, state)\n  local v = event.value or " +
         std::to_string(line * 7 % 113) +
         "\n  if v > state.limit then state.count = state.count + 1 end\n  return v\nend\n";
  }
  // Cuts to the exact size before the 10-character ending is added, so a request for 2048 bytes
  // yields 2058. The cut may fall inside a function, so the text need not be a loadable script.
  s.resize(bytes);
  s += "\nreturn M\n";
  return s;
}

// The answers, serialised.
struct Fleet {
  // Device template without its id (field 1), one per mode.
  std::string device_rest_unchanged;
  std::string device_rest_changed;
  // Each map goes from a record's id to a whole serialised response. Handlers send these strings
  // without copying them, so the maps must stay untouched while the server runs.
  std::unordered_map<std::string, std::string> chassis, hat, fan_profile, subscription, trigger_type;
  std::string lambdas;
  std::string service_instances;
  // FindFileInfos: by (filename, hash, length) -> answer; by id -> field bytes of one FileInfo.
  std::unordered_map<std::string, std::string> file_by_content;
  // Each value is a response with a single entry, that is one key, one length and one FileInfo.
  std::unordered_map<std::string, std::string> file_field_by_id;
  // FindDeviceConfig also gives this digest for CONFIG_ID; the two being equal is what makes a
  // device count as unchanged.
  std::string digest_current;   // what CreateOrFindDeviceConfig answers
  std::string digest_previous;  // the changed devices' stored configuration
  // Sent for Noop and whenever a lookup finds no record; such a call still ends with status OK.
  std::string empty;
  // Counted while the records are made: 3 trigger type scripts, 10 scripts of placed lambdas and 2
  // extra files give 15. capture() compares the first configuration with it.
  size_t expected_file_ids = 0;
  int selected_lambdas = 0;
};

// The zero bytes keep the parts apart: without them the name "a" with hash "bc" would give the
// same key as "ab" with "c". They are added by push_back because a "\0" literal appended as a C
// string would add nothing. answer_files and FindFileInfos must both build their keys here, or no
// lookup would match.
std::string content_key(const std::string& filename, const std::string& hash, uint32_t length) {
  std::string key = filename;
  key.push_back('\0');
  key += hash;
  key.push_back('\0');
  key += std::to_string(length);
  return key;
}

// A fixed record of the fleet, written as protobuf text.
template <class Record>
Record from_text(const char* text) {
  Record record;
  // The parser rejects unknown fields and bad syntax, so a record text that no longer fits the
  // schema throws here, before the server listens.
  if (!google::protobuf::TextFormat::ParseFromString(text, &record)) {
    throw std::logic_error("bench-store: unreadable " + record.GetTypeName() + " record");
  }
  return record;
}

// The store double's answer to `request`, serialised; the fleet holds what every request asks for.
template <class Response, class Request>
std::string answer(const store_double::Fleet& records, const Request& request) {
  Response response;
  const grpc::Status status = store_double::lookup(records, request, &response);
  // This runs while the fleet is being built, so a record that refers to something missing ends
  // the process at start-up rather than showing up as a failed call during a load run.
  if (!status.ok()) throw std::logic_error("bench-store: its own fleet answers " + status.error_message());
  return serialize(response);
}

// The answer to a lookup by id, for every record of `list`.
template <class Request, class Response, class Record>
std::unordered_map<std::string, std::string> answers_by_id(const store_double::Fleet& records,
                                                           const store_double::RecordList<Record>& list) {
  // Request and Response have to be named by the caller, since no argument carries them; Record
  // follows from the list. The record needs an id() and the request a set_id(). Records sharing an
  // id would leave a single entry.
  std::unordered_map<std::string, std::string> out;
  for (const auto& record : list.all()) {
    Request request;
    request.set_id(record.id());
    out[record.id()] = answer<Response>(records, request);
  }
  return out;
}

void add_stored_file(store_double::Fleet& records, const std::string& id, const std::string& filename,
                     const std::string& contents) {
  storepb::FileInfo info;
  info.set_id(id);
  // Size comes from the same contents from which answer_files later takes the length in the lookup
  // key, so the description and the key agree.
  info.set_size(static_cast<uint32_t>(contents.size()));
  info.set_filename(filename);
  set_time(info.mutable_created_at(), 1700000000);
  records.files.add(store_double::stored_file(std::move(info), contents));
}

// FindFileInfos: by (filename, hash, length) the whole answer; by id the bytes of one FileInfo
// field, which a response of several is the concatenation of.
void answer_files(Fleet& f, const store_double::Fleet& records) {
  for (const auto& file : records.files.all()) {
    const auto length = static_cast<uint32_t>(file.contents.size());
    storepb::FindFileInfosRequest by_content;
    by_content.mutable_filter()->set_filename(file.info.filename());
    by_content.mutable_filter()->set_hash(file.hash_md5);
    by_content.mutable_filter()->set_length(length);
    // The key is made of the same three values as the request, so a caller must send the file
    // name, hash and length exactly as stored to find the file.
    f.file_by_content[content_key(file.info.filename(), file.hash_md5, length)] =
        answer<storepb::FindFileInfosResponse>(records, by_content);
    storepb::FindFileInfosRequest by_id;
    by_id.mutable_filter()->add_ids(file.id());
    f.file_field_by_id[file.id()] = answer<storepb::FindFileInfosResponse>(records, by_id);
  }
}

// Fills a local store double with records, then turns them into serialised answers and keeps
// nothing but those. The records are gone when it returns, so whatever a handler needs must be
// copied into the Fleet here.
std::unique_ptr<Fleet> build_fleet() {
  auto f = std::make_unique<Fleet>();
  store_double::Fleet records;
  // Shared by the device and by lambdas 5 to 9, so that those lambdas are sure to match the
  // device.
  const std::vector<std::string> device_tags = {"tag-rack-a", "tag-gpu"};

  // The id is left unset on purpose of the wire format: FindDevice writes field 1 itself from the
  // request, and setting it here would put the field into the answer twice.
  storepb::Device device;
  device.set_agent_id("agent-typical");
  device.set_asset_tag("AT-000123");
  device.set_chassis_id("chassis-1");
  device.set_description("typical fleet device");
  device.set_fan_profile_id("fan-profile-1");
  device.set_hat_id("hat-1");
  device.set_last_hostname("node-typical");
  device.set_last_ip_addr("127.0.0.1");
  device.set_manufacturer("Maker");
  device.set_model("M-1");
  device.set_name("typical");
  device.set_serial_number("SN-0001");
  device.set_device_type_id("device-type-1");
  device.set_owner_team_id("team-1");
  device.set_created_by_account_id("account-1");
  set_time(device.mutable_created_at(), 1700000000);
  set_time(device.mutable_updated_at(), 1700000500);
  (*device.mutable_mac_addr_by_interface())["eth0"] = "02:00:00:00:00:01";
  (*device.mutable_mac_addr_by_interface())["eth1"] = "02:00:00:00:00:02";
  device.add_mac_addrs("02:00:00:00:00:01");
  device.add_mac_addrs("02:00:00:00:00:02");
  (*device.mutable_ipv4_addr_by_interface())["eth0"] = "127.0.0.1";
  for (const auto& t : device_tags) device.add_tag_ids(t);
  for (int i = 0; i < SERVICE_INSTANCES; ++i) device.add_service_instance_ids("service-instance-" + std::to_string(i));
  device.set_config_id(CONFIG_ID);
  // The record is serialised twice with just config_id changed in between, so the two variants
  // differ in nothing else.
  f->device_rest_unchanged = serialize(device);
  device.set_config_id(PREVIOUS_CONFIG_ID);
  f->device_rest_changed = serialize(device);

  // The ids of the chassis, hat and fan profile must equal those set on the device above;
  // otherwise a lookup by the device's ids would come back without a record and count as
  // Unmatched.
  records.chassis.add(from_text<storepb::Chassis>(R"pb(
    id: "chassis-1"
    chassis_type_id: "chassis-type-1"
    name: "rack-a-chassis-1"
    manufacturer: "Maker"
    model: "C-1"
    device_ids: "dev-template"
    created_at { seconds: 1700000000 })pb"));
  records.hats.add(from_text<storepb::Hat>(R"pb(
    id: "hat-1"
    device_id: "dev-template"
    hat_type_id: "hat-type-1"
    created_at { seconds: 1700000000 })pb"));
  records.fan_profiles.add(from_text<storepb::FanProfile>(R"pb(
    id: "fan-profile-1"
    name: "quiet"
    type: FP_Thresholds
    thresholds { temp_c: 30 speed_pct: 20 }
    thresholds { temp_c: 45 speed_pct: 40 }
    thresholds { temp_c: 60 speed_pct: 70 }
    thresholds { temp_c: 75 speed_pct: 100 }
    created_at { seconds: 1700000000 })pb"));
  // The metrics subscription the service looks up for every device.
  records.subscriptions.add(from_text<storepb::Subscription>(R"pb(
    id: "c1l3s8en8s3p9tqkiotg"
    capture_interval_millis: 15000
    metric_family_regex: "^(node|veldra)_.*"
    created_at { seconds: 1700000000 })pb"));

  // Trigger types: all run at devices and carry a script.
  for (int t = 0; t < TRIGGER_TYPES; ++t) {
    storepb::LambdaTriggerType trigger_type;
    auto* tt = &trigger_type;
    const std::string id = "trigger-type-" + std::to_string(t);
    tt->set_id(id);
    tt->set_name("trigger" + std::to_string(t));
    tt->set_description("trigger type " + std::to_string(t));
    tt->set_script(script_text(tt->name(), SCRIPT_BYTES));
    tt->set_script_content_type("text/x-lua");
    tt->set_runs_at_devices(true);
    set_time(tt->mutable_created_at(), 1700000000);
    // The file name with its suffix is part of the lookup key, and the stored contents must be
    // byte for byte the script on the record. This has to run before the move below, since tt
    // points into trigger_type.
    add_stored_file(records, "file-trigger-" + std::to_string(t), tt->name() + ".lambdaTriggerType.lua", tt->script());
    records.lambda_trigger_types.add(std::move(trigger_type));
    ++f->expected_file_ids;
  }

  // 20 lambdas, 10 placed on the device: 5 on all devices, 5 on devices carrying its tags. The
  // others run at the control plane, on another device, or need a tag the device lacks.
  for (int i = 0; i < LAMBDAS; ++i) {
    storepb::Lambda lambda;
    auto* l = &lambda;
    l->set_id("lambda-" + std::to_string(i));
    l->set_name("lambda" + std::to_string(i));
    // Among the placed lambdas, type 0 is used by 0, 3, 6 and 9, type 1 by 1, 4 and 7, and type 2
    // by 2, 5 and 8.
    l->set_trigger_type_id("trigger-type-" + std::to_string(i % TRIGGER_TYPES));
    l->set_script(script_text(l->name(), SCRIPT_BYTES));
    l->set_script_content_type("text/x-lua");
    l->set_owner_team_id("team-1");
    l->set_created_by_account_id("account-1");
    set_time(l->mutable_created_at(), 1700000000);
    auto* run_at = l->mutable_run_at();
    bool selected = false;
    if (i < 5) {
      run_at->set_all_devices(true);
      selected = true;
    } else if (i < 10) {
      run_at->set_devices_with_tag_ids(true);
      // Lambdas 5, 7 and 9 ask for tag-gpu, 6 and 8 for tag-rack-a. The device carries both, so
      // each of the five matches through one tag.
      run_at->add_tag_ids(device_tags[i % 2]);
      selected = true;
    } else if (i < 14) {
      run_at->set_control_plane(true);
    } else if (i < 17) {
      run_at->set_device_id("some-other-device");
    } else {
      run_at->set_devices_with_tag_ids(true);
      run_at->add_tag_ids("tag-not-on-device");
    }
    // Both indices belong to placed lambdas, one from each placed group, so both extra files count
    // towards a configuration. The test on `selected` below keeps the count right if the indices
    // are changed.
    if (i == 0 || i == 5) {
      const std::string extra = "file-extra-" + std::to_string(i);
      l->add_file_info_ids(extra);
      add_stored_file(records, extra, "extra" + std::to_string(i) + ".lua", script_text(extra, 512));
      if (selected) ++f->expected_file_ids;
    }
    // Scripts of lambdas that are not placed are stored as well, but just the placed ones raise
    // the expected counts. The name and script are read through l, so this must precede the move
    // of lambda.
    add_stored_file(records, "file-lambda-" + std::to_string(i), l->name() + ".lambda.lua", l->script());
    if (selected) {
      ++f->expected_file_ids;
      ++f->selected_lambdas;
    }
    records.lambdas.add(std::move(lambda));
  }

  for (int i = 0; i < SERVICE_INSTANCES; ++i) {
    storepb::ServiceInstance instance;
    auto* s = &instance;
    s->set_id("service-instance-" + std::to_string(i));
    s->set_service_id("service-" + std::to_string(i));
    s->set_plan_id("plan-" + std::to_string(i % 2));
    s->add_device_ids("dev-template");
    (*s->mutable_metadata())["region"] = "local";
    (*s->mutable_metadata())["tier"] = i % 2 == 0 ? "standard" : "premium";
    (*s->mutable_metadata())["slot"] = std::to_string(i);
    (*s->mutable_private_metadata())["token"] = "not-a-secret";
    // Instances 0, 2 and 4 get a dashboard address and 1 and 3 do not, so a configuration holds
    // both forms.
    if (i % 2 == 0) s->set_dashboard_url("http://127.0.0.1/dashboard/" + std::to_string(i));
    s->set_created_by_account_id("account-1");
    set_time(s->mutable_created_at(), 1700000000);
    records.service_instances.add(std::move(instance));
  }

  // Every answer below is a snapshot of the records, so all of them must have been added by this
  // point. A record added later would be missing from the bytes sent.
  f->chassis = answers_by_id<storepb::FindChassisRequest, storepb::FindChassisResponse>(records, records.chassis);
  f->hat = answers_by_id<storepb::FindHatRequest, storepb::FindHatResponse>(records, records.hats);
  f->fan_profile =
      answers_by_id<storepb::FindFanProfileRequest, storepb::FindFanProfileResponse>(records, records.fan_profiles);
  f->subscription = answers_by_id<storepb::FindSubscriptionRequest, storepb::FindSubscriptionResponse>(
      records, records.subscriptions);
  f->trigger_type = answers_by_id<storepb::FindLambdaTriggerTypeRequest, storepb::FindLambdaTriggerTypeResponse>(
      records, records.lambda_trigger_types);
  // Every lambda and every service instance, whatever the request asks: the service filters them.
  f->lambdas = answer<storepb::FindLambdasResponse>(records, storepb::FindLambdasRequest());
  f->service_instances = answer<storepb::FindServiceInstancesResponse>(records, storepb::FindServiceInstancesRequest());
  answer_files(*f, records);

  // The digests are of fixed texts and not of any configuration that is sent. What counts is that
  // they differ from each other: an unchanged device sees the current one twice, a changed device
  // sees the previous one and then the current one.
  f->digest_current = md5_digest("the stored typical configuration");
  f->digest_previous = md5_digest("an older configuration");
  return f;
}

// ---------------------------------------------------------------------------------------------
// Per-method call counts

enum Method {
  // The values index both g_counts and METHOD_NAMES, so a new method needs its name at the same
  // position, and M_COUNT must stay last.
  M_Noop,
  M_FindDevice,
  M_FindDeviceConfig,
  M_CreateOrFindDeviceConfig,
  M_FindChassis,
  M_FindHat,
  M_FindFanProfile,
  M_FindSubscription,
  M_FindServiceInstances,
  // FindFileInfos is one RPC with two counters, chosen by whether the request's filter lists ids.
  M_FindFileInfosByContent,
  M_FindFileInfosByIds,
  M_FindLambdas,
  M_FindLambdaTriggerType,
  M_StreamUploadedFile,
  M_Unmatched,  // answers that carried no record (an id the fleet does not hold)
  M_COUNT
};

// The array has M_COUNT places, so a surplus name does not compile, but a forgotten one leaves a
// null pointer that print_stats would turn into a string.
const char* const METHOD_NAMES[M_COUNT] = {"Noop",
                                           "FindDevice",
                                           "FindDeviceConfig",
                                           "CreateOrFindDeviceConfig",
                                           "FindChassis",
                                           "FindHat",
                                           "FindFanProfile",
                                           "FindSubscription",
                                           "FindServiceInstances",
                                           "FindFileInfosByContent",
                                           "FindFileInfosByIds",
                                           "FindLambdas",
                                           "FindLambdaTriggerType",
                                           "StreamUploadedFile",
                                           "Unmatched"};

std::array<std::atomic<uint64_t>, M_COUNT> g_counts{};

// Relaxed order is enough because no other data is published through the counters. No increment is
// lost, but a stats line read during a run may mix counts from slightly different moments.
void count(Method m) { g_counts[m].fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Delayed answers: one thread finishes reactors whose time has come. The delay is the same for
// every answer, so deadlines arrive in order and a FIFO is a timer queue.

class Delayer {
 public:
  explicit Delayer(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { run(); }) {}
  ~Delayer() {
    {
      // The flag is set under the lock so that run() cannot test it, miss the change and then
      // sleep through the notification. After that, run() finishes whatever is queued without
      // waiting for its time. No add() may come later, since nobody would finish that entry.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Takes over the duty to finish the reactor: after this call the caller must not finish it too.
  void add(grpc::ServerUnaryReactor* reactor, grpc::Status status) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = queue_.empty();
      // The time is read while holding the lock. Read before it, two threads could queue their
      // entries in the opposite order of their deadlines, and the front would no longer be the
      // earliest.
      queue_.push_back({Clock::now() + delay_, reactor, std::move(status)});
    }
    // The thread needs waking just when the queue was empty. Otherwise it is already waiting for
    // an earlier entry or is busy with a batch, and it looks at the queue again after either.
    if (first) cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point due;
    grpc::ServerUnaryReactor* reactor;
    grpc::Status status;
  };

  void run() {
    std::vector<Entry> batch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        // Tested when the queue is empty, so stopping first drains every entry.
        if (stop_) return;
        cv_.wait(lock);
        continue;
      }
      const auto now = Clock::now();
      if (!stop_ && queue_.front().due > now) {
        // May wake early, through a notification or for no reason; the loop then checks everything
        // again instead of trusting the wake-up.
        cv_.wait_until(lock, queue_.front().due);
        continue;
      }
      // Takes all entries that are due in one go. With deadlines at 100, 101 and 105 ms and a
      // clock at 101, the first two leave and the third is waited for in the next round.
      while (!queue_.empty() && (stop_ || queue_.front().due <= now)) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Finish runs without the lock, so handlers can keep adding entries while a batch is being
      // sent.
      lock.unlock();
      for (auto& e : batch) e.reactor->Finish(e.status);
      batch.clear();
      lock.lock();
    }
  }

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: started after the members it uses
};

// ---------------------------------------------------------------------------------------------
// The service

using RawBase = storepb::Store::WithRawCallbackMethod_Noop<
    storepb::Store::WithRawCallbackMethod_FindDevice<storepb::Store::WithRawCallbackMethod_FindDeviceConfig<
        storepb::Store::WithRawCallbackMethod_CreateOrFindDeviceConfig<
            storepb::Store::WithRawCallbackMethod_FindChassis<
                storepb::Store::WithRawCallbackMethod_FindHat<storepb::Store::WithRawCallbackMethod_FindFanProfile<
                    storepb::Store::WithRawCallbackMethod_FindSubscription<
                        storepb::Store::WithRawCallbackMethod_FindServiceInstances<
                            storepb::Store::WithRawCallbackMethod_FindFileInfos<
                                storepb::Store::WithRawCallbackMethod_FindLambdas<
                                    storepb::Store::WithRawCallbackMethod_FindLambdaTriggerType<
                                        storepb::Store::WithCallbackMethod_StreamUploadedFile<
                                            storepb::Store::Service>>>>>>>>>>>>>;

// The raw base hands the unary handlers byte buffers, while StreamUploadedFile keeps typed
// messages. Handlers may run on several threads at once: they read the fleet without a lock, count
// in atomics and reach the stored configuration through a mutex. A unary handler fills `response`
// and then ends through answer(), in that order. The fleet and the delayer are borrowed and must
// outlive the service.
class BenchStore final : public RawBase {
 public:
  BenchStore(const Fleet& fleet, bool default_changed, Delayer* delayer)
      : fleet_(fleet), default_changed_(default_changed), delayer_(delayer) {
    // Until the service has sent its first configuration, the stored one is a bare record.
    storepb::DeviceConfig bare;
    bare.set_agent_id("agent-typical");
    // Done in the constructor, so stored_ is never null when a handler reads it.
    set_stored(bare);
  }

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                 grpc::ByteBuffer* response) override {
    count(M_Noop);
    *response = static_buffer(fleet_.empty);
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* FindDevice(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response) override {
    count(M_FindDevice);
    storepb::FindDeviceRequest r;
    if (!parse(*request, r)) return fail(ctx);
    // A prefix in the id wins over --mode. Position 0 matters here: "unchanged-7" contains
    // "changed-" from its third character on, but rfind with position 0 looks at the start alone
    // and so does not take it for a changed device.
    const bool changed = r.id().rfind("changed-", 0) == 0     ? true
                         : r.id().rfind("unchanged-", 0) == 0 ? false
                                                              : default_changed_;
    std::string inner;
    // Builds a Device from its id and the prepared remaining fields, then wraps it as field 1 of
    // the response. For the id "changed-7" the inner bytes begin 0x0a 0x09, followed by the nine
    // characters. Both strings are local, so the response gets its own copy.
    append_bytes_field(inner, 1, r.id());
    inner += changed ? fleet_.device_rest_changed : fleet_.device_rest_unchanged;
    std::string out;
    append_bytes_field(out, 1, inner);
    *response = owned_buffer(out);
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* FindDeviceConfig(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) override {
    count(M_FindDeviceConfig);
    storepb::FindDeviceConfigRequest r;
    if (!parse(*request, r)) return fail(ctx);
    // Holding the pointer keeps this set of answers alive until its bytes are copied, even if
    // capture() installs another meanwhile.
    auto stored = stored_answers();
    if (r.id() == CONFIG_ID) {
      *response = owned_buffer(stored->find_current);
    } else if (r.id() == PREVIOUS_CONFIG_ID) {
      *response = owned_buffer(stored->find_previous);
    } else {
      count(M_Unmatched);
      *response = static_buffer(fleet_.empty);
    }
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* CreateOrFindDeviceConfig(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                                     grpc::ByteBuffer* response) override {
    count(M_CreateOrFindDeviceConfig);
    // Once a configuration is captured, this test spares every call the parse and the capture
    // lock. The capturing call is already answered with its own configuration. If its request
    // cannot be parsed, the flag stays false, the call gets the record stored so far, and the next
    // call tries again.
    if (!captured_.load(std::memory_order_acquire)) capture(*request);
    *response = owned_buffer(stored_answers()->create);
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* FindChassis(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override {
    count(M_FindChassis);
    storepb::FindChassisRequest r;
    if (!parse(*request, r)) return fail(ctx);
    return by_id(ctx, fleet_.chassis, r.id(), response);
  }

  grpc::ServerUnaryReactor* FindHat(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                    grpc::ByteBuffer* response) override {
    count(M_FindHat);
    storepb::FindHatRequest r;
    if (!parse(*request, r)) return fail(ctx);
    return by_id(ctx, fleet_.hat, r.id(), response);
  }

  grpc::ServerUnaryReactor* FindFanProfile(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                           grpc::ByteBuffer* response) override {
    count(M_FindFanProfile);
    storepb::FindFanProfileRequest r;
    if (!parse(*request, r)) return fail(ctx);
    return by_id(ctx, fleet_.fan_profile, r.id(), response);
  }

  grpc::ServerUnaryReactor* FindSubscription(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) override {
    count(M_FindSubscription);
    storepb::FindSubscriptionRequest r;
    if (!parse(*request, r)) return fail(ctx);
    return by_id(ctx, fleet_.subscription, r.id(), response);
  }

  grpc::ServerUnaryReactor* FindServiceInstances(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                                 grpc::ByteBuffer* response) override {
    count(M_FindServiceInstances);
    *response = static_buffer(fleet_.service_instances);
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* FindFileInfos(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override {
    // The counter depends on the filter, so counting waits for the parse; an unparsable request is
    // therefore not counted, unlike in the other handlers that parse.
    storepb::FindFileInfosRequest r;
    if (!parse(*request, r)) return fail(ctx);
    const auto& filter = r.filter();
    // Ids take precedence: when any are given, the file name, hash and length are ignored.
    if (filter.ids_size() > 0) {
      count(M_FindFileInfosByIds);
      std::string out;
      // 64 bytes per id is a starting capacity and not a limit; the string grows if the entries
      // are longer.
      out.reserve(64 * static_cast<size_t>(filter.ids_size()));
      for (const auto& id : filter.ids()) {
        auto it = fleet_.file_field_by_id.find(id);
        if (it != fleet_.file_field_by_id.end()) {
          // Appending works because protobuf reads repeated occurrences of a repeated field as
          // further elements. Two known ids and one unknown give a response with two entries, and
          // an id listed twice appears twice.
          out += it->second;
        } else {
          count(M_Unmatched);
        }
      }
      *response = owned_buffer(out);
      return answer(ctx);
    }
    count(M_FindFileInfosByContent);
    auto it = fleet_.file_by_content.find(content_key(filter.filename(), filter.hash(), filter.length()));
    if (it == fleet_.file_by_content.end()) {
      count(M_Unmatched);
      *response = static_buffer(fleet_.empty);
    } else {
      *response = static_buffer(it->second);
    }
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* FindLambdas(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                        grpc::ByteBuffer* response) override {
    count(M_FindLambdas);
    *response = static_buffer(fleet_.lambdas);
    return answer(ctx);
  }

  grpc::ServerUnaryReactor* FindLambdaTriggerType(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response) override {
    count(M_FindLambdaTriggerType);
    storepb::FindLambdaTriggerTypeRequest r;
    if (!parse(*request, r)) return fail(ctx);
    return by_id(ctx, fleet_.trigger_type, r.id(), response);
  }

  // Not reached with this fleet (every script is stored); answers a new file description.
  grpc::ServerReadReactor<storepb::StreamUploadedFileRequest>* StreamUploadedFile(
      grpc::CallbackServerContext*, storepb::StreamUploadedFileResponse* response) override {
    count(M_StreamUploadedFile);
    // Reads one message at a time: the constructor starts the first read, and each successful one
    // starts the next. A read that fails marks the end of the stream, upon which the response is
    // filled and the call finished. This answer does not pass through the Delayer.
    class Upload final : public grpc::ServerReadReactor<storepb::StreamUploadedFileRequest> {
     public:
      explicit Upload(storepb::StreamUploadedFileResponse* response) : response_(response) { StartRead(&message_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          auto* info = response_->mutable_file_info();
          // The object's address serves as a number that no other upload in progress can share.
          info->set_id("uploaded-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
          info->set_filename(filename_);
          info->set_size(static_cast<uint32_t>(size_));
          Finish(grpc::Status::OK);
          return;
        }
        // What is needed is taken out of message_ before the next StartRead, which reuses it.
        if (message_.has_file_info()) filename_ = message_.file_info().filename();
        size_ += message_.chunk().size();
        StartRead(&message_);
      }
      // The last callback the library makes on a reactor. The object was created with new and has
      // no other owner, so it frees itself here.
      void OnDone() override { delete this; }

     private:
      storepb::StreamUploadedFileResponse* response_;
      storepb::StreamUploadedFileRequest message_;
      std::string filename_;
      size_t size_ = 0;
    };
    return new Upload(response);
  }

 private:
  struct StoredAnswers {
    std::string find_current;   // FindDeviceConfigResponse for CONFIG_ID
    std::string find_previous;  // FindDeviceConfigResponse for PREVIOUS_CONFIG_ID
    std::string create;         // CreateOrFindDeviceConfigResponse
  };

  // `response` must be complete before this is called, because without a delay Finish may send it
  // at once. The context owns the default reactor, which has to be finished exactly once, here or
  // by the Delayer.
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, grpc::Status status = grpc::Status::OK) {
    auto* reactor = ctx->DefaultReactor();
    if (delayer_ != nullptr) {
      delayer_->add(reactor, std::move(status));
    } else {
      reactor->Finish(status);
    }
    return reactor;
  }

  // Goes through answer(), so errors are held back as long as successful answers are.
  grpc::ServerUnaryReactor* fail(grpc::CallbackServerContext* ctx) {
    return answer(ctx, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bench-store: unparsable request"));
  }

  // Sends the table's string without copying, so `table` must be one of the fleet's maps and not a
  // temporary. An unknown id is no error: it counts as Unmatched on top of the method's own count.
  grpc::ServerUnaryReactor* by_id(grpc::CallbackServerContext* ctx,
                                  const std::unordered_map<std::string, std::string>& table, const std::string& id,
                                  grpc::ByteBuffer* response) {
    auto it = table.find(id);
    if (it == table.end()) {
      count(M_Unmatched);
      *response = static_buffer(fleet_.empty);
    } else {
      *response = static_buffer(it->second);
    }
    return answer(ctx);
  }

  // The lock covers just the copy of the pointer; the caller reads the answers without it, which
  // works because a set is not modified after set_stored has published it.
  std::shared_ptr<const StoredAnswers> stored_answers() {
    std::lock_guard<std::mutex> lock(stored_mu_);
    return stored_;
  }

  // Takes the configuration by value because it overwrites the id. The three answers carry the
  // same content; the one for PREVIOUS_CONFIG_ID differs in its id and digest.
  void set_stored(storepb::DeviceConfig config) {
    auto answers = std::make_shared<StoredAnswers>();
    config.set_id(CONFIG_ID);
    storepb::CreateOrFindDeviceConfigResponse create;
    *create.mutable_device_config() = config;
    create.set_hash_md5(fleet_.digest_current);
    answers->create = serialize(create);
    storepb::FindDeviceConfigResponse current;
    *current.mutable_device_config() = config;
    current.set_hash_md5(fleet_.digest_current);
    answers->find_current = serialize(current);
    config.set_id(PREVIOUS_CONFIG_ID);
    storepb::FindDeviceConfigResponse previous;
    *previous.mutable_device_config() = std::move(config);
    previous.set_hash_md5(fleet_.digest_previous);
    answers->find_previous = serialize(previous);
    // Everything is serialised before the lock is taken, so readers wait for no more than a
    // pointer swap.
    std::lock_guard<std::mutex> lock(stored_mu_);
    stored_ = std::move(answers);
  }

  // Keeps the first configuration sent as the stored record, and checks it has the fleet's shape.
  void capture(const grpc::ByteBuffer& request) {
    std::lock_guard<std::mutex> once(capture_mu_);
    // Several first calls can pass the test in CreateOrFindDeviceConfig together. They queue on
    // capture_mu_, and those that come after a successful capture leave here, so one configuration
    // is kept.
    if (captured_.load(std::memory_order_relaxed)) return;
    storepb::CreateOrFindDeviceConfigRequest r;
    if (!parse(request, r)) {
      std::fprintf(stderr, "bench-store: unparsable CreateOrFindDeviceConfig request\n");
      return;
    }
    const auto& c = r.device_config();
    // With this fleet that means 10 lambdas, 3 trigger types, 5 service instances, 15 file infos
    // and one subscription. The result is just reported: a configuration of another shape is
    // stored all the same.
    const bool shape_ok = c.lambdas_size() == fleet_.selected_lambdas &&
                          c.lambda_trigger_types_size() == TRIGGER_TYPES &&
                          c.service_instances_size() == SERVICE_INSTANCES &&
                          static_cast<size_t>(c.file_infos_size()) == fleet_.expected_file_ids &&
                          c.subscriptions_size() == 1 && c.has_fan() && c.has_hat_type_id() && c.has_chassis_type_id();
    std::fprintf(stderr,
                 "bench-store: first configuration: %zu bytes, lambdas=%d trigger_types=%d service_instances=%d "
                 "file_infos=%d subscriptions=%d fan=%d hat_type=%d chassis_type=%d -> %s\n",
                 request.Length(), c.lambdas_size(), c.lambda_trigger_types_size(), c.service_instances_size(),
                 c.file_infos_size(), c.subscriptions_size(), c.has_fan() ? 1 : 0, c.has_hat_type_id() ? 1 : 0,
                 c.has_chassis_type_id() ? 1 : 0, shape_ok ? "shape ok" : "SHAPE UNEXPECTED");
    set_stored(c);
    // Set after the answers are in place, so a thread that sees the flag also finds the captured
    // configuration.
    captured_.store(true, std::memory_order_release);
  }

  const Fleet& fleet_;
  const bool default_changed_;
  // Null when no delay was asked for; main owns it.
  Delayer* const delayer_;
  std::mutex capture_mu_;
  std::atomic<bool> captured_{false};
  std::mutex stored_mu_;
  std::shared_ptr<const StoredAnswers> stored_;
};

void print_stats(uint64_t seq) {
  std::string line = "stats seq=" + std::to_string(seq);
  uint64_t total = 0;
  for (int m = 0; m < M_COUNT; ++m) {
    const uint64_t n = g_counts[m].load(std::memory_order_relaxed);
    line += " " + std::string(METHOD_NAMES[m]) + "=" + std::to_string(n);
    // Unmatched is counted in addition to the call's own method, and once per unknown id in a file
    // lookup, so adding it would count calls twice.
    if (m != M_Unmatched) total += n;
  }
  line += " total=" + std::to_string(total) + "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed so that a reader at the other end of a pipe gets the line right away.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // Signals are taken by one thread with sigwait; block them before any other thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // New threads inherit the mask. A thread started before this could receive one of these signals
  // and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection or pipe closed by the other side then returns an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The fleet, the delayer, the service and the server are declared in this order because each
  // uses earlier ones; they are destroyed in reverse.
  auto fleet = build_fleet();
  std::unique_ptr<Delayer> delayer;
  if (options.delay_ms > 0) delayer = std::make_unique<Delayer>(std::chrono::milliseconds(options.delay_ms));
  BenchStore service(*fleet, options.mode == "changed", delayer.get());

  grpc::ServerBuilder builder;
  // With port sharing off, a second server on the same port fails to bind instead of silently
  // taking part of the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC's default limit for received messages is 4 MiB; this raises it to 64 MiB.
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.RegisterService(&service);
  int port = 0;
  // `port` is filled in by BuildAndStart and stays 0 if the address could not be bound, hence the
  // double test below.
  builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "bench-store: cannot listen on %s\n", options.listen.c_str());
    return 1;
  }
  if (!options.port_file.empty()) {
    // The port is written to a neighbouring file that is closed before the rename, so whoever
    // polls for the port file finds either no new file or a complete one.
    const std::string tmp = options.port_file + ".tmp";
    { std::ofstream(tmp) << port << "\n"; }
    std::rename(tmp.c_str(), options.port_file.c_str());
  }
  std::fprintf(stderr,
               "bench-store: listening on port %d, delay %d ms, default mode %s, %d lambdas (%d placed), "
               "%d trigger types, %d service instances, %zu file ids per configuration\n",
               port, options.delay_ms, options.mode.c_str(), LAMBDAS, fleet->selected_lambdas, TRIGGER_TYPES,
               SERVICE_INSTANCES, fleet->expected_file_ids);

  std::thread signal_thread([&] {
    const auto end = Clock::now() + std::chrono::seconds(options.lifetime_s);
    uint64_t seq = 0;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      // Waits at most a second at a time and at least 1 ms, even if the end has just passed. 2500
      // ms left gives a wait of 1000, split into 1 s and 0 ns; 300 ms left gives 0 s and 300000000
      // ns, which keeps the nanoseconds below one second.
      const long wait_ms = std::max<long>(1, std::min<long>(left, 1000));
      timespec timeout{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
      // Returns -1 on a timeout, which matches no branch, so the loop goes on to check the
      // lifetime. Equal signals that arrive before this call collects them merge into one, so
      // SIGUSR1 sent twice in quick succession may print one line.
      const int sig = sigtimedwait(&signals, nullptr, &timeout);
      if (sig == SIGUSR1) {
        print_stats(++seq);
      } else if (sig == SIGTERM || sig == SIGINT) {
        break;
      }
    }
    // Printed however the loop ended, so every run that got as far as serving leaves at least one
    // stats line.
    print_stats(++seq);
    // Calls in progress get two seconds before they are cancelled. The main thread is blocked in
    // Wait, so the shutdown has to come from this one.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  });
  server->Wait();
  signal_thread.join();
  // Comes after Wait, because the service keeps a plain pointer to the delayer and its handlers
  // may use it while the server runs.
  delayer.reset();
  return 0;
}
