/*
 * Builds a set of event loops, spreads store calls over them and takes them down again. Two
 * relaxed counters per loop steer the spreading: load for single calls, bound for coroutines that
 * settle on a loop. They are hints, so a slightly stale value only costs balance. The waiting
 * methods share state_mutex and state_changed with the loops, which publish connection changes
 * from their own threads.
 */
#include "store/h2/link.h"

#include <event2/thread.h>

#include <algorithm>
#include <utility>

#include "store/h2/link_impl.h"
#include "store/h2/loop.h"
#include "store/h2/rules/least_by.h"
#include "store/h2/tls_client.h"

namespace veldra::store::h2 {

namespace {

std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// A loop with a connection first, then the one with the least of `count`.
template <class Count>
Loop* least(std::vector<std::unique_ptr<Loop>>& loops, Count count) {
  // Pairs compare the flag first and false sorts before true, so a connected loop with count 5,
  // (false, 5), beats an unconnected one with count 0, (true, 0).
  std::unique_ptr<Loop>* chosen = least_by(loops, [&](const std::unique_ptr<Loop>& loop) {
    return std::pair(!loop->established.load(std::memory_order_relaxed), count(*loop));
  });
  return chosen == nullptr ? nullptr : chosen->get();
}

}  // namespace

Loop* Link::Impl::least_loaded() {
  return least(loops, [](const Loop& loop) { return loop.load.load(std::memory_order_relaxed); });
}

Loop* Link::Impl::least_bound() {
  return least(loops, [](const Loop& loop) { return loop.bound.load(std::memory_order_relaxed); });
}

StatusOr<std::unique_ptr<Link>> Link::start(const StoreEndpoint& endpoint, const TrustStore& roots,
                                            LinkOptions options) {
  // Runs once per process and must precede the first event base, because libevent gives locks only
  // to bases created afterwards.
  static const bool threads_ready = evthread_use_pthreads() == 0;
  if (!threads_ready) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "libevent has no thread support");
  if (options.loops == 0) options.loops = 1;
  std::unique_ptr<Link> link(new Link());
  link->impl_ = std::make_unique<Impl>(std::move(options));
  Impl& impl = *link->impl_;
  // Endpoint and TLS context are set before any loop opens, since an opened loop starts connecting
  // on its own thread and reads both.
  impl.endpoint = endpoint;
  if (endpoint.tls) {
    auto context = make_tls_context(roots);
    if (!context.ok()) return context.status();
    impl.tls = std::move(*context);
  }
  for (size_t i = 0; i < impl.options.loops; ++i) {
    impl.loops.push_back(std::make_unique<Loop>(impl, i));
    const grpc::Status opened = impl.loops.back()->open();
    if (!opened.ok()) return opened;  // ~Link stops the loops already running
  }
  return link;
}

Link::~Link() {
  if (!impl_) return;
  impl_->stopping.store(true);
  // Every loop thread is joined before the first Loop is freed.
  for (auto& loop : impl_->loops) loop->stop();
  impl_->loops.clear();
}

grpc::Status Link::wait_first_connection(std::chrono::milliseconds bound) {
  const auto unavailable = [](const std::string& cause) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, cause); };
  if (impl_->loops.empty()) return unavailable("store link has no loops");
  Loop& first = *impl_->loops.front();
  std::unique_lock lock(impl_->state_mutex);
  // Once an attempt has ended the flag stays set, so later calls return without waiting.
  if (!impl_->state_changed.wait_for(lock, bound, [&] { return first.attempt_ended; })) {
    return unavailable("no connection to the store within " + duration_text(bound));
  }
  return first.established.load() ? grpc::Status::OK : unavailable(first.last_cause);
}

grpc::Status Link::readiness(std::chrono::milliseconds bound) {
  auto any_up = [&] {
    return std::any_of(impl_->loops.begin(), impl_->loops.end(), [](auto& l) { return l->established.load(); });
  };
  std::unique_lock lock(impl_->state_mutex);
  if (impl_->state_changed.wait_for(lock, bound, any_up)) return grpc::Status::OK;
  // The wait returns with the mutex held again, which guards last_cause; only the first loop's
  // cause is reported.
  const std::string cause = impl_->loops.empty() ? "no loops" : impl_->loops.front()->last_cause;
  return {grpc::StatusCode::UNAVAILABLE, "store link not connected: " + cause};
}

void Link::start(OutgoingCall& call) {
  Loop* here = Loop::current();
  // The current loop may belong to another link, hence the comparison.
  if (here != nullptr && &here->link() == impl_.get()) {
    here->load.fetch_add(1, std::memory_order_relaxed);
    here->start_call(call);
    return;
  }
  if (impl_->stopping.load(std::memory_order_relaxed) || impl_->loops.empty()) {
    call.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "store link shut down");
    call.answer.reset();
    // Completes on the caller's thread, before start() returns.
    call.complete();
    return;
  }
  Loop* loop = impl_->least_loaded();
  // Counted before posting, so a burst spreads: with loads 3 and 3, the first call makes one 4 and
  // the next picks the other.
  loop->load.fetch_add(1, std::memory_order_relaxed);
  loop->post([loop, c = &call] { loop->start_call(*c); });
}

// Adopts a count the caller has already added; moving empties the source, so it is subtracted
// once.
Link::Binding::Binding(Loop* loop) : loop_(loop) {}
Link::Binding::Binding(Binding&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
Link::Binding::~Binding() {
  if (loop_ != nullptr) loop_->bound.fetch_sub(1, std::memory_order_relaxed);
}

Link::Binding Link::bind_here() {
  Loop* here = Loop::current();
  if (here == nullptr) return {};
  here->bound.fetch_add(1, std::memory_order_relaxed);
  return Binding(here);
}

std::vector<event_loop::LoopThread*> Link::loop_threads() {
  std::vector<event_loop::LoopThread*> threads;
  for (auto& loop : impl_->loops) threads.push_back(&loop->thread());
  return threads;
}

void Link::EnterLoop::await_suspend(std::coroutine_handle<> h) {
  chosen = link.impl_->least_bound();
  chosen->bound.fetch_add(1, std::memory_order_relaxed);
  // Must come last: the coroutine may resume on the loop's thread at once and destroy this
  // awaiter.
  chosen->post([h] { h.resume(); });
}

}  // namespace veldra::store::h2
