#pragma once
// An in-process store service for tests: a real gRPC server of veldra.store.v1.Store on
// 127.0.0.1 (system-chosen port) answering from an in-memory fleet, recording every call, and
// scriptable per method (fail, leave the record out, delay, or replace the answer). The records,
// lookups, configurations, call log and fault table are the store double's (this folder); what
// is the fake's own is the server and carrying the scripted faults out on its calls.
//
// All methods are thread-safe. Method names are the store's ("FindDevice", "StreamUploadedFile",
// ...); an unknown name throws std::invalid_argument.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_double/call_log.h"
#include "store_double/configs.h"
#include "store_double/faults.h"
#include "store_double/fleet.h"
#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra::test_support {

namespace storepb = ::veldra::store::v1;

class FakeStore {
 public:
  // The 13 methods of the store, in the order of its service definition.
  static const std::vector<std::string>& method_names() { return store_double::store_method_names(); }

  // Starts serving at once; over TLS with `credentials` when given (url() still says http).
  explicit FakeStore(std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops serving (in-flight calls are cancelled, delays cut short); fleet, behaviour and
  // recorded calls are kept. restart() serves again on the same port.
  void stop();
  void restart();
  bool serving() const;

  // ---- Fleet: records answered by the lookups. put_* replaces a record with the same id.
  void put_device(const storepb::Device& record);
  void put_chassis(const storepb::Chassis& record);
  void put_hat(const storepb::Hat& record);
  void put_fan_profile(const storepb::FanProfile& record);
  void put_subscription(const storepb::Subscription& record);
  void put_lambda_trigger_type(const storepb::LambdaTriggerType& record);
  // FindLambdas and FindServiceInstances answer those added that match the request's filter
  // (store_double/lookups.h), in the order added; one with the id of an earlier one replaces it.
  void add_lambda(const storepb::Lambda& record);
  void add_service_instance(const storepb::ServiceInstance& record);

  using StoredFile = store_double::StoredFile;
  // A stored file with these contents: FindFileInfos matches it by id, or by filename, MD5 of
  // the contents and byte length. An empty info.id gets a new "file-N"; info.size is left as
  // given (set it to contents.size() for a consistent record). Returns the stored info.
  storepb::FileInfo put_file(storepb::FileInfo info, std::string contents);
  // Files put or uploaded (StreamUploadedFile), in order.
  std::vector<StoredFile> files() const;

  using StoredConfig = store_double::StoredConfig;
  // Stores a configuration as CreateOrFindDeviceConfig would and returns its id.
  std::string put_device_config(const storepb::DeviceConfig& config);
  std::optional<StoredConfig> device_config(const std::string& id) const;
  // Every stored configuration, in the order first stored.
  std::vector<StoredConfig> device_configs() const;
  // How the store names and hashes a configuration: MD5 of the deterministic encoding with the
  // id cleared, and "cfg-" followed by that digest in lower-case hex.
  static std::string config_hash(const storepb::DeviceConfig& config) { return store_double::config_digest(config); }
  static std::string config_id(const storepb::DeviceConfig& config);

  // ---- Behaviour per method (store_double/faults.h). A call is recorded first, then answered
  // as its method's behaviour says.
  using Answer = store_double::Answer;
  using Behaviour = store_double::Behaviour;
  static constexpr std::chrono::seconds HANG_BOUND = store_double::HANG_BOUND;
  void set_behaviour(std::string_view method, Behaviour behaviour) { faults_.set(method, std::move(behaviour)); }
  Behaviour behaviour(std::string_view method) const { return faults_.get(method); }
  void fail(std::string_view method, grpc::Status status);
  void omit_record(std::string_view method);
  void delay(std::string_view method, std::chrono::milliseconds delay);
  // Replaces the answer with a typed function, e.g.
  //   store.on<storepb::FindDeviceRequest, storepb::FindDeviceResponse>("FindDevice",
  //       [](const auto& request, auto* response) { ...; return grpc::Status::OK; });
  template <class Request, class Response>
  void on(std::string_view method, std::function<grpc::Status(const Request&, Response*)> answer) {
    faults_.change(method, [&](Behaviour& b) {
      b.answer = [answer = std::move(answer)](const google::protobuf::Message& request,
                                              google::protobuf::Message* response) {
        return answer(dynamic_cast<const Request&>(request), &dynamic_cast<Response&>(*response));
      };
    });
  }
  void reset_behaviours() { faults_.reset(); }

  // ---- Recorded calls, in the order they arrived (a stream is recorded once it has ended).
  using Call = store_double::Call;
  std::vector<Call> calls() const { return calls_.calls(); }
  std::vector<std::string> methods() const { return calls_.methods(); }
  // The requests of one method, as their type.
  template <class Request>
  std::vector<Request> requests(std::string_view method) const {
    return calls_.requests<Request>(method);
  }
  void clear_calls();  // and the cancellations

  // Calls held by `hang` whose cancellation the store saw, with when it saw it (polled every 2 ms).
  struct Cancellation {
    std::string method;
    std::chrono::steady_clock::time_point seen;
  };
  std::vector<Cancellation> cancellations() const;
  bool wait_for_cancellations(size_t count, std::chrono::milliseconds timeout) const;
  // True once at least `count` calls have been recorded; false after `timeout`.
  bool wait_for_calls(size_t count, std::chrono::milliseconds timeout) const {
    return calls_.wait_for_calls(count, timeout);
  }

 private:
  class Service;
  friend class Service;

  void record(std::string_view method, store_double::Messages messages, const grpc::ServerContext& context);
  bool wait_delay(std::chrono::milliseconds delay);
  bool wait_hold(const grpc::ServerContext& context, const std::shared_future<void>& hold);
  grpc::Status hang(grpc::ServerContext& context, std::string_view method);
  void start(const std::string& address);

  uint16_t port_ = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::unique_ptr<Service> service_;
  mutable std::mutex lifecycle_mutex_;  // guards server_
  std::unique_ptr<grpc::Server> server_;

  store_double::CallLog calls_;
  store_double::Faults faults_;

  mutable std::mutex mutex_;  // guards what follows
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Cancellation> cancellations_;
  store_double::Fleet fleet_;
  int next_file_number_ = 1;
  store_double::ConfigStore configs_{"cfg-"};
};

}  // namespace veldra::test_support
