#pragma once
// One event loop of the link: its thread, its connection to the store (and the ones still
// finishing their calls), and the calls it carries. Internal to the link; every member but
// post(), stop() and the counters runs on the loop's thread.
#include <event2/event.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loop/loop_thread.h"
#include "store/h2/link_impl.h"
#include "store/h2/rules/reconnect.h"
#include "store/transport.h"

namespace veldra::store::h2 {

class Connection;

class Loop {
 public:
  Loop(Link::Impl& link, size_t index);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  grpc::Status open();
  void post(std::function<void()> task);
  // From the thread that owns the link: ends every call, stops and joins the thread.
  void stop();
  // The loop running on the calling thread, nullptr on any other thread.
  static Loop* current();

  void start_call(OutgoingCall& call);
  Link::Impl& link() { return link_; }

  std::atomic<size_t> bound{0};  // coroutines bound by enter_loop
  std::atomic<size_t> load{0};   // calls started here and not yet complete
  std::atomic<bool> established{false};
  // Guarded by link.state_mutex.
  bool attempt_ended = false;
  std::string last_cause = "connecting";

  // Every entry from libevent holds one; calls started meanwhile are submitted, and output
  // flushed, when the outermost ends, so a session is never re-entered from its own callbacks.
  struct Busy {
    explicit Busy(Loop& l) : loop(l) { ++loop.depth_; }
    ~Busy() {
      if (loop.depth_ == 1) loop.settle();
      --loop.depth_;
    }
    Loop& loop;
  };

  // ---- What a connection tells its loop, and takes from it.
  event_loop::LoopThread& thread() { return *thread_; }
  event_base* base() const { return thread_->base(); }
  std::vector<char>& input() { return input_; }
  std::string& output() { return output_; }
  void mark_dirty(Connection* connection);
  void attempt_failed(Connection* connection, const std::string& cause);
  void connection_established(Connection* connection);
  void connection_lost(Connection* connection, const grpc::Status& status);
  void call_carried();
  // After the session read, submitted or cancelled: calls it gave back go elsewhere, and a
  // connection that takes no more calls is replaced, and closed once it has none.
  void after_activity(Connection* connection);

 private:
  struct Record {
    Loop* loop = nullptr;
    OutgoingCall* call = nullptr;
    uint64_t id = 0;
    std::function<void()> done;
    event* deadline = nullptr;
    CancelSlot* slot = nullptr;
    Connection* connection = nullptr;  // the session holding the call; nullptr while it waits
    int tries = 0;                     // times it was handed to a session
  };

  void settle();
  void finished(OutgoingCall& call);
  void end_now(OutgoingCall& call, const grpc::Status& status);
  void cancel_call(OutgoingCall* call, uint64_t id, const grpc::Status& status);
  void submit(OutgoingCall* call);
  void connect();
  void next_attempt(bool carried, const std::string& cause);
  void rotate();
  void requeue(const std::vector<OutgoingCall*>& calls, const std::string& why);
  void retire(Connection* connection);
  void publish_state(bool is_established, const std::string* cause);
  void shut_down();

  static void on_retry(evutil_socket_t, short, void* arg);
  static void on_reap(evutil_socket_t, short, void* arg);
  static void on_deadline(evutil_socket_t, short, void* arg);

  Link::Impl& link_;
  size_t index_;
  std::unique_ptr<event_loop::LoopThread> thread_;
  bool stopped_ = false;  // the owner's thread only
  event* retry_ = nullptr;
  event* reap_ = nullptr;

  // Loop thread only.
  int depth_ = 0;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<OutgoingCall*, Record> records_;
  std::vector<OutgoingCall*> starting_;                 // started inside a callback, submitted when it ends
  std::deque<OutgoingCall*> waiting_;                   // for the connection being attempted
  std::unique_ptr<Connection> current_;                 // takes new calls
  std::vector<std::unique_ptr<Connection>> draining_;   // no new calls; closed when their calls end
  std::vector<std::unique_ptr<Connection>> graveyard_;  // freed outside their own callbacks
  std::vector<Connection*> dirty_;
  std::string output_;                                      // reused for every drain
  std::vector<char> input_ = std::vector<char>(64 * 1024);  // every plaintext read lands here first
  std::minstd_rand random_;
  Reconnect reconnect_;
  bool turn_kept_ = false;  // the link's attempt budget gave this loop a later turn
  std::string last_cause_ = "connecting";
};

}  // namespace veldra::store::h2
