#pragma once
// The service's link to the store: gRPC over HTTP/2 (session.h) on event loops of its own, one
// thread per loop, each loop owning its connection to the store. A ReconfigureDevice call enters
// one loop (the one with the fewest calls bound to it) and makes all its store calls there, so a
// store answer resumes the call on the thread that read it, with no hand-off between threads.
//
// The link connects at once and reconnects by itself (every resolved address in order, a
// connect time-out, backoff between attempts: rules/reconnect.h), notices a peer that went
// silent (PING while calls wait and nothing was read; no ACK in time ends the connection and its
// calls with UNAVAILABLE: rules/keepalive.h), tries calls the store did not process once more
// (GOAWAY, REFUSED_STREAM, stream ids used up), and never pings more often than a gRPC server's
// default policy allows. docs/store-link.md draws how connections and calls are born and end.
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runtime/status_or.h"
#include "store/transport.h"
#include "text/trust_store.h"
#include "text/urls.h"

namespace veldra::event_loop {
class LoopThread;
}

namespace veldra::store::h2 {

struct LinkOptions {
  size_t loops = 1;                                  // the service runs one per core
  std::chrono::milliseconds connect_timeout{20000};  // TCP, TLS and the peer's first SETTINGS
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{1000};
  // With calls open and nothing read for this long, the connection sends a PING ...
  std::chrono::milliseconds ping_after_silence{10000};
  // ... and is taken for dead when its ACK does not come within this.
  std::chrono::milliseconds ping_timeout{10000};
  // Bytes sent and not acknowledged by the store's host for this long end the connection (a
  // host that is gone); zero leaves the system's default.
  std::chrono::milliseconds tcp_user_timeout{20000};
  std::string user_agent = "veldra-store-link";
  std::string resolv_conf = "/etc/resolv.conf";
  // For tests: stream ids each connection may use before a fresh one is opened.
  uint32_t last_stream_id = (1u << 31) - 1;
};

class Loop;

class Link final : public StoreTransport {
 public:
  // Starts the loop threads, each beginning to connect at once. Fails when a loop cannot be
  // started (the TLS context, threads), never with UNAVAILABLE.
  static StatusOr<std::unique_ptr<Link>> start(const StoreEndpoint& endpoint, const TrustStore& roots,
                                               LinkOptions options);
  // Stops and joins the loops; calls still open complete with UNAVAILABLE first.
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Start-up only (never on a loop thread): waits until the first loop's first connection
  // attempt has ended, at most `bound`. OK when connected; otherwise UNAVAILABLE with the cause,
  // such as "Connection refused", "DNS resolution failed for store.invalid: ...", "certificate
  // verify failed", "Peer name 127.0.0.1 is not in peer certificate".
  grpc::Status wait_first_connection(std::chrono::milliseconds bound);

  // For /readyz, from any thread but a loop's: OK when a loop has a working connection or gets
  // one within `bound`; otherwise UNAVAILABLE with one line saying why not.
  grpc::Status readiness(std::chrono::milliseconds bound);

  // Thread-safe. On a loop thread the call runs on that loop's connection; from any other
  // thread it is posted to the least busy loop. A call the link cannot take (no connection and
  // the attempt failed) ends with UNKNOWN "Service was not ready: " and the cause.
  void start(OutgoingCall& call) override;

  // Counts a call bound to a loop for as long as it lives.
  class Binding {
   public:
    Binding() = default;
    explicit Binding(Loop* loop);
    Binding(Binding&& other) noexcept;
    Binding& operator=(Binding&&) = delete;
    ~Binding();

   private:
    Loop* loop_ = nullptr;
  };

  // `co_await link.enter_loop()` resumes the awaiting coroutine on the least busy loop's thread
  // and returns the binding that counts it there.
  struct EnterLoop {
    Link& link;
    Loop* chosen = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    Binding await_resume() { return Binding(chosen); }
  };
  EnterLoop enter_loop() { return EnterLoop{*this}; }
  // The binding of a coroutine already running on one of the loops (the service's own server
  // serves each call on the loop that carries its connection); empty on any other thread.
  Binding bind_here();
  // The loops' threads, for whatever else is to run on them (the service's own server).
  std::vector<event_loop::LoopThread*> loop_threads();

  struct Impl;

 private:
  Link() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldra::store::h2
