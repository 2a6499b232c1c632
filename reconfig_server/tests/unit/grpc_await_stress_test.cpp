// The store call awaitable's handshake between a call's completion and the suspending coroutine, with real
// threads: the completion runs inline, on another thread before await_suspend has finished, or on
// another thread racing with it. The start is handed to the completing thread with release/acquire
// (as gRPC does internally); everything after the start (the stored handle, the answer, the resume)
// is ordered by the handshake alone, which ThreadSanitizer checks when this runs in the TSan build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/grpc_await.h"
#include "runtime/task.h"
#include "store/store_client.h"
#include "veldra/store/v1/file_ops.pb.h"
#include "veldra/store/v1/hat_ops.pb.h"

namespace veldra {
namespace {

namespace storepb = ::veldra::store::v1;
using namespace std::chrono_literals;

enum class Order { Inline, CompletionFirst, Racing };

// Spins on `flag` (relaxed: the wait itself orders nothing) for at most a few seconds.
bool wait_relaxed(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread that runs the completions handed to it, one at a time.
class Completer {
 public:
  Completer() : thread_([this] { loop(); }) {}
  ~Completer() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  // `job` must stay alive until it has run.
  void hand_over(std::function<void()>* job) { mailbox_.store(job, std::memory_order_release); }

 private:
  void loop() {
    unsigned turn = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      std::function<void()>* job = mailbox_.exchange(nullptr, std::memory_order_acquire);
      if (job == nullptr) {
        std::this_thread::yield();
        continue;
      }
      for (unsigned i = 0; i < turn % 4; ++i) std::this_thread::yield();  // vary who comes second
      ++turn;
      (*job)();
    }
  }

  std::atomic<std::function<void()>*> mailbox_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One round's outcome, written by the coroutine on whichever thread it ends.
struct Outcome {
  std::optional<std::string> answer;
  std::optional<std::string> error;
  std::atomic<bool> finished{false};
};

void finish(Outcome& out, const StatusOr<std::string>& result) {
  if (result.ok()) {
    out.answer = *result;
  } else {
    out.error = result.status().error_message();
  }
  out.finished.store(true, std::memory_order_release);
}

bool wait_finished(const Outcome& out) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!out.finished.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Completes `complete` according to `order`: inline, or on the completer thread (before the
// start returns for CompletionFirst).
struct Starter {
  Completer& completer;
  Order order;
  std::function<void()> job;
  std::atomic<bool> completed{false};

  void start(std::function<void()> complete) {
    if (order == Order::Inline) return complete();
    job = [this, complete = std::move(complete)] {
      complete();
      completed.store(true, std::memory_order_relaxed);
    };
    completer.hand_over(&job);
    if (order == Order::CompletionFirst) {
      ASSERT_TRUE(wait_relaxed(completed)) << "the completion did not run";
    }
  }
};

// A store transport that answers each call through the starter: FindHat with the hat's type
// (NOT_FOUND every fifth round), StreamUploadedFile with a file id made from the file name.
class StarterTransport final : public store::StoreTransport {
 public:
  explicit StarterTransport(Starter& starter, int round) : starter_(starter), round_(round) {}
  void start(store::OutgoingCall& call) override {
    starter_.start([&call, round = round_] {
      if (call.client_stream) {
        storepb::StreamUploadedFileRequest request;
        request.ParseFromString(call.request);
        storepb::StreamUploadedFileResponse response;
        response.mutable_file_info()->set_id("file-for-" + request.file_info().filename() + std::string(64, 'x'));
        call.answer = response.SerializeAsString();
      } else {
        storepb::FindHatRequest request;
        request.ParseFromString(call.request);
        if (round % 5 == 0) {
          call.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no " + request.id());
        } else {
          storepb::FindHatResponse response;
          response.mutable_hat()->set_hat_type_id("type-of-" + request.id() + std::string(64, 'x'));
          call.answer = response.SerializeAsString();
        }
      }
      call.complete();
    });
  }

 private:
  Starter& starter_;
  int round_;
};

Task<void> unary_round(StarterTransport& transport, int round, Outcome& out) {
  StoreClient store(transport);
  storepb::FindHatRequest request;
  request.set_id("hat-" + std::to_string(round));
  auto result = co_await store.find_hat(request);
  finish(out,
         result.ok() ? StatusOr<std::string>(result->hat().hat_type_id()) : StatusOr<std::string>(result.status()));
}

Task<void> upload_round(StarterTransport& transport, int round, Outcome& out) {
  StoreClient store(transport);
  storepb::StreamUploadedFileRequest request;
  request.mutable_file_info()->set_filename("script-" + std::to_string(round) + ".lua");
  auto result = co_await store.stream_uploaded_file(request);
  finish(out, result.ok() ? StatusOr<std::string>(result->file_info().id()) : StatusOr<std::string>(result.status()));
}

constexpr int ROUNDS = 300;

// What one round needs; kept until the completer thread has stopped, since that thread may still
// be returning from a round's completion when the round's coroutine has already finished.
struct Round {
  Round(Completer& completer, Order order, int number) : starter{completer, order, {}}, transport(starter, number) {}
  Starter starter;
  StarterTransport transport;
  Outcome out;
};

class HandshakeStress : public ::testing::TestWithParam<Order> {
 protected:
  Round& next_round(int number) {
    return *rounds_.emplace_back(std::make_unique<Round>(*completer_, GetParam(), number));
  }

  std::vector<std::unique_ptr<Round>> rounds_;  // declared first: destroyed after the completer
  std::unique_ptr<Completer> completer_ = std::make_unique<Completer>();
};

TEST_P(HandshakeStress, UnaryCallDeliversEveryAnswerOnce) {
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE(i);
    Round& round = next_round(i);
    spawn(unary_round(round.transport, i, round.out));
    ASSERT_TRUE(wait_finished(round.out)) << "the coroutine was never resumed";
    if (i % 5 == 0) {
      EXPECT_EQ(round.out.error, "no hat-" + std::to_string(i));
    } else {
      EXPECT_EQ(round.out.answer, "type-of-hat-" + std::to_string(i) + std::string(64, 'x'));
    }
  }
}

TEST_P(HandshakeStress, ClientStreamDeliversEveryAnswerOnce) {
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE(i);
    Round& round = next_round(i);
    spawn(upload_round(round.transport, i, round.out));
    ASSERT_TRUE(wait_finished(round.out)) << "the coroutine was never resumed";
    EXPECT_EQ(round.out.answer, "file-for-script-" + std::to_string(i) + ".lua" + std::string(64, 'x'));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, HandshakeStress,
                         ::testing::Values(Order::Inline, Order::CompletionFirst, Order::Racing), [](const auto& info) {
                           switch (info.param) {
                             case Order::Inline:
                               return std::string("Inline");
                             case Order::CompletionFirst:
                               return std::string("CompletionFirst");
                             case Order::Racing:
                               return std::string("Racing");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace veldra
