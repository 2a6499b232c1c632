// The input is what a client sends on one HTTP/2 connection to the service's own server. Its
// first byte decides how the rest is cut into reads, whether the server begins its drain half
// way, and which unary calls are answered at once and which only after the input is read.
// Checked, besides not crashing: every call handed to the router ends exactly once, answered or
// gone (never both, never twice), and none is left open once the session is gone.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "h2_server/server_session.h"

namespace veldra::h2_server {
namespace {

constexpr size_t LIMIT = 64 * 1024;

struct Tracked {
  ServerCallPtr call;
  int gone = 0;
};

class Router : public CallRouter {
 public:
  explicit Router(bool answer_at_once) : answer_at_once_(answer_at_once) {}
  Route route(std::string_view path) override {
    if (path == "/s" || path == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo") return Route::stream;
    if (path.starts_with("/u") || path.starts_with("/veldra.reconfig.v1.Reconfig/")) return Route::unary;
    return Route::unimplemented;
  }
  void unary(ServerCallPtr call) override {
    FUZZ_CHECK(call->message().size() <= LIMIT, "a request over the limit reached the router");
    track(call);
    if (answer_at_once_ || call->path() == "/u1" || call->path().ends_with("/Noop")) call->finish(call->message());
  }
  void stream_opened(const ServerCallPtr& call) override { track(call); }
  void stream_message(ServerCall& call, std::string message) override { call.send(std::move(message)); }
  void stream_half_closed(ServerCall& call) override { call.fail(grpc::Status::OK); }

  void answer_the_rest() {
    for (Tracked& t : calls) {
      if (!t.call->ended()) t.call->fail(grpc::Status(grpc::StatusCode::INTERNAL, "late \xff"));
    }
  }
  std::vector<Tracked> calls;

 private:
  void track(const ServerCallPtr& call) {
    calls.push_back({call, 0});
    const size_t index = calls.size() - 1;
    call->on_gone([this, index] { ++calls[index].gone; });
  }
  bool answer_at_once_;
};

void run(std::string_view input) {
  if (input.empty()) return;
  const auto mode = static_cast<uint8_t>(input[0]);
  input.remove_prefix(1);
  const size_t read_size = 1 + (mode & 0x0f) * 97;
  const bool drain_half_way = (mode & 0x10) != 0;
  Router router((mode & 0x20) != 0);
  auto now = std::chrono::steady_clock::time_point{};
  {
    SessionOptions options;
    options.max_request_message_bytes = LIMIT;
    options.stream_window = LIMIT + 5;
    options.connection_window = 4 * LIMIT;
    options.max_concurrent_streams = 16;
    options.clock = [&now] { return now += std::chrono::seconds(1); };
    ServerSession session(options, router);
    std::string out;
    session.drain_output(out);
    for (size_t at = 0; at < input.size(); at += read_size) {
      if (drain_half_way && at >= input.size() / 2) session.begin_drain();
      const bool alive = session.feed(input.substr(at, read_size));
      out.clear();
      session.drain_output(out);
      if (!alive) break;
    }
    router.answer_the_rest();
    out.clear();
    session.drain_output(out);
  }
  for (const Tracked& t : router.calls) {
    FUZZ_CHECK(t.gone <= 1, "a call was told twice that it is gone");
    FUZZ_CHECK(t.call->ended(), "a call is still open after its session ended");
  }
}

}  // namespace
}  // namespace veldra::h2_server

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veldra::h2_server::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
