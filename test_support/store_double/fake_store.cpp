/*
 * Runs a real gRPC server whose handlers all pass through Service::serve(), which records the
 * call, looks up the method's scripted behaviour and then fails, runs a scripted answer or reads
 * the fleet. Handlers block their own thread while they hang, hold or delay, and stopping_ with
 * changed_ releases them when stop() runs. mutex_ guards the fleet, configurations, cancellations
 * and stopping_, lifecycle_mutex_ guards the server pointer, and the two are not held together.
 */
#include "store_double/fake_store.h"

#include <stdexcept>

#include "store_double/lookups.h"

namespace veldra::test_support {

using store_double::Messages;

// The gRPC service: every method records the call, applies the method's behaviour and otherwise
// answers from the fleet. Synchronous handlers, so a delay or a hook may simply block.
class FakeStore::Service final : public storepb::Store::Service {
 public:
  explicit Service(FakeStore& store) : store_(store) {}

// Defines one unary handler. The request is copied because the log keeps it after the call has
// ended, and the type of *request selects the fleet() overload.
#define FAKE_STORE_UNARY(Name)                                                                              \
  grpc::Status Name(grpc::ServerContext* context, const storepb::Name##Request* request,                    \
                    storepb::Name##Response* response) override {                                           \
    return serve(*context, #Name, {std::make_shared<storepb::Name##Request>(*request)}, *request, response, \
                 [&] { return fleet(*request, response); });                                                \
  }
  FAKE_STORE_UNARY(Noop)
  FAKE_STORE_UNARY(FindDevice)
  FAKE_STORE_UNARY(FindDeviceConfig)
  FAKE_STORE_UNARY(CreateOrFindDeviceConfig)
  FAKE_STORE_UNARY(FindChassis)
  FAKE_STORE_UNARY(FindHat)
  FAKE_STORE_UNARY(FindFanProfile)
  FAKE_STORE_UNARY(FindSubscription)
  FAKE_STORE_UNARY(FindServiceInstances)
  FAKE_STORE_UNARY(FindFileInfos)
  FAKE_STORE_UNARY(FindLambdas)
  FAKE_STORE_UNARY(FindLambdaTriggerType)
#undef FAKE_STORE_UNARY

  grpc::Status StreamUploadedFile(grpc::ServerContext* context,
                                  grpc::ServerReader<storepb::StreamUploadedFileRequest>* reader,
                                  storepb::StreamUploadedFileResponse* response) override {
    // Owns the messages read, while typed points into them for fleet(). It is passed to serve() by
    // copy, so those pointers stay valid until the handler returns.
    Messages messages;
    std::vector<const storepb::StreamUploadedFileRequest*> typed;
    // Each read gets a new message, since reusing one would overwrite what was already collected.
    for (auto message = std::make_shared<storepb::StreamUploadedFileRequest>(); reader->Read(message.get());
         message = std::make_shared<storepb::StreamUploadedFileRequest>()) {
      typed.push_back(message.get());
      messages.push_back(std::move(message));
    }
    // Gives a scripted answer a valid request even when the stream carried nothing.
    static const storepb::StreamUploadedFileRequest empty;
    const auto& first = typed.empty() ? empty : *typed.front();
    return serve(*context, "StreamUploadedFile", messages, first, response, [&] { return fleet(typed, response); });
  }

 private:
  // The order matters: recording comes first, so even a call that hangs or fails shows up in the
  // log. A hang ends the call without looking at the other settings. Hold and delay both run
  // before the status is chosen, so a scripted failure can also be late. A fail wins over an
  // answer, and the fleet is read when neither is set.
  template <class Request, class Response, class Fleet>
  grpc::Status serve(grpc::ServerContext& context, std::string_view method, Messages messages, const Request& request,
                     Response* response, Fleet&& from_fleet) {
    store_.record(method, std::move(messages), context);
    const Behaviour behaviour = store_.behaviour(method);
    if (behaviour.hang) return store_.hang(context, method);
    if (behaviour.hold.valid() && !store_.wait_hold(context, behaviour.hold)) {
      return {grpc::StatusCode::UNAVAILABLE, "fake store held the call without an answer"};
    }
    if (!store_.wait_delay(behaviour.delay)) return {grpc::StatusCode::UNAVAILABLE, "fake store stopping"};
    grpc::Status status;
    if (behaviour.fail) {
      status = *behaviour.fail;
    } else if (behaviour.answer) {
      status = behaviour.answer(request, response);
    } else {
      status = from_fleet();
    }
    // Applies to scripted answers as well as fleet ones, but not to failed calls.
    if (status.ok() && behaviour.omit_record) store_double::omit_record(response);
    return status;
  }

  // Being a non-template overload, this is preferred to the template below, so Noop takes no lock
  // and needs no lookup.
  grpc::Status fleet(const storepb::NoopRequest&, storepb::NoopResponse*) { return grpc::Status::OK; }

  // Every other read is the store double's lookup, under the fleet's lock.
  template <class Request, class Response>
  grpc::Status fleet(const Request& request, Response* response) {
    std::lock_guard lock(store_.mutex_);
    return store_double::lookup(store_.fleet_, request, response);
  }

  grpc::Status fleet(const storepb::FindDeviceConfigRequest& request, storepb::FindDeviceConfigResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return store_.configs_.find_device_config(request, response);
  }

  grpc::Status fleet(const storepb::CreateOrFindDeviceConfigRequest& request,
                     storepb::CreateOrFindDeviceConfigResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return store_.configs_.create_or_find_device_config(request, response);
  }

  // Name and size come from the first message, the contents from the chunks of all in order. The
  // size is the declared one, not a count: a first message saying 10 with chunks "abc" and "de" is
  // answered with size 10. mutex_ must not be held here, because put_file() locks it and it is not
  // recursive.
  grpc::Status fleet(const std::vector<const storepb::StreamUploadedFileRequest*>& messages,
                     storepb::StreamUploadedFileResponse* response) {
    if (messages.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "upload stream carried no message"};
    storepb::FileInfo info;
    info.set_filename(messages.front()->file_info().filename());
    info.set_size(messages.front()->file_info().size());
    std::string contents;
    for (const auto* message : messages) contents += message->chunk();
    *response->mutable_file_info() = store_.put_file(std::move(info), std::move(contents));
    return grpc::Status::OK;
  }

  FakeStore& store_;
};

// Port 0 lets the system choose. Serving starts in the body, when all the members the handlers use
// have been constructed.
FakeStore::FakeStore(std::shared_ptr<grpc::ServerCredentials> credentials)
    : credentials_(credentials ? std::move(credentials) : grpc::InsecureServerCredentials()),
      service_(std::make_unique<Service>(*this)) {
  start("127.0.0.1:0");
}

// Handlers use this object's members, so the server has to be down before they are destroyed.
FakeStore::~FakeStore() { stop(); }

void FakeStore::start(const std::string& address) {
  {
    // Cleared before the server accepts calls; left set after a stop(), it would make delays and
    // hangs end at once.
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  grpc::ServerBuilder builder;
  // The port must stay ours alone, also across a restart.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // 64 MiB, well above gRPC's default receive limit of 4 MiB, so large messages get through.
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  int bound = 0;
  builder.AddListeningPort(address, credentials_, &bound);
  builder.RegisterService(service_.get());
  auto server = builder.BuildAndStart();
  // bound stays 0 when the address could not be taken, for instance when another process holds the
  // port on a restart.
  if (!server || bound == 0) throw std::runtime_error("fake store cannot listen on " + address);
  port_ = static_cast<uint16_t>(bound);
  std::lock_guard lock(lifecycle_mutex_);
  server_ = std::move(server);
}

// Moving the pointer out under the lock makes serving() false straight away and lets a second
// stop() return early. The shutdown itself runs without the lock, so serving() does not block on
// it.
void FakeStore::stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(lifecycle_mutex_);
    server = std::move(server_);
  }
  if (!server) return;
  {
    std::lock_guard lock(mutex_);
    // Set and announced before Shutdown, so blocked handlers wake and return instead of using up
    // the grace period.
    stopping_ = true;
  }
  changed_.notify_all();
  // Calls still running after one second are cancelled; Wait then blocks until the server has
  // finished.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
}

void FakeStore::restart() {
  stop();
  // port_ outlives stop(), so clients holding url() can reach the new server.
  start("127.0.0.1:" + std::to_string(port_));
}

bool FakeStore::serving() const {
  std::lock_guard lock(lifecycle_mutex_);
  return server_ != nullptr;
}

// Defines one locked setter; list names the fleet member that takes the record.
#define FAKE_STORE_PUT(method, list, Record)              \
  void FakeStore::method(const storepb::Record& record) { \
    std::lock_guard lock(mutex_);                         \
    fleet_.list.put(record);                              \
  }
FAKE_STORE_PUT(put_device, devices, Device)
FAKE_STORE_PUT(put_chassis, chassis, Chassis)
FAKE_STORE_PUT(put_hat, hats, Hat)
FAKE_STORE_PUT(put_fan_profile, fan_profiles, FanProfile)
FAKE_STORE_PUT(put_subscription, subscriptions, Subscription)
FAKE_STORE_PUT(put_lambda_trigger_type, lambda_trigger_types, LambdaTriggerType)
FAKE_STORE_PUT(add_lambda, lambdas, Lambda)
FAKE_STORE_PUT(add_service_instance, service_instances, ServiceInstance)
#undef FAKE_STORE_PUT

storepb::FileInfo FakeStore::put_file(storepb::FileInfo info, std::string contents) {
  std::lock_guard lock(mutex_);
  // The number advances only when an id is made up: an empty id, then "x", then an empty one give
  // "file-1", "x" and "file-2".
  if (info.id().empty()) info.set_id("file-" + std::to_string(next_file_number_++));
  fleet_.files.put(store_double::stored_file(info, std::move(contents)));
  return info;
}

std::vector<FakeStore::StoredFile> FakeStore::files() const {
  std::lock_guard lock(mutex_);
  return fleet_.files.all();
}

std::string FakeStore::config_id(const storepb::DeviceConfig& config) {
  // The prefix must match the one configs_ is built with, or the ids computed here would not find
  // stored configurations.
  return store_double::ConfigStore("cfg-").id_of(config);
}

std::string FakeStore::put_device_config(const storepb::DeviceConfig& config) {
  std::lock_guard lock(mutex_);
  return configs_.create_or_find(config).id();
}

std::optional<FakeStore::StoredConfig> FakeStore::device_config(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const StoredConfig* stored = configs_.find(id);
  // Copied while the lock is held, since the pointer leads into the list that other threads may
  // change.
  return stored ? std::optional(*stored) : std::nullopt;
}

std::vector<FakeStore::StoredConfig> FakeStore::device_configs() const {
  std::lock_guard lock(mutex_);
  return configs_.all();
}

void FakeStore::fail(std::string_view method, grpc::Status status) {
  // Sets this one field of the behaviour; a delay is waited out by serve() before the failure is
  // returned.
  faults_.change(method, [&](Behaviour& b) { b.fail = std::move(status); });
}

void FakeStore::omit_record(std::string_view method) {
  faults_.change(method, [](Behaviour& b) { b.omit_record = true; });
}

void FakeStore::delay(std::string_view method, std::chrono::milliseconds delay) {
  faults_.change(method, [&](Behaviour& b) { b.delay = delay; });
}

void FakeStore::record(std::string_view method, Messages messages, const grpc::ServerContext& context) {
  store_double::Metadata metadata;
  // Keys and values are views into memory of the call, so they are copied for the log. A key sent
  // twice gives two entries.
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  calls_.record(method, std::move(messages), std::move(metadata));
}

// Blocks until the client cancels, the store stops or HANG_BOUND has passed. Only the first adds a
// cancellation; the other two answer UNAVAILABLE.
grpc::Status FakeStore::hang(grpc::ServerContext& context, std::string_view method) {
  const auto give_up = std::chrono::steady_clock::now() + HANG_BOUND;
  std::unique_lock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < give_up) {
    if (context.IsCancelled()) {
      cancellations_.push_back({std::string(method), std::chrono::steady_clock::now()});
      // Released before notifying, so a woken waiter can take the mutex at once.
      lock.unlock();
      changed_.notify_all();
      return {grpc::StatusCode::CANCELLED, "fake store saw the cancellation"};
    }
    // gRPC does not signal changed_ on a cancellation, hence the short poll. The wait gives up the
    // mutex, which lets other handlers and stop() proceed.
    changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
  return {grpc::StatusCode::UNAVAILABLE, "fake store stopped hanging"};
}

std::vector<FakeStore::Cancellation> FakeStore::cancellations() const {
  std::lock_guard lock(mutex_);
  return cancellations_;
}

bool FakeStore::wait_for_cancellations(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // stop() signals changed_ too, so the count is checked again on each wake-up.
  return changed_.wait_for(lock, timeout, [&] { return cancellations_.size() >= count; });
}

// True once the test has made the future ready, false on cancellation, stop or HANG_BOUND.
// Readiness is tested first, so a released hold counts even if the call has been cancelled. mutex_
// is taken just to read stopping_, not while waiting.
bool FakeStore::wait_hold(const grpc::ServerContext& context, const std::shared_future<void>& hold) {
  const auto give_up = std::chrono::steady_clock::now() + HANG_BOUND;
  while (hold.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    if (context.IsCancelled() || std::chrono::steady_clock::now() >= give_up) return false;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  return true;
}

// False means the store is stopping: with a delay of 200 ms and a stop after 50 ms it returns
// false after about 50 ms. A zero delay skips the wait but still checks stopping_.
bool FakeStore::wait_delay(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  if (delay.count() > 0) changed_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

void FakeStore::clear_calls() {
  // The log has its own mutex; mutex_ is needed just for the cancellations.
  calls_.clear();
  std::lock_guard lock(mutex_);
  cancellations_.clear();
}

}  // namespace veldra::test_support
