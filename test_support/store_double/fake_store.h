#pragma once
// An in-process store service for tests: a real gRPC server of veldra.store.v1.Store on
// 127.0.0.1 (system-chosen port) answering from an in-memory fleet, recording every call, and
// scriptable per method (fail, leave the record out, delay, or replace the answer).
//
// All methods are thread-safe. Method names are the store's ("FindDevice", "StreamUploadedFile",
// ...); an unknown name throws std::invalid_argument.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veldra/store/v1/store_service.grpc.pb.h"

namespace veldra::test_support {

namespace storepb = ::veldra::store::v1;

class FakeStore {
 public:
  // The 13 methods of the store, in the order of its service definition.
  static const std::vector<std::string>& method_names();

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
  // FindLambdas answers every lambda added, in this order, whatever the filter.
  void add_lambda(const storepb::Lambda& record);
  // FindServiceInstances answers those whose device_ids hold filter.device_id, in this order.
  void add_service_instance(const storepb::ServiceInstance& record);

  struct StoredFile {
    storepb::FileInfo info;
    std::string contents;
  };
  // A stored file with these contents: FindFileInfos matches it by id, or by filename, MD5 of
  // the contents and byte length. An empty info.id gets a new "file-N"; info.size is left as
  // given (set it to contents.size() for a consistent record). Returns the stored info.
  storepb::FileInfo put_file(storepb::FileInfo info, std::string contents);
  // Files put or uploaded (StreamUploadedFile), in order.
  std::vector<StoredFile> files() const;

  struct StoredConfig {
    storepb::DeviceConfig config;  // with its id
    std::string hash_md5;          // 16 raw bytes
  };
  // Stores a configuration as CreateOrFindDeviceConfig would and returns its id.
  std::string put_device_config(storepb::DeviceConfig config);
  std::optional<StoredConfig> device_config(const std::string& id) const;
  // Every stored configuration, in the order first stored.
  std::vector<StoredConfig> device_configs() const;
  // How the store names and hashes a configuration: MD5 of the deterministic encoding with the
  // id cleared, and "cfg-" followed by that digest in lower-case hex.
  static std::string config_hash(const storepb::DeviceConfig& config);
  static std::string config_id(const storepb::DeviceConfig& config);

  // ---- Behaviour per method. Order of an answer: record the call, wait `delay`, then `fail`
  // if set, else `answer` if set, else the fleet's answer; then, on success, clear the record
  // field (field 1 of the response) when `omit_record` is set.
  using Answer = std::function<grpc::Status(const google::protobuf::Message& request, google::protobuf::Message* response)>;
  struct Behaviour {
    std::optional<grpc::Status> fail;
    bool omit_record = false;
    std::chrono::milliseconds delay{0};
    Answer answer;  // for StreamUploadedFile the request is the first message of the stream
    // Never answer: hold the call until its caller cancels it (recorded, see cancellations()),
    // the store stops, or HANG_BOUND passes.
    bool hang = false;
    // When valid: hold the call, before the delay, until this is ready (a promise the test keeps
    // and fulfils, or drops), then answer as above; a call whose caller cancels meanwhile, or
    // held past HANG_BOUND, or when the store stops, ends without an answer.
    std::shared_future<void> hold;
  };
  static constexpr std::chrono::seconds HANG_BOUND{60};
  void set_behaviour(std::string_view method, Behaviour behaviour);
  Behaviour behaviour(std::string_view method) const;
  void fail(std::string_view method, grpc::Status status);
  void omit_record(std::string_view method);
  void delay(std::string_view method, std::chrono::milliseconds delay);
  // Replaces the answer with a typed function, e.g.
  //   store.on<storepb::FindDeviceRequest, storepb::FindDeviceResponse>("FindDevice",
  //       [](const auto& request, auto* response) { ...; return grpc::Status::OK; });
  template <class Request, class Response>
  void on(std::string_view method, std::function<grpc::Status(const Request&, Response*)> answer) {
    Behaviour b = behaviour(method);
    b.answer = [answer = std::move(answer)](const google::protobuf::Message& request, google::protobuf::Message* response) {
      return answer(dynamic_cast<const Request&>(request), &dynamic_cast<Response&>(*response));
    };
    set_behaviour(method, std::move(b));
  }
  void reset_behaviours();

  // ---- Recorded calls, in the order they arrived (a stream is recorded once it has ended).
  struct Call {
    std::string method;
    // The request; for StreamUploadedFile the first message (nullptr for an empty stream).
    std::shared_ptr<const google::protobuf::Message> request;
    // Every request message; one for a unary call.
    std::vector<std::shared_ptr<const google::protobuf::Message>> messages;
    // The metadata the caller sent with the call, in the order it arrived.
    std::vector<std::pair<std::string, std::string>> metadata;

    template <class Request>
    const Request& request_as() const {
      return dynamic_cast<const Request&>(*request);
    }
  };
  std::vector<Call> calls() const;
  std::vector<std::string> methods() const;
  // The requests of one method, as their type.
  template <class Request>
  std::vector<Request> requests(std::string_view method) const {
    std::vector<Request> out;
    for (const Call& call : calls()) {
      if (call.method == method && call.request) out.push_back(call.request_as<Request>());
    }
    return out;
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
  bool wait_for_calls(size_t count, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  friend class Service;

  void record(std::string_view method, std::vector<std::shared_ptr<const google::protobuf::Message>> messages,
              const grpc::ServerContext& context);
  bool wait_delay(std::chrono::milliseconds delay);
  bool wait_hold(const grpc::ServerContext& context, const std::shared_future<void>& hold);
  grpc::Status hang(grpc::ServerContext& context, std::string_view method);
  void start(const std::string& address);
  const std::string& checked(std::string_view method) const;

  uint16_t port_ = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::unique_ptr<Service> service_;
  mutable std::mutex lifecycle_mutex_;  // guards server_
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Call> calls_;
  std::vector<Cancellation> cancellations_;
  std::map<std::string, Behaviour, std::less<>> behaviours_;
  std::map<std::string, storepb::Device> devices_;
  std::map<std::string, storepb::Chassis> chassis_;
  std::map<std::string, storepb::Hat> hats_;
  std::map<std::string, storepb::FanProfile> fan_profiles_;
  std::map<std::string, storepb::Subscription> subscriptions_;
  std::map<std::string, storepb::LambdaTriggerType> trigger_types_;
  std::vector<storepb::Lambda> lambdas_;
  std::vector<storepb::ServiceInstance> service_instances_;
  std::vector<StoredFile> files_;
  int next_file_number_ = 1;
  std::vector<StoredConfig> configs_;
};

}  // namespace veldra::test_support
