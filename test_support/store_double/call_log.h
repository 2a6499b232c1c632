#pragma once
// The calls a store double received, in the order they arrived, for tests to read back and wait
// on. Thread-safe.
#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra::store_double {

using Messages = std::vector<std::shared_ptr<const google::protobuf::Message>>;
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Call {
  std::string method;
  // The request; for StreamUploadedFile the first message (nullptr for an empty stream).
  std::shared_ptr<const google::protobuf::Message> request;
  // Every request message; one for a unary call.
  Messages messages;
  // The metadata the caller sent with the call, in the order it arrived.
  Metadata metadata;

  template <class Request>
  const Request& request_as() const {
    return dynamic_cast<const Request&>(*request);
  }
};

class CallLog {
 public:
  void record(std::string_view method, Messages messages, Metadata metadata);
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
  void clear();
  // True once at least `count` calls have been recorded; false after `timeout`.
  bool wait_for_calls(size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Call> calls_;
};

}  // namespace veldra::store_double
