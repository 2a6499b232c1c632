// A loop's calls: taken in, handed to the connection that takes calls (or held for the attempt in
// progress, or ended at once while attempts fail), cancelled, given back and tried once more.
#include <algorithm>

#include "event_loop/time.h"
#include "store/h2/connection.h"
#include "store/h2/loop.h"

namespace veldra::store::h2 {

namespace {

using std::chrono::milliseconds;

const grpc::Status& shut_down_status() {
  static const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "store link shut down");
  return status;
}

grpc::Status cancelled_by_caller() { return {grpc::StatusCode::CANCELLED, "Call cancelled by the caller"}; }

}  // namespace

void Loop::start_call(OutgoingCall& call) {
  Busy busy(*this);
  if (stopping_) return end_now(call, shut_down_status());
  if (call.deadline && *call.deadline <= std::chrono::system_clock::now()) {
    return end_now(call, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
  }
  const uint64_t id = ++next_id_;
  auto [it, inserted] = records_.try_emplace(&call);
  if (!inserted) {
    // The same call started twice while still open: a caller's bug that must not corrupt state.
    return;
  }
  Record& record = it->second;
  record.loop = this;
  record.call = &call;
  record.id = id;
  record.done = std::move(call.on_complete);
  call.on_complete = [loop = this, c = &call] { loop->finished(*c); };
  if (call.cancel_slot != nullptr) {
    record.slot = call.cancel_slot;
    const bool armed = call.cancel_slot->arm([loop = this, c = &call, id] {
      loop->post([loop, c, id] { loop->cancel_call(c, id, cancelled_by_caller()); });
    });
    if (!armed) {
      record.slot = nullptr;
      return end_now(call, cancelled_by_caller());
    }
  }
  if (call.deadline) {
    record.deadline = evtimer_new(base(), on_deadline, &record);
    if (record.deadline != nullptr) {
      const timeval t =
          event_loop::to_timeval(std::chrono::ceil<milliseconds>(*call.deadline - std::chrono::system_clock::now()));
      evtimer_add(record.deadline, &t);
    }
  }
  starting_.push_back(&call);
}

void Loop::on_deadline(evutil_socket_t, short, void* arg) {
  auto* record = static_cast<Record*>(arg);
  record->loop->cancel_call(record->call, record->id,
                            grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
}

void Loop::cancel_call(OutgoingCall* call, uint64_t id, const grpc::Status& status) {
  Busy busy(*this);
  auto it = records_.find(call);
  if (it == records_.end() || it->second.id != id) return;  // ended already
  Connection* connection = it->second.connection;
  if (connection != nullptr) {
    connection->session.cancel(*call, status);
    mark_dirty(connection);
    after_activity(connection);
    return;
  }
  // Not on a session: waiting for a connection, or about to be submitted.
  std::erase(starting_, call);
  std::erase(waiting_, call);
  end_now(*call, status);
}

void Loop::end_now(OutgoingCall& call, const grpc::Status& status) {
  call.status = status;
  call.answer.reset();
  if (records_.count(&call) != 0) return call.complete();
  load.fetch_sub(1, std::memory_order_relaxed);
  call.complete();
}

// The call's own on_complete, wrapped: forget the call, then hand over to its owner.
void Loop::finished(OutgoingCall& call) {
  auto it = records_.find(&call);
  if (it == records_.end()) return;
  std::function<void()> done = std::move(it->second.done);
  if (it->second.deadline != nullptr) event_free(it->second.deadline);
  if (it->second.slot != nullptr) it->second.slot->disarm();
  records_.erase(it);
  load.fetch_sub(1, std::memory_order_relaxed);
  // This replaces the running wrapper; nothing of it is used after this line.
  call.on_complete = std::move(done);
  call.complete();
}

void Loop::submit(OutgoingCall* call) {
  if (stopping_) return end_now(*call, shut_down_status());
  auto record = records_.find(call);
  if (record == records_.end()) return;
  if (current_ && current_->state == Connection::State::established) {
    if (current_->session.accepting() && current_->session.submit(*call)) {
      record->second.connection = current_.get();
      ++record->second.tries;
      current_->call_sent();
      mark_dirty(current_.get());
      return;
    }
    // Stream ids used up or the store said GOAWAY: a fresh connection takes this call.
    rotate();
  }
  switch (reconnect_.state()) {
    case Reconnect::State::failing:
      // No connection can take the call now: it ends at once rather than at its deadline.
      return end_now(*call, grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + last_cause_));
    case Reconnect::State::connecting:
    case Reconnect::State::ready:
      waiting_.push_back(call);  // for the attempt in progress
      return;
  }
}

// Calls a connection gave back unprocessed (refused, above a GOAWAY's last stream id, or never
// sent): each is tried once more, then ends UNAVAILABLE naming `why`.
void Loop::requeue(const std::vector<OutgoingCall*>& calls, const std::string& why) {
  for (OutgoingCall* call : calls) {
    auto it = records_.find(call);
    if (it == records_.end()) continue;
    it->second.connection = nullptr;
    if (it->second.tries >= MAX_TRIES_OF_AN_UNPROCESSED_CALL) {
      end_now(*call, grpc::Status(grpc::StatusCode::UNAVAILABLE, "The store did not process the call: " + why));
      continue;
    }
    submit(call);
  }
}

}  // namespace veldra::store::h2
