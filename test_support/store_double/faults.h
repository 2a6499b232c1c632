#pragma once
// Faults scripted per store method: fail, leave the record out, delay, hang, hold, or answer
// otherwise. This is the table of what is scripted; the store double that serves the calls
// carries the faults out. Thread-safe. Method names are the store's ("FindDevice", ...); an
// unknown name throws std::invalid_argument.
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::store_double {

// The 13 methods of the store, in the order of its service definition.
const std::vector<std::string>& store_method_names();

using Answer =
    std::function<grpc::Status(const google::protobuf::Message& request, google::protobuf::Message* response)>;

// Order of an answer: wait `delay`, then `fail` if set, else `answer` if set, else the fleet's
// answer; then, on success, clear the record field (field 1 of the response) when `omit_record`.
struct Behaviour {
  std::optional<grpc::Status> fail;
  bool omit_record = false;
  std::chrono::milliseconds delay{0};
  Answer answer;  // for StreamUploadedFile the request is the first message of the stream
  // Never answer: hold the call until its caller cancels it, the store stops, or HANG_BOUND passes.
  bool hang = false;
  // When valid: hold the call, before the delay, until this is ready (a promise the test keeps
  // and fulfils, or drops), then answer as above; a call whose caller cancels meanwhile, or
  // held past HANG_BOUND, or when the store stops, ends without an answer.
  std::shared_future<void> hold;
};
inline constexpr std::chrono::seconds HANG_BOUND{60};

// Clears field 1 of `response`, where every store answer carries its record.
void omit_record(google::protobuf::Message* response);

class Faults {
 public:
  void set(std::string_view method, Behaviour behaviour);
  Behaviour get(std::string_view method) const;
  // Changes one part of a method's behaviour and keeps the rest.
  void change(std::string_view method, const std::function<void(Behaviour&)>& edit);
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Behaviour, std::less<>> behaviours_;
};

}  // namespace veldra::store_double
