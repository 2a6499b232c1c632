// The HTTP/2 session against a scripted store (a server-side nghttp2 session in the test, bytes
// pumped both ways in memory), and once against a real gRPC server over loopback TCP.
#include "store/h2/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/h2/grpc_wire.h"
#include "store_double/fake_store.h"

namespace veldra::store::h2 {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// TestCall uses this path by default, so a call built without a path goes to a method the fake
// store really serves.
constexpr std::string_view FIND_DEVICE = "/veldra.store.v1.Store/FindDevice";

// The gRPC length prefix, written out byte by byte.
std::string framed(std::string_view message, uint8_t flags = 0) {
  // The length is big-endian and counts the message only, not the five prefix bytes: "abc" becomes
  // 00 00 00 00 03 followed by the text. The top byte needs no mask because shifting a uint32_t by
  // 24 leaves just eight bits.
  const auto n = static_cast<uint32_t>(message.size());
  std::string out;
  out += static_cast<char>(flags);
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + std::string(message);
}

// A prefix declaring `declared` bytes, with none of them following.
std::string prefix_only(uint32_t declared) {
  // The braces build the string from a list of chars, so the leading zero byte is kept; a C string
  // literal without a length would end at it. Declaring 101 gives 00 00 00 00 65 in hex.
  return std::string{'\0', static_cast<char>(declared >> 24), static_cast<char>((declared >> 16) & 0xff),
                     static_cast<char>((declared >> 8) & 0xff), static_cast<char>(declared & 0xff)};
}

// There is no grpc-status here, so sending this block with END_STREAM gives a complete HTTP answer
// that still lacks a gRPC result. One of the broken-answer cases relies on that.
const Headers OK_HEADERS = {{":status", "200"}, {"content-type", "application/grpc"}};

// An empty message leaves grpc-message out altogether, while an empty status is still sent as a
// field with no value. The "grpc-status empty" case needs that difference.
Headers trailers(std::string status, std::string message = "") {
  Headers h = {{"grpc-status", std::move(status)}};
  if (!message.empty()) h.emplace_back("grpc-message", std::move(message));
  return h;
}

// The first list is taken by value and extended, so passing the shared OK_HEADERS leaves the
// constant unchanged.
Headers concat(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------- the scripted store

struct PeerRequest {
  // A vector of pairs keeps arrival order and repeated names, both of which are compared exactly
  // against what the session sent.
  Headers headers;
  // Holds the raw DATA bytes including the five-byte gRPC prefix, which is why tests read the
  // message with substr(5).
  std::string body;
  bool ended = false;             // the client half-closed
  std::optional<uint32_t> reset;  // the client's RST_STREAM code
};

// Plays the store's end of the connection without a socket. feed() parses what the session wrote
// and records it per stream, while headers(), data(), rst() and goaway() merely queue frames;
// nothing reaches the session until drain() turns the queue into bytes. Its own address is
// registered with nghttp2 as user data, so the object can't be copied.
class Peer {
 public:
  explicit Peer(std::vector<nghttp2_settings_entry> settings = {}) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    // nghttp2 takes plain function pointers, so these lambdas capture nothing and find their Peer
    // through the user data pointer given to nghttp2_session_server_new.
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* p) {
      auto& self = *static_cast<Peer*>(p);
      // This callback runs at the start of every header block, so the lookup keeps a stream from
      // being entered in `order` a second time.
      if (f->hd.type == NGHTTP2_HEADERS && !self.requests.count(f->hd.stream_id)) {
        // Indexing the map is enough to create an empty record for the stream.
        self.requests[f->hd.stream_id];
        self.order.push_back(f->hd.stream_id);
      }
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                            size_t nl, const uint8_t* v, size_t vl, uint8_t, void* p) {
      // The name and value belong to nghttp2 and are valid just for this callback, so they are
      // copied by length.
      static_cast<Peer*>(p)->requests[f->hd.stream_id].headers.emplace_back(
          std::string(reinterpret_cast<const char*>(n), nl), std::string(reinterpret_cast<const char*>(v), vl));
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* p) {
          // One DATA frame may be delivered in several pieces, and a body may span several frames,
          // so each piece is appended.
          static_cast<Peer*>(p)->requests[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* p) {
      auto& self = *static_cast<Peer*>(p);
      // The client can half-close with either kind of frame: a request without a body ends on
      // HEADERS, one with a body on DATA.
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self.requests[f->hd.stream_id].ended = true;
      } else if (f->hd.type == NGHTTP2_RST_STREAM) {
        self.requests[f->hd.stream_id].reset = f->rst_stream.error_code;
      } else if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        // ACK frames are left out, so this counts pings the session started. nghttp2 queues the
        // acknowledgement on its own, and that reply travels with the next drain().
        ++self.pings_received;
      } else if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        for (size_t i = 0; i < f->settings.niv; ++i)
          self.client_settings[f->settings.iv[i].settings_id] = f->settings.iv[i].value;
      }
      return 0;
    });
    // nghttp2 copies the callback table into the session, so the table can be freed right after
    // this call.
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // A server has to open the connection with a SETTINGS frame, even an empty one. Queuing it in
    // the constructor makes it the first frame drain() produces.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Peer() { nghttp2_session_del(session_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void feed(std::string_view bytes) {
    // nghttp2 returns the number of bytes it consumed, or a negative error code. None of the
    // callbacks pauses the session, so anything but the full length means the session under test
    // wrote bytes the server side could not accept.
    ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string drain() {
    // Raw bytes go out ahead of any frames nghttp2 has queued, and exchanging them for an empty
    // string makes sure they are sent once.
    std::string out = std::exchange(raw_, {});
    const uint8_t* data = nullptr;
    // Each round yields a buffer that stays valid until the next nghttp2 call, hence the copy.
    // Zero means there is nothing to send now, which also happens when a body is held back by flow
    // control; the rest comes out of a later drain() once the session has granted more window.
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
    return out;
  }

  // Serves for both the opening header block and the trailers; nghttp2 tells them apart by the
  // state of the stream.
  void headers(int32_t id, const Headers& h, bool end) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : h) {
      // The entries point into the caller's strings. Without the no-copy flags nghttp2 duplicates
      // names and values at submission, so the list may die as soon as this method returns, long
      // before drain() writes the frame.
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    ASSERT_GE(nghttp2_submit_headers(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id, nullptr,
                                     nva.data(), nva.size(), nullptr),
              0);
  }
  // The body is stored here and read later, while drain() runs. A stream has a single slot, so one
  // body has to be pumped out before the next is submitted for the same id.
  void data(int32_t id, std::string bytes, bool end) {
    outgoing_[id] = {std::move(bytes), 0};
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source*, void* p) -> ssize_t {
      // The binding is a reference, so advancing the offset updates the stored entry and the next
      // call continues where this one stopped.
      auto& [bytes, offset] = static_cast<Peer*>(p)->outgoing_[id];
      // nghttp2 limits the requested length by frame size and flow-control window, so a large body
      // takes many calls.
      const size_t n = std::min(length, bytes.size() - offset);
      std::copy_n(bytes.data() + offset, n, buf);
      offset += n;
      // EOF ends this body, not necessarily the stream: END_STREAM goes out just when data() was
      // asked for it, which leaves room for trailers.
      if (offset == bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    ASSERT_EQ(nghttp2_submit_data(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id, &provider), 0);
  }
  void rst(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }
  // The `last` argument is the highest stream id the store claims to have handled; calls on higher
  // ids count as never processed.
  void goaway(int32_t last, uint32_t code, std::string_view debug = "") {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, code, reinterpret_cast<const uint8_t*>(debug.data()),
                          debug.size());
  }
  void raw(std::string_view bytes) { raw_ += bytes; }
  // The whole answer of a successful call.
  void answer(int32_t id, std::string_view message) {
    // Neither part carries END_STREAM, so the call stays open until the test sends trailers. Tests
    // pump before doing so, which gets the body out first: nghttp2 may otherwise write a queued
    // header block ahead of pending DATA.
    headers(id, OK_HEADERS, false);
    data(id, framed(message), false);
  }
  // From the server's side the remote window is how many bytes it may still send on the whole
  // connection, that is, what the client has granted.
  int32_t window_granted() const { return nghttp2_session_get_remote_window_size(session_); }

  std::map<int32_t, PeerRequest> requests;
  std::vector<int32_t> order;  // stream ids in the order their HEADERS came
  std::map<int32_t, uint32_t> client_settings;
  int pings_received = 0;

 private:
  nghttp2_session* session_ = nullptr;
  // Body and read offset by stream id. They live in the Peer because the read callback needs them
  // after data() has returned.
  std::map<int32_t, std::pair<std::string, size_t>> outgoing_;
  std::string raw_;
};

// A call together with a count of its completions, so tests can tell "once" from "never" and
// "twice". The completion callback captures `this` and the session holds the address of `call`, so
// the object must stay where it was built.
struct TestCall {
  explicit TestCall(std::string request = "request", std::string_view path = FIND_DEVICE) {
    call.path = path;
    call.request = std::move(request);
    call.on_complete = [this] {
      // Counted before `then` runs, so a hook that looks at the count already sees this
      // completion.
      ++completions;
      if (then) then();
    };
  }
  // Declaring the copy constructor deleted also suppresses the implicit move, which would leave
  // on_complete pointing at the old object.
  TestCall(const TestCall&) = delete;

  OutgoingCall call;
  int completions = 0;
  std::function<void()> then;
};

// Joins one Session to one Peer. A test queues work on either side, calls pump() to exchange
// bytes, then checks the calls and the Peer's records; the session does no I/O of its own, so
// every step is deterministic.
class SessionTest : public ::testing::Test {
 protected:
  static SessionSettings defaults() {
    SessionSettings s;
    s.scheme = "http";
    s.authority = "store.test:50051";
    s.user_agent = "veldra-test/1";
    return s;
  }

  void start(SessionSettings s = defaults(), std::vector<nghttp2_settings_entry> peer_settings = {}) {
    // Tests call start() repeatedly to get a fresh connection. Assigning here destroys the
    // previous session, which completes any call it still holds; those calls are still alive in
    // the deque.
    session = std::make_unique<Session>(std::move(s));
    peer = std::make_unique<Peer>(std::move(peer_settings));
    // Exchanges the connection openings and SETTINGS, so limits such as the peer's maximum of
    // concurrent streams are known before the first call is submitted.
    pump();
  }

  // A deque doesn't move its elements when it grows at the end, so references and the addresses
  // given to the session stay valid.
  TestCall& make_call(std::string request = "request") { return calls.emplace_back(std::move(request)); }

  // Hands the call to the session without moving bytes: the peer sees nothing until pump(). EXPECT
  // is used because an ASSERT can't return from a function with a result.
  TestCall& submit(std::string request = "request") {
    TestCall& c = make_call(std::move(request));
    EXPECT_TRUE(session->submit(c.call));
    return c;
  }

  // Moves bytes both ways until neither side has anything more to say.
  void pump() {
    // The cap turns an endless exchange, with each side answering the other, into a test failure
    // instead of a hang.
    for (int round = 0; round < 1000; ++round) {
      std::string up;
      session->drain_output(up);
      if (!up.empty()) peer->feed(up);
      // Drained after the peer was fed, so its immediate replies, such as SETTINGS and PING
      // acknowledgements, travel in the same round.
      const std::string down = peer->drain();
      if (up.empty() && down.empty()) return;
      // Changes only when bytes actually arrive, so after a pump it holds the verdict of the most
      // recent feed.
      if (!down.empty()) last_feed = session->feed(down);
    }
    FAIL() << "the session and the peer never went quiet";
  }

  // One step of a scripted answer, then the bytes exchanged.
  void headers(int32_t id, const Headers& h, bool end) {
    peer->headers(id, h, end);
    pump();
  }
  void data(int32_t id, std::string bytes, bool end) {
    peer->data(id, std::move(bytes), end);
    pump();
  }

  std::deque<TestCall> calls;  // outlives the session, whose destructor completes them
  std::unique_ptr<Session> session;
  std::unique_ptr<Peer> peer;
  // The session's answer to "keep the connection?". It turns false after a protocol error, but
  // also after a GOAWAY once no call is left open.
  bool last_feed = true;
};

// ---------------------------------------------------------------- requests and answers

TEST_F(SessionTest, UnaryCallSendsGrpcRequestAndParsesAnswer) {
  start();
  EXPECT_TRUE(session->established());
  // The repeated name with another between its two values shows that metadata is neither merged,
  // sorted nor deduplicated.
  const Metadata metadata = {{"traceparent", "00-abc-01"}, {"x-b3-flags", "1"}, {"traceparent", "second"}};
  // The explicit length keeps the embedded zero byte. The literal is split because \x05 followed
  // by "de" would be read as one longer hex escape. Two bytes, "dev-1" and two more make nine.
  TestCall& c = make_call(std::string("\x0a\x05"
                                      "dev-1\x00\xff",
                                      9));
  c.call.metadata = &metadata;
  ASSERT_TRUE(session->submit(c.call));
  // A call counts as open from submission, before any of its bytes have left the session.
  EXPECT_EQ(session->open_calls(), 1u);
  pump();

  ASSERT_EQ(peer->order, std::vector<int32_t>{1});
  const PeerRequest& got = peer->requests[1];
  // Compared as a whole, so order matters: HTTP/2 requires the pseudo-headers first, then come the
  // fixed gRPC fields, then the caller's metadata.
  const Headers want = {{":method", "POST"},
                        {":scheme", "http"},
                        {":path", "/veldra.store.v1.Store/FindDevice"},
                        {":authority", "store.test:50051"},
                        {"content-type", "application/grpc"},
                        {"te", "trailers"},
                        {"user-agent", "veldra-test/1"},
                        {"traceparent", "00-abc-01"},
                        {"x-b3-flags", "1"},
                        {"traceparent", "second"}};
  EXPECT_EQ(got.headers, want);
  // Five prefix bytes and the nine request bytes make 14. The prefix has flag 0 and length 9.
  EXPECT_EQ(got.body, std::string("\x00\x00\x00\x00\x09\x0a\x05"
                                  "dev-1\x00\xff",
                                  14));
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(c.completions, 0);

  const std::string answer("\x0a\x03\x00\x01\x02", 5);
  headers(1, OK_HEADERS, false);
  data(1, framed(answer), false);
  EXPECT_EQ(c.completions, 0) << "complete only once the trailers came";
  headers(1, trailers("0"), true);
  EXPECT_EQ(c.completions, 1);
  EXPECT_TRUE(c.call.status.ok()) << c.call.status.error_message();
  EXPECT_EQ(c.call.answer, answer);
  EXPECT_EQ(session->open_calls(), 0u);
  // A stream both sides ended needs no RST_STREAM; one here would mean the session gave up on a
  // call that succeeded.
  EXPECT_FALSE(peer->requests[1].reset.has_value());
}

TEST_F(SessionTest, AnswerSplitAcrossManyDataFramesAndEmptyMessages) {
  start();
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> want;
  };
  const std::string message = "0123456789abcdef";
  // The framed message is 21 bytes. The first case cuts it into 1, 3, 2 and 15: the flag alone,
  // three length bytes, the last length byte with the first message byte, then the rest. So the
  // prefix is split twice and one chunk straddles prefix and message.
  const std::string whole = framed(message);
  const std::vector<Case> cases = {
      {{whole.substr(0, 1), whole.substr(1, 3), whole.substr(4, 2), whole.substr(6)}, message},
      {{whole.substr(0, 5), whole.substr(5)}, message},
      {{framed("")}, std::string()},  // an empty message is an answer, not a missing one
      {{}, std::nullopt},             // no message at all
  };
  for (const Case& k : cases) {
    TestCall& c = submit();
    pump();
    // The cases share one connection, so stream ids go 1, 3, 5 and so on; the newest is read back
    // rather than assumed.
    const int32_t id = peer->order.back();
    headers(id, OK_HEADERS, false);
    for (const std::string& chunk : k.chunks) data(id, chunk, false);
    headers(id, trailers("0"), true);
    EXPECT_EQ(c.completions, 1);
    EXPECT_TRUE(c.call.status.ok()) << c.call.status.error_message();
    EXPECT_EQ(c.call.answer, k.want);
  }
}

TEST_F(SessionTest, DeadlineTravelsAsGrpcTimeout) {
  start();
  TestCall& c = make_call();
  // Two seconds is too long for nanoseconds, since the header allows at most eight digits, so a
  // coarser unit has to be picked.
  c.call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  ASSERT_TRUE(session->submit(c.call));
  pump();
  std::optional<std::string> timeout;
  for (const auto& [name, value] : peer->requests[1].headers) {
    if (name == "grpc-timeout") timeout = value;
  }
  ASSERT_TRUE(timeout.has_value());
  ASSERT_GE(timeout->size(), 2u);
  // Eight digits and the unit letter make nine characters at most; one digit and the letter make
  // two at least.
  ASSERT_LE(timeout->size(), 9u);
  const char unit = timeout->back();
  const int64_t value = std::stoll(timeout->substr(0, timeout->size() - 1));
  const std::map<char, int64_t> ns_per_unit = {{'n', 1}, {'u', 1000}, {'m', 1000000}, {'S', 1000000000}};
  ASSERT_TRUE(ns_per_unit.count(unit)) << *timeout;
  const int64_t ns = value * ns_per_unit.at(unit);
  // The clock runs on between setting the deadline and submitting, so the value sent can't exceed
  // two seconds. The half second below leaves room for a slow machine.
  EXPECT_GT(ns, 1'500'000'000) << *timeout;
  EXPECT_LE(ns, 2'000'000'000) << *timeout;
  // Indexes 0 to 3 are the pseudo-headers and 4 to 6 are content-type, te and user-agent, so the
  // timeout comes eighth.
  EXPECT_EQ(peer->requests[1].headers[7].first, "grpc-timeout") << "after the fixed headers, before metadata";
}

TEST_F(SessionTest, StatusFromTrailersPassesUnchanged) {
  struct Case {
    std::string status, message, details;  // as sent
    grpc::StatusCode code;
    std::string want_message, want_details;
  };
  // Messages are percent-decoded: "%20%22" becomes a space and a quote, and three escapes together
  // form one UTF-8 character. Broken escapes such as "%zz" or a trailing "%4" stay as they are.
  // Details are base64, accepted with or without the padding sign, so the second and third cases
  // expect the same eight bytes.
  const std::vector<Case> cases = {
      {"5", "device%20%22d-1%22 not found", "", grpc::StatusCode::NOT_FOUND, "device \"d-1\" not found", ""},
      {"3", "100%25 %E2%9C%93 %zz %4", "CAMSBGJhZCE=", grpc::StatusCode::INVALID_ARGUMENT, "100% \xE2\x9C\x93 %zz %4",
       std::string("\x08\x03\x12\x04"
                   "bad!",
                   8)},
      {"16", "", "CAMSBGJhZCE", grpc::StatusCode::UNAUTHENTICATED, "",
       std::string("\x08\x03\x12\x04"
                   "bad!",
                   8)},
      {"14", "x", "AQI", grpc::StatusCode::UNAVAILABLE, "x", "\x01\x02"},
      {"0", "fine", "", grpc::StatusCode::OK, "fine", ""},
  };
  // The status may arrive in a second header block or, when there is no body, together with the
  // response headers in a single one. Both ways have to give the same result.
  for (bool trailers_only : {false, true}) {
    start();
    for (const Case& k : cases) {
      SCOPED_TRACE(k.status + " trailers_only=" + std::to_string(trailers_only));
      TestCall& c = submit();
      pump();
      const int32_t id = peer->order.back();
      Headers t = trailers(k.status, k.message);
      if (!k.details.empty()) t.emplace_back("grpc-status-details-bin", k.details);
      if (trailers_only) {
        headers(id, concat(OK_HEADERS, t), true);
      } else {
        headers(id, OK_HEADERS, false);
        headers(id, t, true);
      }
      ASSERT_EQ(c.completions, 1);
      EXPECT_EQ(c.call.status.error_code(), k.code);
      EXPECT_EQ(c.call.status.error_message(), k.want_message);
      EXPECT_EQ(c.call.status.error_details(), k.want_details);
      // Status 0 without a message is still a success here; the missing answer is left for the
      // caller to notice.
      EXPECT_FALSE(c.call.answer.has_value());
    }
  }
}

TEST_F(SessionTest, ErrorStatusIgnoresAnyAnswerMessage) {
  start();
  TestCall& c = submit();
  pump();
  // A complete, well-formed message arrives before the failing trailers, so it has to be dropped
  // when the status is read, not merely never stored.
  peer->answer(1, "partial record");
  pump();
  headers(1, trailers("13", "store broke"), true);
  ASSERT_EQ(c.completions, 1);
  EXPECT_EQ(c.call.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(c.call.status.error_message(), "store broke");
  EXPECT_FALSE(c.call.answer.has_value());
}

TEST_F(SessionTest, HttpStatusWithoutGrpcStatusIsMapped) {
  // This is gRPC's usual translation for answers that come from a proxy and not a gRPC server.
  // Codes outside the list, 500 and 302 among them, fall to UNKNOWN.
  const std::vector<std::pair<int, grpc::StatusCode>> cases = {
      {400, grpc::StatusCode::INTERNAL},          {401, grpc::StatusCode::UNAUTHENTICATED},
      {403, grpc::StatusCode::PERMISSION_DENIED}, {404, grpc::StatusCode::UNIMPLEMENTED},
      {429, grpc::StatusCode::UNAVAILABLE},       {502, grpc::StatusCode::UNAVAILABLE},
      {503, grpc::StatusCode::UNAVAILABLE},       {504, grpc::StatusCode::UNAVAILABLE},
      {500, grpc::StatusCode::UNKNOWN},           {302, grpc::StatusCode::UNKNOWN},
  };
  start();
  for (const auto& [http, code] : cases) {
    for (bool with_body : {false, true}) {
      SCOPED_TRACE(std::to_string(http) + (with_body ? " with body" : ""));
      TestCall& c = submit();
      pump();
      const int32_t id = peer->order.back();
      headers(id, {{":status", std::to_string(http)}, {"content-type", "text/html"}}, !with_body);
      // The session may settle the call on the headers alone and reset the stream. The check keeps
      // the script from sending a body on a stream that is already closed.
      if (with_body && c.completions == 0) data(id, "<html>busy</html>", true);
      ASSERT_EQ(c.completions, 1);
      EXPECT_EQ(c.call.status.error_code(), code);
      EXPECT_EQ(c.call.status.error_message(), "Received http2 header with status: " + std::to_string(http));
    }
  }
  EXPECT_EQ(session->open_calls(), 0u);
}

// A scripted answer: header blocks and DATA frames in order.
struct Step {
  // Selects which of the two payloads counts: `headers` when true, `data` when false. The other
  // one stays empty.
  bool is_headers;
  Headers headers;
  std::string data;
  bool end;
};
Step H(Headers h, bool end = false) { return {true, std::move(h), {}, end}; }
Step D(std::string d, bool end = false) { return {false, {}, std::move(d), end}; }

TEST_F(SessionTest, BrokenAnswersEndOnlyThatCallWithInternal) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string message_part;
  };
  // The byte counts in the messages include the prefix. Ten message bytes declare 15 in total and
  // eight were sent, giving "8 of 15". With two bytes the length isn't known yet, so the total is
  // the prefix itself, "2 of 5". Valid grpc-status values run from 0 to 16, so 17 is the first one
  // too high.
  const std::vector<Case> cases = {
      {"wrong content-type",
       {H({{":status", "200"}, {"content-type", "application/json"}})},
       "content-type \"application/json\""},
      {"no content-type", {H({{":status", "200"}})}, "content-type"},
      {"grpc look-alike", {H({{":status", "200"}, {"content-type", "application/grpcx"}})}, "content-type"},
      {"compressed encoding",
       {H(concat(OK_HEADERS, {{"grpc-encoding", "gzip"}}))},
       "compressed its answer with \"gzip\""},
      {"compressed flag", {H(OK_HEADERS), D(framed("abc", 1)), H(trailers("0"), true)}, "compressed message"},
      {"unknown flag", {H(OK_HEADERS), D(framed("abc", 0x80)), H(trailers("0"), true)}, "malformed message prefix"},
      {"cut short by END_STREAM",
       {H(OK_HEADERS), D(framed("0123456789").substr(0, 8), true)},
       "ended inside a message (8 of 15 bytes)"},
      {"cut short by trailers",
       {H(OK_HEADERS), D(framed("0123456789").substr(0, 8)), H(trailers("0"), true)},
       "ended inside a message"},
      {"prefix cut short",
       {H(OK_HEADERS), D(std::string("\0\0", 2)), H(trailers("0"), true)},
       "ended inside a message (2 of 5 bytes)"},
      {"two messages", {H(OK_HEADERS), D(framed("a") + framed("b")), H(trailers("0"), true)}, "more than one message"},
      {"two messages in two frames",
       {H(OK_HEADERS), D(framed("a")), D(framed("")), H(trailers("0"), true)},
       "more than one message"},
      {"trailers without grpc-status",
       {H(OK_HEADERS), D(framed("a")), H({{"grpc-message", "hi"}}, true)},
       "without grpc-status"},
      {"DATA ends the answer", {H(OK_HEADERS), D(framed("a"), true)}, "without grpc-status"},
      {"trailers-only without grpc-status", {H(OK_HEADERS, true)}, "without grpc-status"},
      {"grpc-status 17", {H(OK_HEADERS), H(trailers("17"), true)}, "invalid grpc-status \"17\""},
      {"grpc-status -1", {H(OK_HEADERS), H(trailers("-1"), true)}, "invalid grpc-status"},
      {"grpc-status text", {H(concat(OK_HEADERS, trailers("OK")), true)}, "invalid grpc-status"},
      {"grpc-status empty", {H(OK_HEADERS), H(trailers(""), true)}, "invalid grpc-status"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start();
    // On a fresh connection the first two calls get streams 1 and 3, which is why the steps below
    // use these ids directly.
    TestCall& broken = submit();
    TestCall& healthy = submit();
    pump();
    for (const Step& step : k.steps) {
      if (broken.completions) break;  // later frames of a reset stream reach no call
      if (step.is_headers) {
        headers(1, step.headers, step.end);
      } else {
        data(1, step.data, step.end);
      }
    }
    ASSERT_EQ(broken.completions, 1);
    EXPECT_EQ(broken.call.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(broken.call.status.error_message().find(k.message_part), std::string::npos)
        << broken.call.status.error_message();
    // Holds even where a whole message had arrived, as in "two messages": a failed call doesn't
    // expose a partial result.
    EXPECT_FALSE(broken.call.answer.has_value());

    // The second call was open throughout. Finishing it now proves the fault was kept to one
    // stream and the connection still works.
    EXPECT_EQ(healthy.completions, 0);
    peer->answer(3, "fine");
    pump();
    headers(3, trailers("0"), true);
    ASSERT_EQ(healthy.completions, 1);
    EXPECT_TRUE(healthy.call.status.ok()) << healthy.call.status.error_message();
    EXPECT_EQ(healthy.call.answer, "fine");
    EXPECT_TRUE(last_feed);
    EXPECT_TRUE(session->accepting());
  }
}

TEST_F(SessionTest, DeclaredSizeIsCheckedBeforeBuffering) {
  struct Case {
    size_t max;
    uint32_t declared;
    bool accepted;
  };
  // The limit is inclusive: 100 of 100 passes and 101 fails. The value 0xffffffff is the largest
  // length the prefix can express, so reserving memory before checking would ask for about 4 GiB.
  const std::vector<Case> cases = {
      {MAX_ANSWER_BYTES, MAX_ANSWER_BYTES + 1, false},
      {MAX_ANSWER_BYTES, 0xffffffffu, false},
      {100, 101, false},
      {100, 100, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.declared) + " of " + std::to_string(k.max));
    SessionSettings s = defaults();
    s.max_answer_bytes = k.max;
    start(s);
    TestCall& c = submit();
    pump();
    headers(1, OK_HEADERS, false);
    data(1, prefix_only(k.declared), false);  // the body is never sent
    if (k.accepted) {
      // The call goes on waiting for a body that never comes. It is completed by the session's
      // destructor when the fixture is torn down.
      EXPECT_EQ(c.completions, 0);
      continue;
    }
    ASSERT_EQ(c.completions, 1) << "decided on the prefix alone";
    EXPECT_EQ(c.call.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(c.call.status.error_message(), "Received message larger than max (" + std::to_string(k.declared) +
                                                 " vs. " + std::to_string(k.max) + ")");
    // Resetting the stream tells the store to stop sending a body nobody will read.
    EXPECT_EQ(peer->requests[1].reset, NGHTTP2_CANCEL);
  }
}

TEST_F(SessionTest, AnswerOfTheFullLimitArrivesWithoutStalling) {
  SessionSettings s = defaults();
  start(s);
  EXPECT_EQ(peer->client_settings[NGHTTP2_SETTINGS_ENABLE_PUSH], 0u);
  EXPECT_EQ(peer->client_settings[NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE], s.stream_window);
  EXPECT_GT(peer->client_settings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], 0u);
  // SETTINGS changes stream windows only; the connection window starts at 65535 and has to be
  // raised by WINDOW_UPDATE. No body has arrived yet, so the whole grant is still there.
  EXPECT_EQ(static_cast<uint32_t>(peer->window_granted()), s.connection_window);

  std::string big(MAX_ANSWER_BYTES, '\0');
  // The first term repeats every 256 bytes and the second shifts the pattern every 4096, so a
  // lost, doubled or swapped block usually shows up as a mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (int round = 0; round < 3; ++round) {  // more than one answer's worth through the connection window
    TestCall& c = submit();
    pump();
    const int32_t id = peer->order.back();
    // If the session didn't return window as it consumed data, the peer would have to hold back
    // part of a body and pump() would go quiet with the answer incomplete.
    peer->answer(id, big);
    pump();
    headers(id, trailers("0"), true);
    ASSERT_EQ(c.completions, 1);
    EXPECT_TRUE(c.call.status.ok()) << c.call.status.error_message();
    ASSERT_TRUE(c.call.answer.has_value());
    // Compared as a boolean because EXPECT_EQ would print both bodies on failure.
    EXPECT_TRUE(*c.call.answer == big);
  }
}

// ---------------------------------------------------------------- resets, GOAWAY, limits

TEST_F(SessionTest, PeerResetEndsTheCall) {
  struct Case {
    uint32_t code;
    grpc::StatusCode status;
    std::string message;
  };
  // NO_ERROR still ends the call as INTERNAL, because the stream closed without giving a
  // grpc-status. A code with no known name is shown in hex.
  const std::vector<Case> cases = {
      {NGHTTP2_CANCEL, grpc::StatusCode::CANCELLED, "Stream reset by the store: CANCEL"},
      {NGHTTP2_ENHANCE_YOUR_CALM, grpc::StatusCode::RESOURCE_EXHAUSTED, "Stream reset by the store: ENHANCE_YOUR_CALM"},
      {NGHTTP2_INADEQUATE_SECURITY, grpc::StatusCode::PERMISSION_DENIED,
       "Stream reset by the store: INADEQUATE_SECURITY"},
      {NGHTTP2_INTERNAL_ERROR, grpc::StatusCode::INTERNAL, "Stream reset by the store: INTERNAL_ERROR"},
      {NGHTTP2_NO_ERROR, grpc::StatusCode::INTERNAL, "Stream reset by the store: NO_ERROR"},
      {0x77, grpc::StatusCode::INTERNAL, "Stream reset by the store: 0x77"},
  };
  for (bool after_headers : {false, true}) {
    start();
    for (const Case& k : cases) {
      SCOPED_TRACE(k.message);
      TestCall& c = submit();
      pump();
      const int32_t id = peer->order.back();
      if (after_headers) {
        headers(id, OK_HEADERS, false);
        // Six of the eight framed bytes: the prefix and one letter. The reset therefore falls
        // inside a message, and the reset code decides the status, not the truncation.
        data(id, framed("abc").substr(0, 6), false);
      }
      peer->rst(id, k.code);
      pump();
      ASSERT_EQ(c.completions, 1);
      EXPECT_EQ(c.call.status.error_code(), k.status);
      EXPECT_EQ(c.call.status.error_message(), k.message);
      // The store may already have acted on these calls, so they complete with an error and are
      // not offered for resending.
      EXPECT_TRUE(session->take_unprocessed().empty());
    }
  }
}

TEST_F(SessionTest, RefusedStreamIsHandedBackNotCompleted) {
  start();
  TestCall& refused = submit();
  TestCall& other = submit();
  pump();
  // REFUSED_STREAM promises that the store did no work on the request, so the call can be sent
  // again on another connection without running twice.
  peer->rst(1, NGHTTP2_REFUSED_STREAM);
  pump();
  EXPECT_EQ(refused.completions, 0);
  EXPECT_EQ(session->open_calls(), 1u);
  EXPECT_EQ(session->take_unprocessed(), std::vector<OutgoingCall*>{&refused.call});
  EXPECT_TRUE(session->take_unprocessed().empty()) << "handed back once";
  // The session let go of this call when it was handed back, so cancelling it here does nothing;
  // otherwise its new owner could see it completed under its hands.
  session->cancel(refused.call, grpc::Status::CANCELLED);
  EXPECT_EQ(refused.completions, 0) << "no longer this session's call";
  EXPECT_TRUE(session->accepting());
  EXPECT_EQ(other.completions, 0);
  // close() also returns refused calls nobody has collected yet. This one was already taken, so
  // the list is empty and only `other` completes.
  const auto back = session->close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(other.completions, 1);
  EXPECT_EQ(refused.completions, 0);
}

TEST_F(SessionTest, GoawayHandsBackCallsAboveLastStreamId) {
  start();
  TestCall& a = submit("a");
  TestCall& b = submit("b");
  TestCall& c = submit("c");
  pump();
  ASSERT_EQ(peer->order, (std::vector<int32_t>{1, 3, 5}));
  // With 3 as the last handled id, streams 1 and 3 may still be answered, while stream 5 was never
  // processed and goes back to the caller.
  peer->goaway(3, NGHTTP2_NO_ERROR);
  pump();
  EXPECT_FALSE(session->accepting());
  EXPECT_EQ(session->problem(), "the store sent GOAWAY (NO_ERROR)");
  EXPECT_FALSE(session->told_too_many_pings());
  EXPECT_EQ(session->take_unprocessed(), std::vector<OutgoingCall*>{&c.call});
  EXPECT_EQ(c.completions, 0);
  TestCall& late = make_call();
  // A refused submit leaves the call with the caller: it is not completed, queued or handed back
  // later.
  EXPECT_FALSE(session->submit(late.call));
  EXPECT_EQ(session->open_calls(), 2u);

  // Those at or below it still end normally.
  peer->answer(1, "answer a");
  pump();
  headers(1, trailers("0"), true);
  EXPECT_EQ(a.call.answer, "answer a");
  EXPECT_TRUE(last_feed) << "b is still open";
  peer->answer(3, "answer b");
  pump();
  headers(3, trailers("0"), true);
  EXPECT_EQ(b.call.answer, "answer b");
  EXPECT_EQ(a.completions + b.completions, 2);
  EXPECT_FALSE(last_feed) << "nothing left to wait for";
  EXPECT_EQ(c.completions, 0);
  EXPECT_EQ(late.completions, 0);
}

TEST_F(SessionTest, GoawayHandsBackCallsStillQueuedInOrder) {
  start(defaults(), {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  TestCall& a = submit("a");
  TestCall& b = submit("b");
  TestCall& c = submit("c");
  pump();
  ASSERT_EQ(peer->order, std::vector<int32_t>{1});
  // Only stream 1 was ever opened; the other two calls wait for a free slot. They have no stream
  // id to compare with the GOAWAY, yet they too can be resent, and they come back in submission
  // order.
  peer->goaway(1, NGHTTP2_NO_ERROR);
  pump();
  EXPECT_EQ(session->take_unprocessed(), (std::vector<OutgoingCall*>{&b.call, &c.call}));
  peer->answer(1, "x");
  pump();
  headers(1, trailers("0"), true);
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(peer->order, std::vector<int32_t>{1}) << "the store never saw the others";
  EXPECT_EQ(b.completions + c.completions, 0);
}

TEST_F(SessionTest, TooManyPingsIsRecognised) {
  struct Case {
    uint32_t code;
    std::string debug;
    bool too_many_pings;
    std::string problem;
  };
  // Both the code and the debug text have to match; either alone is an ordinary GOAWAY. The text
  // is quoted in the problem message and left out when empty.
  const std::vector<Case> cases = {
      {NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings", true,
       "the store sent GOAWAY (ENHANCE_YOUR_CALM): \"too_many_pings\""},
      {NGHTTP2_ENHANCE_YOUR_CALM, "slow down", false, "the store sent GOAWAY (ENHANCE_YOUR_CALM): \"slow down\""},
      {NGHTTP2_NO_ERROR, "too_many_pings", false, "the store sent GOAWAY (NO_ERROR): \"too_many_pings\""},
      {NGHTTP2_ENHANCE_YOUR_CALM, "", false, "the store sent GOAWAY (ENHANCE_YOUR_CALM)"},
  };
  for (const Case& k : cases) {
    start();
    // No call is open, so there is nothing to wait for and the same feed that brings the GOAWAY
    // returns false.
    peer->goaway(0, k.code, k.debug);
    pump();
    EXPECT_EQ(session->told_too_many_pings(), k.too_many_pings) << k.debug;
    EXPECT_EQ(session->problem(), k.problem);
    EXPECT_FALSE(session->accepting());
    EXPECT_FALSE(last_feed);
  }
}

TEST_F(SessionTest, MaxConcurrentStreamsQueuesCallsInOrder) {
  start(defaults(), {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  std::vector<TestCall*> cs;
  for (const char* r : {"first", "second", "third"}) cs.push_back(&submit(r));
  // Calls waiting for a stream slot count as open just like those already sent.
  EXPECT_EQ(session->open_calls(), 3u);
  std::vector<std::string> seen;
  std::vector<std::string> completed;
  // Each hook reads the answer from inside the completion, so it has to be in place before the
  // callback runs.
  for (TestCall* c : cs) c->then = [&completed, c] { completed.push_back(*c->call.answer); };
  for (int i = 0; i < 3; ++i) {
    // Ending a stream frees the only slot. The pump that delivered the trailers may already have
    // carried the next request, so this one matters mainly for the first round.
    pump();
    ASSERT_EQ(peer->order.size(), static_cast<size_t>(i + 1)) << "one stream at a time";
    const int32_t id = peer->order.back();
    const std::string& body = peer->requests[id].body;
    seen.push_back(body.substr(5));
    peer->answer(id, "answer to " + seen.back());
    pump();
    headers(id, trailers("0"), true);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(completed, (std::vector<std::string>{"answer to first", "answer to second", "answer to third"}));
}

TEST_F(SessionTest, StreamIdsRunOut) {
  struct Case {
    uint32_t last_stream_id;
    size_t calls;
  };
  // Client streams use odd ids only. A limit of 4 allows 1 and 3, so two calls; a limit of 5 also
  // allows 5, so three.
  for (const Case& k : std::vector<Case>{{1, 1}, {4, 2}, {5, 3}}) {
    SessionSettings s = defaults();
    s.last_stream_id = k.last_stream_id;
    start(s);
    for (size_t i = 0; i < k.calls; ++i) {
      EXPECT_TRUE(session->accepting());
      submit();
    }
    // Known before any pump: the session counts calls against the remaining ids at submission, so
    // a call that could never get an id isn't taken in.
    EXPECT_FALSE(session->accepting());
    TestCall& refused = make_call();
    EXPECT_FALSE(session->submit(refused.call));
    pump();
    EXPECT_EQ(peer->order.size(), k.calls);
    EXPECT_LE(static_cast<uint32_t>(peer->order.back()), k.last_stream_id);
    EXPECT_EQ(refused.completions, 0);
    EXPECT_TRUE(session->take_unprocessed().empty());
  }
}

// ---------------------------------------------------------------- cancel, close, re-entrancy

TEST_F(SessionTest, CancelResetsTheStreamAndCompletesOnce) {
  start(defaults(), {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  TestCall& sent = submit("sent");
  TestCall& queued = submit("queued");
  TestCall& after = submit("after");
  pump();
  ASSERT_EQ(peer->order, std::vector<int32_t>{1});

  const grpc::Status why(grpc::StatusCode::CANCELLED, "the caller went away");
  // Completion happens inside cancel(), before any bytes move; the RST_STREAM follows with the
  // next pump.
  session->cancel(sent.call, why);
  session->cancel(queued.call, why);
  EXPECT_EQ(sent.completions, 1);
  EXPECT_EQ(queued.completions, 1);
  EXPECT_EQ(sent.call.status.error_message(), "the caller went away");
  EXPECT_EQ(queued.call.status.error_code(), grpc::StatusCode::CANCELLED);
  // A second cancel must not overwrite the stored status, so OK is passed to make such an
  // overwrite visible.
  session->cancel(sent.call, grpc::Status::OK);  // no longer open: nothing
  EXPECT_EQ(sent.completions, 1);
  EXPECT_EQ(sent.call.status.error_code(), grpc::StatusCode::CANCELLED);
  pump();
  EXPECT_EQ(peer->requests[1].reset, NGHTTP2_CANCEL);
  // The withdrawn call leaves no trace at the store: the slot freed by the reset goes straight to
  // the third call.
  ASSERT_EQ(peer->order.size(), 2u) << "the queued call was withdrawn, the next one went out";
  EXPECT_EQ(peer->requests[peer->order[1]].body.substr(5), "after");

  // The answer to a cancelled call reaches nobody.
  peer->answer(peer->order[1], "late");
  pump();
  headers(peer->order[1], trailers("0"), true);
  EXPECT_EQ(after.call.answer, "late");
  EXPECT_EQ(sent.completions + queued.completions + after.completions, 3);
}

TEST_F(SessionTest, CloseCompletesSentCallsAndHandsBackUnsentOnes) {
  start(defaults(), {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  TestCall& refused = submit("refused");
  TestCall& sent = submit("sent");
  TestCall& queued = submit("queued");
  pump();
  peer->rst(1, NGHTTP2_REFUSED_STREAM);
  pump();
  ASSERT_EQ(peer->order, (std::vector<int32_t>{1, 3})) << "the refused call's slot went to the next one";
  const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "connection lost");
  const auto back = session->close(status);
  // Two kinds of call are safe to resend: the one the store refused and the one that never left.
  // The call that was sent may have been processed, so it completes with the given status instead.
  EXPECT_EQ(back, (std::vector<OutgoingCall*>{&refused.call, &queued.call}));
  EXPECT_EQ(sent.completions, 1);
  EXPECT_EQ(sent.call.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(sent.call.status.error_message(), "connection lost");
  EXPECT_EQ(refused.completions + queued.completions, 0);
  EXPECT_FALSE(session->accepting());
  TestCall& late = make_call();
  EXPECT_FALSE(session->submit(late.call));
  EXPECT_EQ(session->open_calls(), 0u);
  EXPECT_TRUE(session->take_unprocessed().empty());
}

TEST_F(SessionTest, DestructorCompletesEveryCallItHolds) {
  start(defaults(), {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  TestCall& sent = submit();
  TestCall& queued = submit();
  TestCall& refused = submit();
  pump();
  // Unlike close(), the destructor has no way to return calls, so even the two still queued are
  // completed, with UNAVAILABLE. Otherwise their owners would wait forever.
  session.reset();
  for (TestCall* c : {&sent, &queued, &refused}) {
    EXPECT_EQ(c->completions, 1);
    EXPECT_EQ(c->call.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

TEST_F(SessionTest, CompletionMayStartAndCancelCallsOnTheSameSession) {
  start();
  TestCall& first = submit("first");
  TestCall& second = make_call("second");
  TestCall& third = make_call("third");
  TestCall& victim = submit("victim");
  pump();
  // Runs inside the session's feed(). It adds two calls and removes one while the session is still
  // handling the answer, so the session's own bookkeeping has to survive changes made from a
  // completion.
  first.then = [&] {
    EXPECT_TRUE(session->submit(second.call));
    EXPECT_TRUE(session->submit(third.call));
    session->cancel(victim.call, grpc::Status(grpc::StatusCode::CANCELLED, "no longer needed"));
  };
  // Nested one level deeper: cancelling `victim` runs this hook, which cancels `third` after it
  // was submitted but before it was sent. So only `second` gets a new stream.
  victim.then = [&] { session->cancel(third.call, grpc::Status(grpc::StatusCode::ABORTED, "from a completion")); };
  peer->answer(1, "one");
  pump();
  headers(1, trailers("0"), true);
  EXPECT_EQ(first.completions, 1);
  EXPECT_EQ(victim.completions, 1);
  EXPECT_EQ(third.completions, 1);
  EXPECT_EQ(third.call.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(second.completions, 0);
  ASSERT_EQ(peer->order, (std::vector<int32_t>{1, 3, 5})) << "victim was 3, second is 5, third never went out";
  EXPECT_EQ(peer->requests[5].body.substr(5), "second");
  peer->answer(5, "two");
  pump();
  headers(5, trailers("0"), true);
  EXPECT_EQ(second.call.answer, "two");
  EXPECT_EQ(second.completions, 1);
}

TEST_F(SessionTest, OwnerMayFreeTheCallInsideComplete) {
  start();
  auto owned = std::make_unique<TestCall>("mine");
  int completions = 0;
  // Replaces the usual callback. The count goes up first because the reset destroys the call and
  // the function object stored in it, after which nothing of the call may be touched.
  owned->call.on_complete = [&] {
    ++completions;
    owned.reset();
  };
  ASSERT_TRUE(session->submit(owned->call));
  pump();
  peer->answer(1, std::string(100000, 'z'));
  pump();
  headers(1, trailers("0"), true);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(session->open_calls(), 0u);
}

TEST_F(SessionTest, PingsAreCountedWhenAcknowledged) {
  start();
  EXPECT_EQ(session->pings_acknowledged(), 0u);
  session->ping();
  session->ping();
  // A ping is just queued until bytes are exchanged, and it counts when its acknowledgement
  // arrives, not when it is sent.
  EXPECT_EQ(session->pings_acknowledged(), 0u);
  pump();
  EXPECT_EQ(peer->pings_received, 2);
  EXPECT_EQ(session->pings_acknowledged(), 2u);
}

TEST_F(SessionTest, GarbageFromThePeerFailsTheSession) {
  start();
  TestCall& c = submit();
  pump();
  // A nine-byte frame header and four bytes of payload: length 4, type 9, no flags, stream 7.
  // CONTINUATION may only follow an unfinished header block, so this is an error of the whole
  // connection, not of one stream.
  peer->raw(std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x07junk", 13));  // CONTINUATION out of nowhere
  pump();
  EXPECT_FALSE(last_feed);
  EXPECT_FALSE(session->accepting());
  EXPECT_NE(session->problem(), "");
  EXPECT_EQ(c.completions, 0) << "the connection layer decides with close()";
  // The failed feed left the call open. close() is what ends it, with a status chosen by the owner
  // of the connection.
  session->close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broken"));
  EXPECT_EQ(c.completions, 1);
}

// ---------------------------------------------------------------- a real gRPC server

namespace storepb = ::veldra::store::v1;

// Returns a connected blocking socket that the caller has to close, or -1 with nothing left open.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Pumps the session over the socket until `done` or the time runs out.
bool pump_socket(Session& session, int fd, const std::function<bool()>& done, milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::string out;
  char buf[65536];
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    out.clear();
    session.drain_output(out);
    for (size_t sent = 0; sent < out.size();) {
      // A send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return; without it SIGPIPE would kill the test process.
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at `done` and the time limit again at least every 20 ms or
    // so when the server is silent.
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      session.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  return true;
}

TEST(SessionWithGrpcServer, FindDeviceAnswersAndStoreFailuresPassUnchanged) {
  test_support::FakeStore store;
  storepb::Device device;
  device.set_id("dev-1");
  device.set_asset_tag("rack 7 \xE2\x9C\x93");
  store.put_device(device);

  const int fd = connect_loopback(store.port());
  ASSERT_GE(fd, 0);
  std::deque<TestCall> calls;  // outlives the session, which completes what is still open
  SessionSettings settings;
  settings.scheme = "http";
  settings.authority = "127.0.0.1:" + std::to_string(store.port());
  settings.user_agent = "veldra-session-test";
  Session session(settings);

  const Metadata metadata = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
  // Runs one call to its end before returning, so calls follow each other on the same connection.
  // The pointer stays valid because the deque doesn't move its elements.
  auto find = [&](const std::string& id) {
    TestCall* c = &calls.emplace_back();
    storepb::FindDeviceRequest request;
    request.set_id(id);
    c->call.request = request.SerializeAsString();
    c->call.metadata = &metadata;
    // Longer than the ten seconds pump_socket waits, so a stuck exchange fails there and not
    // through the deadline.
    c->call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
    EXPECT_TRUE(session.submit(c->call));
    EXPECT_TRUE(pump_socket(
        session, fd, [&] { return c->completions > 0; }, milliseconds(10000)));
    return c;
  };

  auto found = find("dev-1");
  EXPECT_TRUE(session.established());
  ASSERT_TRUE(found->call.status.ok()) << found->call.status.error_message();
  ASSERT_TRUE(found->call.answer.has_value());
  storepb::FindDeviceResponse response;
  ASSERT_TRUE(response.ParseFromString(*found->call.answer));
  EXPECT_EQ(response.device().id(), "dev-1");
  EXPECT_EQ(response.device().asset_tag(), "rack 7 \xE2\x9C\x93");
  const auto recorded = store.calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].request_as<storepb::FindDeviceRequest>().id(), "dev-1");
  bool traced = false;
  // The server may record other metadata too, so the loop looks for one exact pair instead of
  // comparing the whole list.
  for (const auto& [name, value] : recorded[0].metadata) traced |= name == "traceparent" && value == metadata[0].second;
  EXPECT_TRUE(traced);

  auto missing = find("dev-2");
  EXPECT_EQ(missing->call.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing->call.status.error_message(), "device \"dev-2\" not found");

  // The percent sign and quotes check the message through gRPC's own encoder: it has to come back
  // exactly as set here.
  store.fail("FindDevice",
             grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "store is read-only: 50% done, \"soon\""));
  // Uses the id that was found before, so the failure can only come from the injected status.
  auto failed = find("dev-1");
  EXPECT_EQ(failed->call.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(failed->call.status.error_message(), "store is read-only: 50% done, \"soon\"");
  EXPECT_FALSE(failed->call.answer.has_value());

  TestCall* unknown = &calls.emplace_back("", "/veldra.store.v1.Store/NoSuchMethod");
  ASSERT_TRUE(session.submit(unknown->call));
  ASSERT_TRUE(pump_socket(
      session, fd, [&] { return unknown->completions > 0; }, milliseconds(10000)));
  EXPECT_EQ(unknown->call.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Three failed calls in a row leave the connection usable: each error belonged to its own
  // stream.
  EXPECT_EQ(session.open_calls(), 0u);
  EXPECT_TRUE(session.accepting());
  ::close(fd);
}

}  // namespace
}  // namespace veldra::store::h2
