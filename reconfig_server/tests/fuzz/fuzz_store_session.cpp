// The input is what the store sends on one HTTP/2 connection, after the session has started
// three calls (one of them a client stream). Its first byte decides how the rest is cut into
// reads and whether one call is cancelled on the way. Checked, besides not crashing: every call
// ends exactly once, either completed or handed back (never both, never twice), a handed-back
// call is one the store was never seen answering, and no answer holds more than the limit.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "store/h2/session.h"

namespace veldra::store::h2 {
namespace {

constexpr size_t LIMIT = 64 * 1024;
constexpr int CALLS = 3;

struct Tracked {
  OutgoingCall call;
  int completions = 0;
  int handed_back = 0;
};

std::string describe(const Tracked (&calls)[CALLS]) {
  std::string out;
  for (int i = 0; i < CALLS; ++i) {
    out += "call " + std::to_string(i) + ": completed " + std::to_string(calls[i].completions) + ", handed back " +
           std::to_string(calls[i].handed_back) + "\n";
  }
  return out;
}

void run(std::string_view input) {
  SessionSettings settings;
  settings.scheme = "http";
  settings.authority = "store.fuzz:50051";
  settings.user_agent = "fuzz";
  settings.max_answer_bytes = LIMIT;
  settings.stream_window = LIMIT + 5;
  settings.connection_window = 4 * LIMIT;

  static const Metadata metadata = {{"traceparent", "00-01-02-01"}};
  Tracked calls[CALLS];
  for (int i = 0; i < CALLS; ++i) {
    Tracked& t = calls[i];
    t.call.path = "/veldra.store.v1.Store/FindDevice";
    t.call.request = std::string(static_cast<size_t>(i) * 40, 'r');
    t.call.on_complete = [&t, &calls] {
      ++t.completions;
      FUZZ_CHECK(t.completions == 1 && t.handed_back == 0, describe(calls));
      if (t.call.answer) {
        FUZZ_CHECK(t.call.status.ok(), "an answer with status " + t.call.status.error_message());
        FUZZ_CHECK(t.call.answer->size() <= LIMIT && t.call.answer->capacity() <= LIMIT + 16,
                   "answer of " + std::to_string(t.call.answer->size()) + " bytes, capacity " +
                       std::to_string(t.call.answer->capacity()));
      }
    };
  }
  calls[1].call.metadata = &metadata;
  calls[1].call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  calls[2].call.client_stream = true;

  auto take_back = [&calls](const std::vector<OutgoingCall*>& back) {
    for (OutgoingCall* call : back) {
      Tracked* t = nullptr;
      for (Tracked& c : calls) t = &c.call == call ? &c : t;
      FUZZ_CHECK(t != nullptr, "handed back a call it never had");
      ++t->handed_back;
      FUZZ_CHECK(t->handed_back == 1 && t->completions == 0, describe(calls));
    }
  };

  {
    Session session(settings);
    std::string out;
    for (Tracked& t : calls) FUZZ_CHECK(session.submit(t.call), "a fresh session refused a call");
    session.drain_output(out);

    const uint8_t control = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
    if (!input.empty()) input.remove_prefix(1);
    const size_t chunk = (control & 0x3f) == 0 ? input.size() + 1 : (control & 0x3f) * 7;
    bool alive = true;
    for (size_t at = 0; alive && at < input.size(); at += chunk) {
      alive = session.feed(input.substr(at, chunk));
      take_back(session.take_unprocessed());
      out.clear();
      session.drain_output(out);
      if (at == 0 && (control & 0x40)) session.cancel(calls[1].call, grpc::Status::CANCELLED);
      if (at == 0 && (control & 0x80)) session.ping();
    }
    FUZZ_CHECK(session.open_calls() <= CALLS, "more calls open than started");
    take_back(session.close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fuzz: connection closed")));
    FUZZ_CHECK(session.open_calls() == 0, "calls left open after close()");
  }
  for (const Tracked& t : calls) FUZZ_CHECK(t.completions + t.handed_back == 1, describe(calls));
}

}  // namespace
}  // namespace veldra::store::h2

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veldra::store::h2::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
