#include "support/fake_store.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <stdexcept>

#include "text/hex.h"
#include "text/md5.h"

namespace veldra::test_support {
namespace {

using google::protobuf::Message;
using Messages = std::vector<std::shared_ptr<const Message>>;

std::string deterministic_encoding(const Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializePartialToCodedStream(&coded);
  }
  return out;
}

grpc::Status not_found(std::string_view kind, const std::string& id) {
  return {grpc::StatusCode::NOT_FOUND, std::string(kind) + " \"" + id + "\" not found"};
}

// Copies the record with this id into `out`, or answers NOT_FOUND naming the kind and id.
template <class Record>
grpc::Status lookup(const std::map<std::string, Record>& records, std::string_view kind, const std::string& id,
                    Record* out) {
  auto it = records.find(id);
  if (it == records.end()) return not_found(kind, id);
  *out = it->second;
  return grpc::Status::OK;
}

template <class Record>
void put(std::map<std::string, Record>& records, const Record& record) {
  records[record.id()] = record;
}

}  // namespace

const std::vector<std::string>& FakeStore::method_names() {
  static const std::vector<std::string> names = {
      "Noop",          "FindDevice",           "FindDeviceConfig",  "CreateOrFindDeviceConfig", "FindChassis",
      "FindHat",       "FindFanProfile",       "FindSubscription",  "FindServiceInstances",     "FindFileInfos",
      "FindLambdas",   "FindLambdaTriggerType", "StreamUploadedFile"};
  return names;
}

// The gRPC service: every method records the call, applies the method's behaviour and otherwise
// answers from the fleet. Synchronous handlers, so a delay or a hook may simply block.
class FakeStore::Service final : public storepb::Store::Service {
 public:
  explicit Service(FakeStore& store) : store_(store) {}

#define FAKE_STORE_UNARY(Name)                                                                          \
  grpc::Status Name(grpc::ServerContext* context, const storepb::Name##Request* request,               \
                    storepb::Name##Response* response) override {                                       \
    return serve(*context, #Name, {std::make_shared<storepb::Name##Request>(*request)}, *request,       \
                 response, [&] { return fleet(*request, response); });                                  \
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

  grpc::Status StreamUploadedFile(grpc::ServerContext* context, grpc::ServerReader<storepb::StreamUploadedFileRequest>* reader,
                                  storepb::StreamUploadedFileResponse* response) override {
    Messages messages;
    std::vector<const storepb::StreamUploadedFileRequest*> typed;
    for (auto message = std::make_shared<storepb::StreamUploadedFileRequest>(); reader->Read(message.get());
         message = std::make_shared<storepb::StreamUploadedFileRequest>()) {
      typed.push_back(message.get());
      messages.push_back(std::move(message));
    }
    static const storepb::StreamUploadedFileRequest empty;
    const auto& first = typed.empty() ? empty : *typed.front();
    return serve(*context, "StreamUploadedFile", messages, first, response, [&] { return fleet(typed, response); });
  }

 private:
  template <class Request, class Response, class Fleet>
  grpc::Status serve(grpc::ServerContext& context, std::string_view method, Messages messages,
                     const Request& request, Response* response, Fleet&& from_fleet) {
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
    if (status.ok() && behaviour.omit_record) {
      if (const auto* field = response->GetDescriptor()->FindFieldByNumber(1)) {
        response->GetReflection()->ClearField(response, field);
      }
    }
    return status;
  }

  grpc::Status fleet(const storepb::NoopRequest&, storepb::NoopResponse*) { return grpc::Status::OK; }

  grpc::Status fleet(const storepb::FindDeviceRequest& request, storepb::FindDeviceResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return lookup(store_.devices_, "device", request.id(), response->mutable_device());
  }

  grpc::Status fleet(const storepb::FindChassisRequest& request, storepb::FindChassisResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return lookup(store_.chassis_, "chassis", request.id(), response->mutable_chassis());
  }

  grpc::Status fleet(const storepb::FindHatRequest& request, storepb::FindHatResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return lookup(store_.hats_, "hat", request.id(), response->mutable_hat());
  }

  grpc::Status fleet(const storepb::FindFanProfileRequest& request, storepb::FindFanProfileResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return lookup(store_.fan_profiles_, "fan profile", request.id(), response->mutable_fan_profile());
  }

  grpc::Status fleet(const storepb::FindSubscriptionRequest& request, storepb::FindSubscriptionResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return lookup(store_.subscriptions_, "subscription", request.id(), response->mutable_subscription());
  }

  grpc::Status fleet(const storepb::FindLambdaTriggerTypeRequest& request,
                     storepb::FindLambdaTriggerTypeResponse* response) {
    std::lock_guard lock(store_.mutex_);
    return lookup(store_.trigger_types_, "lambda trigger type", request.id(), response->mutable_lambda_trigger_type());
  }

  grpc::Status fleet(const storepb::FindLambdasRequest&, storepb::FindLambdasResponse* response) {
    std::lock_guard lock(store_.mutex_);
    for (const auto& lambda : store_.lambdas_) *response->add_lambdas() = lambda;
    return grpc::Status::OK;
  }

  grpc::Status fleet(const storepb::FindServiceInstancesRequest& request,
                     storepb::FindServiceInstancesResponse* response) {
    std::lock_guard lock(store_.mutex_);
    const auto& filter = request.filter();
    for (const auto& instance : store_.service_instances_) {
      const auto& ids = instance.device_ids();
      if (!filter.has_device_id() || std::find(ids.begin(), ids.end(), filter.device_id()) != ids.end()) {
        *response->add_service_instances() = instance;
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status fleet(const storepb::FindFileInfosRequest& request, storepb::FindFileInfosResponse* response) {
    std::lock_guard lock(store_.mutex_);
    const auto& filter = request.filter();
    if (filter.ids_size() > 0) {
      for (const auto& id : filter.ids()) {
        auto it = std::find_if(store_.files_.begin(), store_.files_.end(),
                               [&](const StoredFile& file) { return file.info.id() == id; });
        if (it != store_.files_.end()) *response->add_file_infos() = it->info;
      }
      return grpc::Status::OK;
    }
    for (const auto& file : store_.files_) {
      if (filter.has_filename() && filter.filename() != file.info.filename()) continue;
      if (filter.has_hash() && filter.hash() != md5_digest(file.contents)) continue;
      if (filter.has_length() && filter.length() != static_cast<uint32_t>(file.contents.size())) continue;
      *response->add_file_infos() = file.info;
    }
    return grpc::Status::OK;
  }

  grpc::Status fleet(const storepb::FindDeviceConfigRequest& request, storepb::FindDeviceConfigResponse* response) {
    auto stored = store_.device_config(request.id());
    if (!stored) return not_found("device config", request.id());
    *response->mutable_device_config() = stored->config;
    response->set_hash_md5(stored->hash_md5);
    return grpc::Status::OK;
  }

  grpc::Status fleet(const storepb::CreateOrFindDeviceConfigRequest& request,
                     storepb::CreateOrFindDeviceConfigResponse* response) {
    const std::string id = store_.put_device_config(request.device_config());
    auto stored = store_.device_config(id);
    *response->mutable_device_config() = stored->config;
    response->set_hash_md5(stored->hash_md5);
    return grpc::Status::OK;
  }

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

FakeStore::FakeStore(std::shared_ptr<grpc::ServerCredentials> credentials)
    : credentials_(credentials ? std::move(credentials) : grpc::InsecureServerCredentials()),
      service_(std::make_unique<Service>(*this)) {
  start("127.0.0.1:0");
}

FakeStore::~FakeStore() { stop(); }

void FakeStore::start(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  grpc::ServerBuilder builder;
  // The port must stay ours alone, also across a restart.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  int bound = 0;
  builder.AddListeningPort(address, credentials_, &bound);
  builder.RegisterService(service_.get());
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) throw std::runtime_error("fake store cannot listen on " + address);
  port_ = static_cast<uint16_t>(bound);
  std::lock_guard lock(lifecycle_mutex_);
  server_ = std::move(server);
}

void FakeStore::stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(lifecycle_mutex_);
    server = std::move(server_);
  }
  if (!server) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
}

void FakeStore::restart() {
  stop();
  start("127.0.0.1:" + std::to_string(port_));
}

bool FakeStore::serving() const {
  std::lock_guard lock(lifecycle_mutex_);
  return server_ != nullptr;
}

void FakeStore::put_device(const storepb::Device& record) {
  std::lock_guard lock(mutex_);
  put(devices_, record);
}

void FakeStore::put_chassis(const storepb::Chassis& record) {
  std::lock_guard lock(mutex_);
  put(chassis_, record);
}

void FakeStore::put_hat(const storepb::Hat& record) {
  std::lock_guard lock(mutex_);
  put(hats_, record);
}

void FakeStore::put_fan_profile(const storepb::FanProfile& record) {
  std::lock_guard lock(mutex_);
  put(fan_profiles_, record);
}

void FakeStore::put_subscription(const storepb::Subscription& record) {
  std::lock_guard lock(mutex_);
  put(subscriptions_, record);
}

void FakeStore::put_lambda_trigger_type(const storepb::LambdaTriggerType& record) {
  std::lock_guard lock(mutex_);
  put(trigger_types_, record);
}

void FakeStore::add_lambda(const storepb::Lambda& record) {
  std::lock_guard lock(mutex_);
  lambdas_.push_back(record);
}

void FakeStore::add_service_instance(const storepb::ServiceInstance& record) {
  std::lock_guard lock(mutex_);
  service_instances_.push_back(record);
}

storepb::FileInfo FakeStore::put_file(storepb::FileInfo info, std::string contents) {
  std::lock_guard lock(mutex_);
  if (info.id().empty()) info.set_id("file-" + std::to_string(next_file_number_++));
  auto same_id = [&](const StoredFile& file) { return file.info.id() == info.id(); };
  std::erase_if(files_, same_id);
  files_.push_back({info, std::move(contents)});
  return info;
}

std::vector<FakeStore::StoredFile> FakeStore::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::string FakeStore::config_hash(const storepb::DeviceConfig& config) {
  storepb::DeviceConfig without_id = config;
  without_id.clear_id();
  return md5_digest(deterministic_encoding(without_id));
}

std::string FakeStore::config_id(const storepb::DeviceConfig& config) { return "cfg-" + to_hex(config_hash(config)); }

std::string FakeStore::put_device_config(storepb::DeviceConfig config) {
  const std::string hash = config_hash(config);
  config.set_id("cfg-" + to_hex(hash));
  std::lock_guard lock(mutex_);
  auto same = [&](const StoredConfig& stored) { return stored.config.id() == config.id(); };
  if (std::none_of(configs_.begin(), configs_.end(), same)) configs_.push_back({config, hash});
  return config.id();
}

std::optional<FakeStore::StoredConfig> FakeStore::device_config(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& stored : configs_) {
    if (stored.config.id() == id) return stored;
  }
  return std::nullopt;
}

std::vector<FakeStore::StoredConfig> FakeStore::device_configs() const {
  std::lock_guard lock(mutex_);
  return configs_;
}

const std::string& FakeStore::checked(std::string_view method) const {
  const auto& names = method_names();
  auto it = std::find(names.begin(), names.end(), method);
  if (it == names.end()) throw std::invalid_argument("the store has no method \"" + std::string(method) + "\"");
  return *it;
}

void FakeStore::set_behaviour(std::string_view method, Behaviour behaviour) {
  const std::string& name = checked(method);
  std::lock_guard lock(mutex_);
  behaviours_[name] = std::move(behaviour);
}

FakeStore::Behaviour FakeStore::behaviour(std::string_view method) const {
  checked(method);
  std::lock_guard lock(mutex_);
  auto it = behaviours_.find(method);
  return it == behaviours_.end() ? Behaviour{} : it->second;
}

void FakeStore::fail(std::string_view method, grpc::Status status) {
  Behaviour b = behaviour(method);
  b.fail = std::move(status);
  set_behaviour(method, std::move(b));
}

void FakeStore::omit_record(std::string_view method) {
  Behaviour b = behaviour(method);
  b.omit_record = true;
  set_behaviour(method, std::move(b));
}

void FakeStore::delay(std::string_view method, std::chrono::milliseconds delay) {
  Behaviour b = behaviour(method);
  b.delay = delay;
  set_behaviour(method, std::move(b));
}

void FakeStore::reset_behaviours() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
}

void FakeStore::record(std::string_view method, Messages messages, const grpc::ServerContext& context) {
  std::vector<std::pair<std::string, std::string>> metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  {
    std::lock_guard lock(mutex_);
    Call call{std::string(method), messages.empty() ? nullptr : messages.front(), std::move(messages),
              std::move(metadata)};
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

grpc::Status FakeStore::hang(grpc::ServerContext& context, std::string_view method) {
  const auto give_up = std::chrono::steady_clock::now() + HANG_BOUND;
  std::unique_lock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < give_up) {
    if (context.IsCancelled()) {
      cancellations_.push_back({std::string(method), std::chrono::steady_clock::now()});
      lock.unlock();
      changed_.notify_all();
      return {grpc::StatusCode::CANCELLED, "fake store saw the cancellation"};
    }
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
  return changed_.wait_for(lock, timeout, [&] { return cancellations_.size() >= count; });
}

bool FakeStore::wait_hold(const grpc::ServerContext& context, const std::shared_future<void>& hold) {
  const auto give_up = std::chrono::steady_clock::now() + HANG_BOUND;
  while (hold.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    if (context.IsCancelled() || std::chrono::steady_clock::now() >= give_up) return false;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  return true;
}

bool FakeStore::wait_delay(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  if (delay.count() > 0) changed_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

std::vector<FakeStore::Call> FakeStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeStore::methods() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& call : calls_) out.push_back(call.method);
  return out;
}

void FakeStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  cancellations_.clear();
}

bool FakeStore::wait_for_calls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

}  // namespace veldra::test_support
