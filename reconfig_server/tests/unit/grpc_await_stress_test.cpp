// The awaitables' handshake between a call's completion and the suspending coroutine, with real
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

#include "grpc_await.h"
#include "task.h"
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

Task<void> unary_round(Starter& starter, int round, Outcome& out) {
  storepb::FindHatRequest request;
  request.set_id("hat-" + std::to_string(round));
  auto start = [&starter, round](grpc::ClientContext*, const storepb::FindHatRequest* req,
                                 storepb::FindHatResponse* resp, std::function<void(grpc::Status)> done) {
    const std::string id = req->id();
    starter.start([resp, id, round, done = std::move(done)] {
      if (round % 5 == 0) return done(grpc::Status(grpc::StatusCode::NOT_FOUND, "no " + id));
      resp->mutable_hat()->set_hat_type_id("type-of-" + id + std::string(64, 'x'));
      done(grpc::Status::OK);
    });
  };
  auto result = co_await UnaryCall<storepb::FindHatRequest, storepb::FindHatResponse, decltype(start)>(
      start, std::make_unique<grpc::ClientContext>(), std::move(request), grpc::Status::OK);
  finish(out,
         result.ok() ? StatusOr<std::string>(result->hat().hat_type_id()) : StatusOr<std::string>(result.status()));
}

// The client side of a one-message upload: answers after the call has started.
class UploadWriter final : public grpc::ClientCallbackWriter<storepb::StreamUploadedFileRequest> {
 public:
  UploadWriter(Starter& starter, storepb::StreamUploadedFileResponse* response,
               grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor)
      : starter_(starter), response_(response), reactor_(reactor) {
    BindReactor(reactor);
  }
  void StartCall() override {
    starter_.start([this] {
      reactor_->OnWriteDone(true);
      response_->mutable_file_info()->set_id("file-for-" + filename_ + std::string(64, 'x'));
      reactor_->OnDone(grpc::Status::OK);
    });
  }
  void Write(const storepb::StreamUploadedFileRequest* request, grpc::WriteOptions) override {
    filename_ = request->file_info().filename();
  }
  void WritesDone() override {}
  void AddHold(int) override {}
  void RemoveHold() override {}

 private:
  Starter& starter_;
  storepb::StreamUploadedFileResponse* response_;
  grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor_;
  std::string filename_;
};

Task<void> upload_round(Starter& starter, std::unique_ptr<UploadWriter>& writer, int round, Outcome& out) {
  storepb::StreamUploadedFileRequest request;
  request.mutable_file_info()->set_filename("script-" + std::to_string(round) + ".lua");
  auto result =
      co_await SingleMessageClientStream<storepb::StreamUploadedFileRequest, storepb::StreamUploadedFileResponse>(
          [&starter, &writer](grpc::ClientContext*, storepb::StreamUploadedFileResponse* response,
                              grpc::ClientWriteReactor<storepb::StreamUploadedFileRequest>* reactor) {
            writer = std::make_unique<UploadWriter>(starter, response, reactor);
          },
          std::make_unique<grpc::ClientContext>(), std::move(request), grpc::Status::OK);
  finish(out, result.ok() ? StatusOr<std::string>(result->file_info().id()) : StatusOr<std::string>(result.status()));
}

constexpr int ROUNDS = 300;

// What one round needs; kept until the completer thread has stopped, since that thread may still
// be returning from a round's completion when the round's coroutine has already finished.
struct Round {
  explicit Round(Completer& completer, Order order) : starter{completer, order, {}} {}
  Starter starter;
  std::unique_ptr<UploadWriter> writer;
  Outcome out;
};

class HandshakeStress : public ::testing::TestWithParam<Order> {
 protected:
  Round& next_round() { return *rounds_.emplace_back(std::make_unique<Round>(*completer_, GetParam())); }

  std::vector<std::unique_ptr<Round>> rounds_;  // declared first: destroyed after the completer
  std::unique_ptr<Completer> completer_ = std::make_unique<Completer>();
};

TEST_P(HandshakeStress, UnaryCallDeliversEveryAnswerOnce) {
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE(i);
    Round& round = next_round();
    spawn(unary_round(round.starter, i, round.out));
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
    Round& round = next_round();
    spawn(upload_round(round.starter, round.writer, i, round.out));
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
