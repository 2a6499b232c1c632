// The HTTP/2 store link against a real gRPC server on loopback: calls, failures passed through,
// reconnection, cancellation, deadlines, TLS, the causes a failed connection names, a peer that
// goes silent, the ping policy of gRPC servers, and connections replaced when their stream ids
// run out.
#include "store/h2/link.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "harness/freeze_proxy.h"
#include "runtime/task.h"
#include "store_double/fake_store.h"
#include "tls/tls.h"
#include "veldra/store/v1/device_ops.pb.h"

namespace veldra::store::h2 {
namespace {

using namespace std::chrono_literals;
using test_support::FakeStore;
using ::testing::HasSubstr;
namespace storepb = ::veldra::store::v1;

// The full path is what the link sends; the store double records the same call under its last
// part, FindDevice.
constexpr std::string_view FIND_DEVICE = "/veldra.store.v1.Store/FindDevice";

// One call in flight, shared with its completion so a call that never ends cannot dangle.
struct Pending {
  OutgoingCall call;
  // Guards done and completed_on, which a link thread writes and the test thread reads. The status
  // and answer in call are read after wait has returned true.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread::id completed_on;

  // Returns false when the bound passes first, and then leaves on_complete in place: the callback
  // owns a reference to this Pending, so a late completion still finds it alive. On success the
  // callback is dropped, which breaks the cycle from Pending to its own callback and back and lets
  // the memory go.
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    const bool ok = ended.wait_for(lock, bound, [&] { return done; });
    if (ok) call.on_complete = nullptr;  // the link is done with the call
    return ok;
  }
};

std::string find_device_request(const std::string& id) {
  storepb::FindDeviceRequest request;
  request.set_id(id);
  return request.SerializeAsString();
}

std::shared_ptr<Pending> begin_call(Link& link, const std::string& device_id, CancelSlot* slot = nullptr,
                                    std::optional<std::chrono::system_clock::time_point> deadline = {}) {
  // The call lives on the heap because start takes it by reference and the link goes on using it
  // after this function has returned.
  auto pending = std::make_shared<Pending>();
  pending->call.path = FIND_DEVICE;
  pending->call.request = find_device_request(device_id);
  pending->call.cancel_slot = slot;
  pending->call.deadline = deadline;
  // Set before start, since the call can end on a link thread before start returns. The body uses
  // p; keep is there just to hold the Pending alive.
  pending->call.on_complete = [p = pending.get(), keep = pending] {
    std::lock_guard lock(p->mutex);
    p->done = true;
    p->completed_on = std::this_thread::get_id();
    // Notified with the lock still held, so the waiter cannot return from wait and drop this
    // callback before notify_all has finished.
    p->ended.notify_all();
  };
  link.start(pending->call);
  return pending;
}

// A call that did not end keeps the code UNKNOWN, which the link also gives to calls made without
// a connection. Tests therefore check ended before they look at the code.
struct Outcome {
  bool ended = false;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::optional<std::string> device_id;  // from the answer
};

// Blocks the calling thread for up to the bound, so it belongs on the test thread and not on a
// loop that has to complete the call.
Outcome finish(Pending& pending, std::chrono::milliseconds bound = 10s) {
  Outcome outcome;
  outcome.ended = pending.wait(bound);
  // The link may still be writing to the call, so nothing in it is read here.
  if (!outcome.ended) return outcome;
  outcome.code = pending.call.status.error_code();
  outcome.message = pending.call.status.error_message();
  if (pending.call.answer) {
    storepb::FindDeviceResponse response;
    // An answer that does not parse leaves device_id unset, while one without a device gives an
    // empty id; a test can tell the two apart.
    if (response.ParseFromString(*pending.call.answer)) outcome.device_id = response.device().id();
  }
  return outcome;
}

Outcome call(Link& link, const std::string& device_id) { return finish(*begin_call(link, device_id)); }

StoreEndpoint endpoint(const std::string& host, uint16_t port, bool tls = false) {
  return StoreEndpoint{tls, host, port, host + ":" + std::to_string(port)};
}

// Starting does not mean being connected: with a port that refuses connections this still returns
// a link, and the cause comes from first_connection or from a call. It returns null when the start
// itself fails.
std::unique_ptr<Link> start_link(const StoreEndpoint& where, LinkOptions options = {}, const TrustStore& roots = {}) {
  auto link = Link::start(where, roots, std::move(options));
  EXPECT_TRUE(link.ok()) << link.status().error_message();
  return link.ok() ? std::move(*link) : nullptr;
}

// What waiting for the first connection ends with: "" when connected, else the cause.
std::string first_connection(Link& link, std::chrono::milliseconds bound) {
  // UNAVAILABLE is the one failure code accepted for the wait; another code fails the test even if
  // its message would match.
  const grpc::Status connected = link.wait_first_connection(bound);
  EXPECT_TRUE(connected.ok() || connected.error_code() == grpc::StatusCode::UNAVAILABLE) << connected.error_code();
  return connected.ok() ? "" : connected.error_message();
}

// The /readyz line: "" when ready, else why not.
std::string readiness(Link& link, std::chrono::milliseconds bound) {
  const grpc::Status ready = link.readiness(bound);
  return ready.ok() ? "" : ready.error_message();
}

// A port nothing listens on (as long as nobody takes it meanwhile).
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the kernel picks a free port and getsockname reads back which one.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // The socket never listened, and closing it gives the port back, so a later connection to it is
  // refused.
  close(fd);
  EXPECT_TRUE(bound) << "no free loopback port";
  return bound ? ntohs(address.sin_port) : 0;
}

// The store is a member and the links are locals of the test bodies, so a link is gone before the
// store it talks to is destroyed.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten devices, dev-0 to dev-9, so that the tests can ask for i % 10 and find a device for
    // every i.
    for (int i = 0; i < 10; ++i) {
      storepb::Device device;
      device.set_id("dev-" + std::to_string(i));
      store_.put_device(device);
    }
  }

  FakeStore store_;
};

// ---- Calls

TEST_F(LinkTest, UnaryCallsAnswerTheirOwnRequest) {
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  ASSERT_EQ(first_connection(*link, 5s), "");
  for (const std::string id : {"dev-3", "dev-7"}) {
    const Outcome outcome = call(*link, id);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << outcome.message;
    EXPECT_EQ(outcome.device_id, id);
  }
  // The exact list also shows that neither call was sent twice.
  EXPECT_EQ(store_.methods(), (std::vector<std::string>{"FindDevice", "FindDevice"}));
  EXPECT_EQ(store_.requests<storepb::FindDeviceRequest>("FindDevice").back().id(), "dev-7");
}

TEST_F(LinkTest, FailuresOfTheStoreArePassedThrough) {
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  // The third message has a percent sign, quotes and a non-ASCII letter, which gRPC
  // percent-encodes on the wire, so it matches only if the link decodes it. The last has no text,
  // and the link must not put words of its own there.
  const std::vector<grpc::Status> failures = {
      {grpc::StatusCode::NOT_FOUND, "device dev-1 not found"},
      {grpc::StatusCode::PERMISSION_DENIED, "no access for you"},
      {grpc::StatusCode::INTERNAL, "broken: 100% \"quoted\" ü"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
  };
  for (const grpc::Status& failure : failures) {
    SCOPED_TRACE(failure.error_message());
    store_.fail("FindDevice", failure);
    const Outcome outcome = call(*link, "dev-1");
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.code, failure.error_code());
    EXPECT_EQ(outcome.message, failure.error_message());
    EXPECT_FALSE(outcome.device_id.has_value());
  }
}

TEST_F(LinkTest, ManyConcurrentCallsOverTwoLoops) {
  auto link = start_link(endpoint("127.0.0.1", store_.port()), LinkOptions{.loops = 2});
  ASSERT_EQ(first_connection(*link, 5s), "");
  std::vector<std::shared_ptr<Pending>> calls;
  // All 300 calls are begun before the first is waited for, so many are open together and answers
  // can arrive out of order.
  for (int i = 0; i < 300; ++i) calls.push_back(begin_call(*link, "dev-" + std::to_string(i % 10)));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 300; ++i) {
    const Outcome outcome = finish(*calls[i]);
    ASSERT_TRUE(outcome.ended) << i;
    EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << outcome.message;
    // Matches each answer to its own request: call 123 must bring back dev-3, whichever loop
    // carried it.
    EXPECT_EQ(outcome.device_id, "dev-" + std::to_string(i % 10));
    threads.insert(calls[i]->completed_on);
  }
  EXPECT_EQ(store_.calls().size(), 300u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // At most two and not exactly two: the wait above covers the first connection, so the other loop
  // may not have carried a call yet.
  EXPECT_LE(threads.size(), 2u);
}

// Calls made by a coroutine that entered a loop run there and resume it on the same thread.
struct AwaitCall {
  Link& link;
  OutgoingCall& call;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The callback is set before the call starts, and starting is the last thing done here: once
    // the call can complete, the coroutine may resume and this awaiter may be gone.
    call.on_complete = [h] { h.resume(); };
    link.start(call);
  }
  void await_resume() const noexcept {}
};

struct LoopRun {
  // Four entries in a full run: one after entering the loop and one after each of the three calls.
  std::vector<std::thread::id> threads;  // after entering, then after each call
  std::vector<std::string> answers;
  std::vector<grpc::StatusCode> codes;
};

// The link, the run and the promise are references kept across suspensions, so the caller must
// keep all three alive until done is set.
Task<void> calls_on_a_loop(Link& link, LoopRun& run, std::promise<void>& done) {
  // Held in a named local for the whole body; as a discarded temporary it would end with this
  // statement, before the first call.
  Link::Binding binding = co_await link.enter_loop();
  run.threads.push_back(std::this_thread::get_id());
  for (int i = 0; i < 3; ++i) {
    OutgoingCall call;
    call.path = FIND_DEVICE;
    call.request = find_device_request("dev-" + std::to_string(i));
    co_await AwaitCall{link, call};
    run.threads.push_back(std::this_thread::get_id());
    run.codes.push_back(call.status.error_code());
    storepb::FindDeviceResponse response;
    run.answers.push_back(call.answer && response.ParseFromString(*call.answer) ? response.device().id() : "");
  }
  // Set last, so that the test thread, once its future is ready, reads vectors the coroutine has
  // finished writing.
  done.set_value();
}

// True once calls have completed on `loops` different threads, that is every loop has connected.
bool wait_for_loops(Link& link, size_t loops) {
  std::set<std::thread::id> seen;
  // Gives up after 50 rounds of 20 calls. The pause between rounds gives a loop that is still
  // connecting time to catch up.
  for (int round = 0; round < 50 && seen.size() < loops; ++round) {
    std::vector<std::shared_ptr<Pending>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(begin_call(link, "dev-1"));
    for (auto& pending : calls) {
      // Failed calls are not counted, because ending a call with an error does not show that the
      // thread's loop is connected.
      if (finish(*pending).code == grpc::StatusCode::OK) seen.insert(pending->completed_on);
    }
    if (seen.size() < loops) std::this_thread::sleep_for(20ms);
  }
  return seen.size() == loops;
}

TEST_F(LinkTest, CallsFromInsideALoopStayOnItsThread) {
  auto link = start_link(endpoint("127.0.0.1", store_.port()), LinkOptions{.loops = 2});
  // Coroutines enter connected loops first; with both connected they are spread over both.
  ASSERT_TRUE(wait_for_loops(*link, 2));
  std::vector<LoopRun> runs(4);
  // Both vectors get their full size before a coroutine starts, since each coroutine holds
  // references into them that growth would break.
  std::vector<std::promise<void>> done(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) spawn(calls_on_a_loop(*link, runs[i], done[i]));
  std::set<std::thread::id> loops;
  for (size_t i = 0; i < runs.size(); ++i) {
    // The run is read only after this wait succeeds; until then the coroutine may still be writing
    // to it.
    ASSERT_EQ(done[i].get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(runs[i].answers, (std::vector<std::string>{"dev-0", "dev-1", "dev-2"}));
    EXPECT_EQ(runs[i].codes, std::vector<grpc::StatusCode>(3, grpc::StatusCode::OK));
    ASSERT_EQ(runs[i].threads.size(), 4u);
    // Entering must have moved the coroutine off the test thread; the loop below then checks that
    // no call moved it again.
    EXPECT_NE(runs[i].threads[0], std::this_thread::get_id());
    for (const auto& id : runs[i].threads) EXPECT_EQ(id, runs[i].threads[0]);
    loops.insert(runs[i].threads[0]);
  }
  // Bound coroutines are spread over both loops.
  EXPECT_EQ(loops.size(), 2u);
}

// ---- Reconnection

TEST_F(LinkTest, AStoppedStoreFailsCallsAndIsUsedAgainAfterItsRestart) {
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  ASSERT_EQ(call(*link, "dev-1").code, grpc::StatusCode::OK);
  store_.stop();
  const Outcome down = call(*link, "dev-1");
  ASSERT_TRUE(down.ended);
  // Two endings are right, depending on what the link knows when the call starts: UNAVAILABLE when
  // the call is lost with its connection, or UNKNOWN with the connection's cause when there is
  // none to use.
  const bool expected = down.code == grpc::StatusCode::UNAVAILABLE ||
                        (down.code == grpc::StatusCode::UNKNOWN && down.message.starts_with("Service was not ready: "));
  EXPECT_TRUE(expected) << down.code << " " << down.message;
  EXPECT_THAT(readiness(*link, 0ms), HasSubstr("store link not connected: "));

  // The link keeps the endpoint it was started with, so it can find the store again only on the
  // same port.
  store_.restart();
  const auto restarted = std::chrono::steady_clock::now();
  bool ok = false;
  // Calls made while the link is still reconnecting may fail, so the test tries up to 100 times,
  // 50 ms apart.
  for (int i = 0; i < 100 && !ok; ++i) {
    ok = call(*link, "dev-2").code == grpc::StatusCode::OK;
    if (!ok) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5s);  // backoff is at most 1 s
  EXPECT_EQ(readiness(*link, 1s), "");
}

// ---- Cancellation and deadlines

TEST_F(LinkTest, ACancelledCallEndsAtOnceAndTheStoreSeesTheCancellation) {
  FakeStore::Behaviour hang;
  hang.hang = true;
  store_.set_behaviour("FindDevice", hang);
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  CancelSlot slot;
  auto pending = begin_call(*link, "dev-1", &slot);
  // Waits until the store has the call, so that the cancel hits an open stream and not a request
  // still waiting to be sent.
  ASSERT_TRUE(store_.wait_for_calls(1, 5s));
  slot.cancel();
  const Outcome outcome = finish(*pending, 5s);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(outcome.message, "Call cancelled by the caller");
  // The caller's own outcome does not prove this: the link could end the call locally and leave
  // the store working on it.
  EXPECT_TRUE(store_.wait_for_cancellations(1, 5s));

  // The connection carries on.
  store_.reset_behaviours();
  // Cancelling must reset one stream and not close the connection or leave it unusable.
  EXPECT_EQ(call(*link, "dev-2").code, grpc::StatusCode::OK);
}

TEST_F(LinkTest, ACallCancelledBeforeItStartsNeverReachesTheStore) {
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  ASSERT_EQ(first_connection(*link, 5s), "");
  CancelSlot slot;
  // Cancelled before the call is given the slot, so the link has to notice a cancel that already
  // happened, not just one that comes later.
  slot.cancel();
  const Outcome outcome = finish(*begin_call(*link, "dev-1", &slot), 5s);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(call(*link, "dev-2").code, grpc::StatusCode::OK);
  // The one request counted is the dev-2 call that followed.
  EXPECT_EQ(store_.requests<storepb::FindDeviceRequest>("FindDevice").size(), 1u);
}

TEST_F(LinkTest, ADeadlineEndsTheCallAndResetsItsStream) {
  FakeStore::Behaviour hang;
  hang.hang = true;
  store_.set_behaviour("FindDevice", hang);
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  ASSERT_EQ(first_connection(*link, 5s), "");
  // The first deadline passes while the store holds the call, so the link has to reset an open
  // stream. The second is 1 ms in the past when the call starts, so it must end without being
  // sent.
  const struct {
    std::string name;
    std::chrono::milliseconds from_now;
    bool reaches_store;
  } cases[] = {{"due later", 300ms, true}, {"due already", -1ms, false}};
  size_t cancellations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = begin_call(*link, "dev-1", nullptr, std::chrono::system_clock::now() + c.from_now);
    const Outcome outcome = finish(*pending, 5s);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.code, grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(outcome.message, "Deadline Exceeded");
    if (c.reaches_store) {
      // The store's count runs on across the cases, so the number to wait for grows with each call
      // that reached it.
      EXPECT_TRUE(store_.wait_for_cancellations(++cancellations, 5s));
    }
  }
  EXPECT_EQ(store_.calls().size(), 1u);
}

// ---- TLS

class LinkTlsTest : public ::testing::Test {
 protected:
  // Signs with ca_ a certificate valid for just the given names, so a case can fail on the name
  // while the issuer is trusted. No devices are put in this store.
  std::unique_ptr<FakeStore> tls_store(const std::string& names) {
    const auto identity = test_support::make_server_certificate(ca_, names);
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({identity.private_key_pem, identity.certificate_pem});
    return std::make_unique<FakeStore>(grpc::SslServerCredentials(options));
  }
  const test_support::CertifiedKey ca_ = test_support::make_certificate_authority("link test CA");
  // Signs nothing here; it serves as the trusted root in the case where the server's issuer must
  // be unknown.
  const test_support::CertifiedKey other_ca_ = test_support::make_certificate_authority("another CA");
};

TEST_F(LinkTlsTest, TheCertificateIsVerifiedForTheHost) {
  auto for_this_host = tls_store("DNS:localhost,IP:127.0.0.1");
  auto for_other_name = tls_store("DNS:store.example");
  // Trust and name are varied one at a time, by address and by host name, so each failure has one
  // possible cause and the message can be checked for it.
  const struct {
    std::string name;
    std::string host;
    uint16_t port;
    const test_support::CertifiedKey& trusted;
    std::string cause;  // "" when it connects
  } cases[] = {
      {"trusted, by address", "127.0.0.1", for_this_host->port(), ca_, ""},
      {"trusted, by name", "localhost", for_this_host->port(), ca_, ""},
      {"another CA", "127.0.0.1", for_this_host->port(), other_ca_,
       "certificate verify failed: unable to get local issuer certificate"},
      {"another name", "127.0.0.1", for_other_name->port(), ca_, "Peer name 127.0.0.1 is not in peer certificate"},
      {"another name, by name", "localhost", for_other_name->port(), ca_,
       "Peer name localhost is not in peer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = start_link(endpoint(c.host, c.port, true), {}, TrustStore{c.trusted.certificate_pem, 1, ""});
    ASSERT_NE(link, nullptr);
    const std::string cause = first_connection(*link, 10s);
    const Outcome outcome = call(*link, "dev-1");
    ASSERT_TRUE(outcome.ended);
    if (c.cause.empty()) {
      EXPECT_EQ(cause, "");
      // The store has no dev-1, so NOT_FOUND is its own answer and proves that the request passed
      // through the TLS connection.
      EXPECT_EQ(outcome.code, grpc::StatusCode::NOT_FOUND) << outcome.message;  // the store answered
    } else {
      EXPECT_THAT(cause, HasSubstr(c.cause));
      // A call made without a connection must carry the same cause that the wait for the first
      // connection gave.
      EXPECT_EQ(outcome.code, grpc::StatusCode::UNKNOWN);
      EXPECT_THAT(outcome.message, HasSubstr("Service was not ready: "));
      EXPECT_THAT(outcome.message, HasSubstr(c.cause));
    }
  }
}

TEST_F(LinkTlsTest, AServerSelectingNoAlpnProtocolIsStillSpokenTo) {
  test_support::TlsServerWithoutAlpn server(test_support::make_server_certificate(ca_, "IP:127.0.0.1"));
  LinkOptions options;
  // Kept short because the test waits it out. The limit has to cover the wait for HTTP/2 settings
  // too, not only TCP and TLS, or this attempt would hang.
  options.connect_timeout = 700ms;
  auto link = start_link(endpoint("127.0.0.1", server.port(), true), options, TrustStore{ca_.certificate_pem, 1, ""});
  // The handshake completes; this server then never sends HTTP/2 settings.
  EXPECT_EQ(first_connection(*link, 10s), "connection attempt timed out after 700 ms");
  // Rules out a timeout that struck before TLS was done, which would give the same message.
  EXPECT_GE(server.handshakes(), 1);
}

// ---- Causes of failed connections

// Answers every DNS query with NXDOMAIN, until destroyed.
class NxDomainServer {
 public:
  NxDomainServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(bound) << "the name server has no port";
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the socket set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~NxDomainServer() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the socket
    // closed, so serve never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout makes the loop look at stop_ again even when no query comes, which keeps
      // the destructor from waiting for long.
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char packet[512];
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // A DNS header takes 12 bytes; anything shorter, a failed read included, is dropped.
      if (n < 12) continue;
      packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // a response, same opcode, RD kept
      packet[3] = 0x83;                                                   // RA, NXDOMAIN
      // Sends the query itself back with its flags changed, so the id and the question match what
      // the resolver asked.
      sendto(fd_, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it on one thread while serve reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LinkCauseTest, FailedConnectionsNameTheirCause) {
  NxDomainServer dns;
  test_support::TempDir files;
  const std::string resolv_conf =
      files.write("resolv.conf", "nameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n");
  // The two cases fail at different stages, the connect and the name lookup. The lookup goes to
  // the local server through the resolv.conf written above, so it does not depend on the machine's
  // own DNS.
  const struct {
    std::string name;
    StoreEndpoint where;
    std::string cause;
  } cases[] = {
      {"connection refused", endpoint("127.0.0.1", free_port()), "Connection refused"},
      {"name not resolved", endpoint("store.invalid", 3001), "DNS resolution failed for store.invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkOptions options;
    options.resolv_conf = resolv_conf;
    auto link = start_link(c.where, options);
    ASSERT_NE(link, nullptr);
    EXPECT_THAT(first_connection(*link, 10s), HasSubstr(c.cause));
    EXPECT_THAT(readiness(*link, 0ms), HasSubstr("store link not connected: "));
    // A call that finds no connection must end with the cause instead of waiting for one that
    // cannot come.
    const Outcome outcome = call(*link, "dev-1");
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.code, grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(outcome.message, HasSubstr("Service was not ready: "));
    EXPECT_THAT(outcome.message, HasSubstr(c.cause));
  }
}

// ---- A store that stops reading for a while

// The requests go out faster than the store reads them: what its socket does not take waits,
// in order, and goes out when the store reads again; every call ends with its own answer.
TEST_F(LinkTest, RequestsAStoreDoesNotReadYetWaitAndGoOutWhenItReadsAgain) {
  test_support::FreezeProxy proxy(store_.port());
  // One loop, so that all the requests share the one held connection and queue up behind each
  // other.
  auto link = start_link(endpoint("127.0.0.1", proxy.port()), LinkOptions{.loops = 1});
  ASSERT_EQ(first_connection(*link, 5s), "");
  ASSERT_EQ(call(*link, "dev-0").code, grpc::StatusCode::OK);  // the store's windows are open
  proxy.hold();
  // Padded with a field the store does not know (number 1000, length-delimited), which it skips:
  // 48 x 512 KiB is more than the sockets between the link and the store hold.
  const std::string padding = std::string("\xc2\x3e\x80\x80\x20", 5) + std::string(512 * 1024, 'p');
  std::vector<std::shared_ptr<Pending>> calls;
  for (int i = 0; i < 48; ++i) {
    auto pending = std::make_shared<Pending>();
    pending->call.path = FIND_DEVICE;
    // Bytes appended to a serialised message read as a further field, so the store still finds the
    // id in front of the padding.
    pending->call.request = find_device_request("dev-" + std::to_string(i % 10)) + padding;
    pending->call.on_complete = [p = pending.get(), keep = pending] {
      std::lock_guard lock(p->mutex);
      p->done = true;
      p->ended.notify_all();
    };
    link->start(pending->call);
    calls.push_back(std::move(pending));
  }
  // Gives the link time to fill the sockets, so that the rest of the 24 MiB is waiting inside it
  // when the proxy lets go.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(calls.back()->wait(0ms));  // nothing can have been answered yet
  proxy.release();
  for (int i = 0; i < 48; ++i) {
    const Outcome outcome = finish(*calls[i], 20s);
    ASSERT_TRUE(outcome.ended) << i;
    EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << i << ": " << outcome.message;
    // A request cut short or sent out of order while waiting would break the stream or bring back
    // another device.
    EXPECT_EQ(outcome.device_id, "dev-" + std::to_string(i % 10)) << i;
  }
}

// ---- A silent peer, and the ping policy of gRPC servers

TEST_F(LinkTest, CallsOnAConnectionThatWentSilentEndAndANewConnectionTakesOver) {
  test_support::FreezeProxy proxy(store_.port());
  LinkOptions options;
  // One second of silence and one for the reply: a dead connection is found after about two, well
  // inside the 10 s each call is given.
  options.ping_after_silence = 1s;
  options.ping_timeout = 1s;
  auto link = start_link(endpoint("127.0.0.1", proxy.port()), options);
  // The connection has carried a call, so its death is not a failed attempt: it is replaced at
  // once and the next call waits for the new one.
  ASSERT_EQ(call(*link, "dev-0").code, grpc::StatusCode::OK);
  FakeStore::Behaviour hang;
  hang.hang = true;
  store_.set_behaviour("FindDevice", hang);
  auto first = begin_call(*link, "dev-1");
  auto second = begin_call(*link, "dev-2");
  // Both calls must have reached the store before the freeze; otherwise one could still be waiting
  // to be sent and end in another way.
  ASSERT_TRUE(store_.wait_for_calls(2, 5s));
  proxy.freeze();
  for (auto* pending : {first.get(), second.get()}) {
    const Outcome outcome = finish(*pending, 10s);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.code, grpc::StatusCode::UNAVAILABLE);
    // The text includes the configured ping_timeout, so it changes if the option above does.
    EXPECT_EQ(outcome.message, "the store did not answer a PING within 1 s; connection closed");
  }
  // Without this the next call would hang at the store even over a healthy new connection.
  store_.reset_behaviours();
  const Outcome after = call(*link, "dev-3");
  EXPECT_EQ(after.code, grpc::StatusCode::OK) << after.message;
  EXPECT_EQ(after.device_id, "dev-3");
  // At least two connections came through the proxy, so the last answer did not come from the old
  // one waking up.
  EXPECT_GE(proxy.accepted(), 2);
}

// A gRPC server sends GOAWAY "too_many_pings" on the third ping in a row that came without it
// sending data in between. Answers that take several ping intervals must not earn one.
TEST_F(LinkTest, SlowAnswersWithPingsBetweenThemNeverUpsetTheServer) {
  // 4.5 s spans four ping intervals of 1 s, so a link that pinged at each of them would send more
  // than the three in a row that upset the server.
  store_.delay("FindDevice", 4500ms);
  LinkOptions options;
  options.ping_after_silence = 1s;
  options.ping_timeout = 1s;
  auto link = start_link(endpoint("127.0.0.1", store_.port()), options);
  std::vector<std::shared_ptr<Pending>> concurrent;
  for (int round = 0; round < 3; ++round) {
    // Two calls at once in the middle round: silence is per connection, not per call.
    const int calls = round == 1 ? 2 : 1;
    std::vector<std::shared_ptr<Pending>> pending;
    for (int i = 0; i < calls; ++i) pending.push_back(begin_call(*link, "dev-" + std::to_string(i)));
    for (int i = 0; i < calls; ++i) {
      const Outcome outcome = finish(*pending[i]);
      ASSERT_TRUE(outcome.ended) << round;
      EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << round << ": " << outcome.message;
    }
  }
  // One, two and one calls over the three rounds make four. A GOAWAY hidden by a retry would raise
  // the count.
  EXPECT_EQ(store_.calls().size(), 4u);  // none was retried
}

// ---- Connections replaced when their stream ids run out

TEST_F(LinkTest, StreamIdsRunningOutOpenFreshConnectionsTransparently) {
  LinkOptions options;
  // Stream ids opened by a client are odd, so a connection can use 1, 3, 5 and 7 before it has to
  // be replaced.
  options.last_stream_id = 7;  // four calls per connection
  auto link = start_link(endpoint("127.0.0.1", store_.port()), options);
  // One after another, 20 calls at four per connection need at least five connections, and no call
  // may notice the change.
  for (int i = 0; i < 20; ++i) {
    const Outcome outcome = call(*link, "dev-" + std::to_string(i % 10));
    ASSERT_TRUE(outcome.ended) << i;
    EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << i << ": " << outcome.message;
  }
  std::vector<std::shared_ptr<Pending>> together;
  // Begun all at once, the calls outnumber the ids one connection has left, so some must wait for
  // or move to another connection while earlier ones are still open.
  for (int i = 0; i < 20; ++i) together.push_back(begin_call(*link, "dev-" + std::to_string(i % 10)));
  for (int i = 0; i < 20; ++i) {
    const Outcome outcome = finish(*together[i]);
    ASSERT_TRUE(outcome.ended) << i;
    EXPECT_EQ(outcome.code, grpc::StatusCode::OK) << i << ": " << outcome.message;
    EXPECT_EQ(outcome.device_id, "dev-" + std::to_string(i % 10));
  }
  // 20 calls in turn and 20 together: none was lost or sent twice when connections changed.
  EXPECT_EQ(store_.calls().size(), 40u);
}

TEST_F(LinkTest, ShuttingDownEndsOpenCalls) {
  FakeStore::Behaviour hang;
  hang.hang = true;
  store_.set_behaviour("FindDevice", hang);
  auto link = start_link(endpoint("127.0.0.1", store_.port()));
  auto pending = begin_call(*link, "dev-1");
  // The call has to be open at the store first, so that shutting down ends a running call and not
  // one that was never sent.
  ASSERT_TRUE(store_.wait_for_calls(1, 5s));
  // Destroys the link while the call is open. The Pending is held here and by its callback, so it
  // outlives the link and can still be read.
  link.reset();
  const Outcome outcome = finish(*pending, 1s);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(outcome.message, "store link shut down");
}

}  // namespace
}  // namespace veldra::store::h2
