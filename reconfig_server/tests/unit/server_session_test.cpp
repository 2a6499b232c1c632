// The server session driven by libnghttp2's client session in memory: each refusal of the gRPC
// framing with its exact words and metadata, answers of both shapes, streams, the drain's two
// GOAWAYs, a caller that goes away, and the PING policy.
#include "h2_server/server_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "h2_server/rules/grpc_request.h"

namespace veldra::h2_server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Drives a ServerSession from an nghttp2 client in the same process, without sockets. A test
// queues requests, resets or pings on Client, then calls pump(), which carries bytes to the
// session and back until both sides are silent. EchoRouter answers or holds the calls on the way,
// and the client's callbacks sort what comes back into an Answer by stream id. Nothing queued on
// the client reaches the session before the next pump(). The last tests call the timeout,
// escaping, base64 and message-reading rules directly, with no session.
std::string frame(const std::string& message, unsigned char flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  const auto size = static_cast<uint32_t>(message.size());
  // The length goes out big-endian whatever the host's byte order: "hello" gives the prefix 00 00
  // 00 00 05 and then its text, 10 bytes in total.
  out[1] = static_cast<char>(size >> 24);
  out[2] = static_cast<char>(size >> 16);
  out[3] = static_cast<char>(size >> 8);
  out[4] = static_cast<char>(size);
  return out + message;
}

// Echoes unary calls ("fail" fails them with a status that needs escaping), echoes each message of
// a stream, keeps /test/Hold calls unanswered.
class EchoRouter : public CallRouter {
 public:
  // Matching is exact and case-sensitive, so "/test/unary" falls through to unimplemented. Hold is
  // routed as unary because it differs just in how the handler treats it.
  Route route(std::string_view path) override {
    if (path == "/test/Unary" || path == "/test/Hold") return Route::unary;
    if (path == "/test/Stream") return Route::stream;
    return Route::unimplemented;
  }
  void unary(ServerCallPtr call) override {
    ++unary_calls;
    // Taken before the call can be moved into `held`, and overwritten by the next unary call.
    metadata = call->metadata();
    if (call->path() == "/test/Hold") {
      // Registered before the move below, which leaves `call` empty. The callback captures the
      // router, so the router must outlive the session: destroying a session with a held call runs
      // it.
      call->on_gone([this] { ++gone; });
      held.push_back(std::move(call));
    } else if (call->message() == "fail") {
      // The two bytes of the accented letter and the percent sign must be escaped on the wire,
      // while the spaces and digits must not. The third argument comes back in
      // grpc-status-details-bin.
      call->fail(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing: \xc3\xa9 100%", "details"));
    } else {
      call->finish(call->message());
    }
  }
  void stream_opened(const ServerCallPtr& call) override { streams.push_back(call); }
  void stream_message(ServerCall& call, std::string message) override { call.send("echo:" + message); }
  // An OK status passed to fail() is the normal end of a stream here: the client sees trailers
  // with grpc-status 0.
  void stream_half_closed(ServerCall& call) override { call.fail(grpc::Status::OK); }

  int unary_calls = 0;
  int gone = 0;
  Metadata metadata;
  std::vector<ServerCallPtr> held;
  std::vector<ServerCallPtr> streams;
};

// What one stream brought back. Where grpc-status lands depends on the shape of the answer: a
// refusal with no body has it in `headers` and leaves `trailers` empty, a served call has it in
// `trailers`.
struct Answer {
  std::map<std::string, std::string> headers;  // the first HEADERS
  std::map<std::string, std::string> trailers;
  std::string body;
  bool closed = false;
  uint32_t reset = 0;  // RST_STREAM's code from the server
  // Set when the first HEADERS also ends the stream, which is gRPC's trailers-only answer.
  bool headers_ended_stream = false;
};

// A client in memory, connected to the session by pump().
class Client {
 public:
  // nghttp2 keeps `this` as the user data of its callbacks, so a Client must stay at the address
  // where it was built. The session must be alive whenever pump() is called.
  explicit Client(ServerSession& server) : server_(server) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Client::on_close);
    nghttp2_session_client_new(&session_, cb, this);
    // The client session has taken its own copy of the callback table, so the table can be freed
    // at once.
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 wants SETTINGS as the client's first frame, so it is queued before a request can be.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    // Stream id 0 means the window of the whole connection, raised here from 65,535 bytes to 1
    // GiB. The stream windows keep their default and nghttp2 refills them as data arrives, so a 4
    // MiB answer takes many rounds of pump().
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  }
  // This body runs before the members are destroyed, so the nghttp2 session is gone before the
  // Body objects it points to.
  ~Client() { nghttp2_session_del(session_); }

  // A request on `path` whose body is exactly `body` (no message framing added).
  int32_t request(const std::string& path, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}, bool end = true) {
    // Pseudo-headers must come before ordinary ones, which is why `extra` is appended. It adds and
    // does not replace: an extra content-type travels as a second field after application/grpc.
    std::vector<std::pair<std::string, std::string>> h = {{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":authority", "test"},
                                                          {":path", path},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}};
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : h) {
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    // nghttp2 reads the body later, during pump(), through a raw pointer. Allocating it on the
    // heap keeps its address unchanged when the owner moves into `bodies_`.
    auto body_ptr = std::make_unique<Body>(Body{std::move(body), 0, end});
    nghttp2_data_provider provider{};
    provider.source.ptr = body_ptr.get();
    provider.read_callback = &Client::read_body;
    // Names and values are copied at submission because their flags are NONE, so `h` and `nv` may
    // end with this function. A client's stream ids are odd and rise by two: 1, 3, 5.
    const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, this);
    bodies_[id] = std::move(body_ptr);
    return id;
  }
  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void ping() {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, data);
  }
  // More body for a request opened with end=false, then its end.
  void send_more(int32_t id, const std::string& bytes) {
    bodies_[id]->bytes += bytes;
    bodies_[id]->end = true;
    nghttp2_session_resume_data(session_, id);
  }

  // Moves bytes both ways until neither side has anything to say; false when the server ended.
  bool pump() {
    bool alive = true;
    // The bound keeps a test from hanging if the two sides never stop answering each other.
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      const uint8_t* data = nullptr;
      ssize_t n = 0;
      std::string to_server;
      // The pointer nghttp2 returns is valid until the next call, so each chunk is appended to a
      // string before asking for more.
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
        to_server.append(reinterpret_cast<const char*>(data), n);
      if (!to_server.empty()) {
        moved = true;
        // feed() stands first so that it still runs after an earlier round returned false; once
        // false, `alive` stays false.
        alive = server_.feed(to_server) && alive;
      }
      std::string to_client;
      // Drained after feeding, so answers the handler gave during feed() go back in the same
      // round. Calls finished by the test between pumps are picked up here too.
      server_.drain_output(to_client);
      if (!to_client.empty()) {
        moved = true;
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(to_client.data()), to_client.size());
      }
      if (!moved) break;
    }
    return alive;
  }

  std::map<int32_t, Answer> answers;
  std::vector<std::pair<int32_t, uint32_t>> goaways;  // last stream id, error code
  std::string goaway_debug;

 private:
  // `from` is the index of the next byte to send and never passes bytes.size(), so the subtraction
  // in read_body cannot wrap.
  struct Body {
    std::string bytes;
    size_t from;
    bool end;
  };
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    const size_t n = std::min(length, body.bytes.size() - body.from);
    std::copy_n(body.bytes.data() + body.from, n, buf);
    body.from += n;
    // With `end` set, EOF goes with the last bytes, or with none for an empty body. Without it,
    // the last bytes go out plainly and the next call, with n == 0, defers: a 6-byte body returns
    // 6, then NGHTTP2_ERR_DEFERRED, and the request stays open.
    if (body.from == body.bytes.size()) {
      if (body.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
  static Client& self(void* p) { return *static_cast<Client*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                       size_t vl, uint8_t, void* p) {
    Answer& a = self(p).answers[f->hd.stream_id];
    // nghttp2 labels the first header block of an answer RESPONSE and a later one HEADERS, so the
    // category separates trailers from headers. A repeated name keeps its last value.
    auto& into = f->headers.cat == NGHTTP2_HCAT_HEADERS ? a.trailers : a.headers;
    into[std::string(reinterpret_cast<const char*>(n), nl)] = std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* p) {
    self(p).answers[id].body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self(p).goaways.emplace_back(f->goaway.last_stream_id, f->goaway.error_code);
      // The debug data belongs to nghttp2's frame and is copied out; with several GOAWAYs the last
      // one's text remains, while `goaways` keeps them in order of arrival.
      self(p).goaway_debug.assign(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len);
    }
    if (f->hd.type == NGHTTP2_RST_STREAM) self(p).answers[f->hd.stream_id].reset = f->rst_stream.error_code;
    // The category check leaves out real trailers, which also end the stream.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_RESPONSE &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self(p).answers[f->hd.stream_id].headers_ended_stream = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* p) {
    // nghttp2 reports a close once both directions have ended, or when the stream is reset.
    self(p).answers[id].closed = true;
    return 0;
  }

  ServerSession& server_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
};

class ServerSessionTest : public ::testing::Test {
 protected:
  // The order of these members matters. The server refers to the router and its clock reads `now`,
  // so both are built before it and destroyed after it; the client refers to the server and goes
  // first.
  EchoRouter router;
  std::chrono::steady_clock::time_point now{};
  // The session's time stands still until a test adds to `now`, so the PING intervals are exact
  // and cost no waiting.
  ServerSession server{SessionOptions{.clock = [this] { return now; }}, router};
  Client client{server};
};

TEST_F(ServerSessionTest, RefusalsOfTheFramingWithTheirWordsAndMetadata) {
  constexpr size_t LIMIT = 4 * 1024 * 1024;
  // Starting from five zero bytes, 0x40 in the second-highest length byte is 4,194,304, and the 1
  // in the lowest makes it one more than LIMIT.
  std::string over_prefix = frame("");
  over_prefix[1] = 0;
  over_prefix[2] = 0x40;  // 4,194,305 bytes declared, none sent
  over_prefix[4] = 1;
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status;
    std::string message;                       // as sent: percent-encoded
    std::map<std::string, std::string> extra;  // further headers the answer carries
  };
  // The cases share one connection and run in order, so case i gets stream id 2i + 1. The checks
  // after the loop rely on that: inserting a row shifts ids 21 and 23. The over-limit row expects
  // 11 and not the 13 of a cut message, so the declared length alone must cause the refusal.
  const std::vector<Case> cases = {
      {"unknown path", "/test/unary", frame("x"), {}, "12", "", {}},
      {"gzip",
       "/test/Unary",
       frame("x", 1),
       {{"grpc-encoding", "gzip"}},
       "12",
       "Content is compressed with `gzip` which isn't supported",
       {{"grpc-accept-encoding", "identity"}}},
      {"compressed flag, no encoding",
       "/test/Unary",
       frame("x", 1),
       {},
       "13",
       "protocol error: received message with compressed-flag but no grpc-encoding was specified",
       {}},
      {"flag 2",
       "/test/Unary",
       frame("x", 2),
       {},
       "13",
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending "
       "request",
       {}},
      {"declared length over the limit",
       "/test/Unary",
       over_prefix,
       {},
       "11",
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes",
       {}},
      {"cut inside a message",
       "/test/Unary",
       frame("hello").substr(0, 7),
       {},
       "13",
       "Unexpected EOF decoding stream.",
       {}},
      {"cut inside the prefix", "/test/Unary", std::string(3, '\0'), {}, "13", "Unexpected EOF decoding stream.", {}},
      {"no message", "/test/Unary", "", {}, "13", "Missing request message.", {}},
      {"identity is served", "/test/Unary", frame("x"), {{"grpc-encoding", "identity"}}, "0", "", {}},
      {"one empty message", "/test/Unary", frame(""), {}, "0", "", {}},
      {"the first of two messages", "/test/Unary", frame("one") + frame("two"), {}, "0", "", {}},
      {"a message of the limit", "/test/Unary", frame(std::string(LIMIT, 'a')), {}, "0", "", {}},
  };
  for (const Case& c : cases) {
    const int32_t id = client.request(c.path, c.body, c.headers);
    // A refusal concerns its own stream; the connection must stay alive for the next case.
    ASSERT_TRUE(client.pump()) << c.name;
    const Answer& a = client.answers[id];
    EXPECT_EQ(a.headers.at(":status"), "200") << c.name;
    EXPECT_EQ(a.headers.at("content-type"), "application/grpc") << c.name;
    const auto& status_from = c.status == "0" ? a.trailers : a.headers;
    EXPECT_EQ(status_from.at("grpc-status"), c.status) << c.name;
    // An absent grpc-message and an empty one count as the same.
    EXPECT_EQ(status_from.contains("grpc-message") ? status_from.at("grpc-message") : "", c.message) << c.name;
    for (const auto& [name, value] : c.extra) EXPECT_EQ(a.headers.at(name), value) << c.name;
    if (c.status != "0") {
      EXPECT_TRUE(a.headers_ended_stream) << c.name << ": trailers-only";
      EXPECT_EQ(a.body, "") << c.name;
    }
    EXPECT_TRUE(a.closed) << c.name;
  }
  EXPECT_EQ(client.answers[21].body, frame("one")) << "further messages are dropped";
  // The echo comes back framed, hence the 5 bytes of prefix on top of the limit.
  EXPECT_EQ(client.answers[23].body.size(), LIMIT + 5);
  // The four are identity, the empty message, the first of two, and the message of the limit.
  EXPECT_EQ(router.unary_calls, 4) << "only the requests served reach the handler";
}

TEST_F(ServerSessionTest, StatusesAreEscapedAndMetadataReachesTheHandler) {
  const int32_t id = client.request("/test/Unary", frame("fail"), {{"traceparent", "00-abc-01"}, {"x-extra", "1"}});
  client.pump();
  const Answer& a = client.answers[id];
  EXPECT_EQ(a.headers.at("grpc-status"), "5");
  EXPECT_EQ(a.headers.at("grpc-message"), "no such thing: %C3%A9 100%25");
  EXPECT_EQ(a.headers.at("grpc-status-details-bin"), base64_encode("details"));
  // The match is exact: the pseudo-headers, content-type and te that the client also sent must not
  // appear in the handler's metadata.
  EXPECT_THAT(router.metadata, ElementsAre(Pair("traceparent", "00-abc-01"), Pair("x-extra", "1")));
}

TEST_F(ServerSessionTest, ARequestThatIsNotGrpcGets415) {
  const int32_t id = client.request("/test/Unary", frame("x"), {{"content-type", "text/plain"}});
  client.pump();
  // The client's own content-type comes first; the server reads the last one it is given.
  EXPECT_EQ(client.answers[id].headers.at(":status"), "415");
  EXPECT_EQ(router.unary_calls, 0);
}

TEST_F(ServerSessionTest, StreamsEchoEachMessageThenEndWithOk) {
  const int32_t id = client.request("/test/Stream", frame("a") + frame("b"));
  client.pump();
  const Answer& a = client.answers[id];
  // The body ends with its two messages before the client half-closes, so both echoes must precede
  // the OK trailers.
  EXPECT_EQ(a.body, frame("echo:a") + frame("echo:b"));
  EXPECT_EQ(a.trailers.at("grpc-status"), "0");
}

TEST_F(ServerSessionTest, ARefusedRequestStillSendingIsResetWithNoError) {
  const int32_t id = client.request("/test/Unary", frame("x", 2), {}, /*end=*/false);
  client.pump();
  EXPECT_EQ(client.answers[id].headers.at("grpc-status"), "13");
  EXPECT_EQ(client.answers[id].reset, NGHTTP2_NO_ERROR);
  // The client never ends its body, so its side of the stream stays open and just a reset from the
  // server can close it.
  EXPECT_TRUE(client.answers[id].closed);
  EXPECT_EQ(server.open_streams(), 0u);
}

TEST_F(ServerSessionTest, DrainSendsTwoGoawaysAndLetsCallsInProgressFinish) {
  const int32_t held = client.request("/test/Hold", frame("h"));
  client.pump();
  ASSERT_EQ(router.held.size(), 1u);
  server.begin_drain();
  // One pump() is enough for the whole exchange: the first GOAWAY and its PING go out, nghttp2
  // answers the PING by itself, and the second GOAWAY follows in a later round.
  client.pump();
  // First the largest stream id (with a PING), then, once the PING is answered, the last one taken.
  ASSERT_THAT(client.goaways, ElementsAre(Pair(INT32_MAX, NGHTTP2_NO_ERROR), Pair(held, NGHTTP2_NO_ERROR)));
  EXPECT_FALSE(server.drained()) << "a call is still in progress";
  // Finishing is done outside feed(), so the answer waits in the session until the next pump().
  router.held[0]->finish("done");
  client.pump();
  EXPECT_EQ(client.answers[held].body, frame("done"));
  EXPECT_TRUE(server.drained());
}

TEST_F(ServerSessionTest, ACallWhoseCallerGoesAwayIsToldOnceAndItsAnswerDropped) {
  const int32_t reset = client.request("/test/Hold", frame("a"));
  client.request("/test/Hold", frame("b"));
  client.pump();
  ASSERT_EQ(router.held.size(), 2u);
  client.reset(reset);
  client.pump();
  // Two calls are held but one was reset, so a count of 1 also shows that the other was left
  // alone.
  EXPECT_EQ(router.gone, 1);
  EXPECT_TRUE(router.held[0]->gone());
  router.held[0]->finish("late");  // nothing: the stream is gone
  client.pump();
  EXPECT_EQ(client.answers[reset].body, "");
  {
    // The connection ends with a call still open: it is told too.
    EchoRouter other;
    // Held by pointer so that it can be destroyed while `other` still owns the call. `peer` keeps
    // a reference to it and must not be pumped after that.
    auto session = std::make_unique<ServerSession>(SessionOptions{}, other);
    Client peer(*session);
    peer.request("/test/Hold", frame("c"));
    peer.pump();
    ASSERT_EQ(other.held.size(), 1u);
    session.reset();
    EXPECT_EQ(other.gone, 1);
    other.held[0]->finish("after");  // must not touch the freed session
  }
}

TEST_F(ServerSessionTest, PingsTooOftenWithoutDataGetGoawayEnhanceYourCalm) {
  for (int i = 0; i < 3; ++i) {
    client.ping();
    client.pump();
    now += std::chrono::minutes(6);  // far enough apart: no strike
  }
  EXPECT_TRUE(client.goaways.empty());
  // The first ping after a pause is no strike; the two after it are; the third strike is one too many.
  for (int i = 0; i < 3; ++i) {
    client.ping();
    client.pump();
    now += std::chrono::seconds(1);
  }
  EXPECT_TRUE(client.goaways.empty());
  client.ping();
  client.pump();
  ASSERT_EQ(client.goaways.size(), 1u);
  EXPECT_EQ(client.goaways[0].second, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(client.goaway_debug, "too_many_pings");
}

TEST_F(ServerSessionTest, HeadersOverTheBoundResetTheStream) {
  // The one oversized value is 20,000 bytes; the request must fail before the handler is called.
  const int32_t id = client.request("/test/Unary", frame("x"), {{"x-big", std::string(20000, 'a')}});
  client.pump();
  EXPECT_NE(client.answers[id].reset, 0u);
  EXPECT_EQ(router.unary_calls, 0);
}

TEST_F(ServerSessionTest, BytesThatAreNotHttp2EndTheSession) {
  EchoRouter other;
  ServerSession session(SessionOptions{}, other);
  // An HTTP/2 connection opens with a fixed preface starting "PRI", so these bytes differ from the
  // first letter on. The session is fed by hand because nghttp2's client would always write a
  // valid preface.
  EXPECT_FALSE(session.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(session.problem().empty());
}

// ---- The rules, one by one.

TEST(GrpcTimeoutTest, EveryUnitAndWhatIsIgnored) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  };
  // The unit letters are case-sensitive: M is minutes, m is milliseconds. The number has at most
  // eight digits, with no sign or space. 99,999,999 hours is about 3.6e20 nanoseconds, past the
  // 9.2e18 a 64-bit count can hold, so the result is capped at 87,600 hours, about 3.2e17.
  const std::vector<Case> cases = {
      {"1H", hours(1)},
      {"2M", minutes(2)},
      {"3S", seconds(3)},
      {"200m", milliseconds(200)},
      {"5u", microseconds(5)},
      {"7n", nanoseconds(7)},
      {"12345678S", seconds(12345678)},
      {"123456789S", std::nullopt},  // nine digits
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"1x", std::nullopt},
      {"-1S", std::nullopt},
      {" 1S", std::nullopt},
      {"", std::nullopt},
      {"99999999H", duration_cast<nanoseconds>(hours(24 * 365 * 10))},  // capped, not overflowed
  };
  for (const Case& c : cases) EXPECT_EQ(parse_grpc_timeout(c.text), c.want) << c.text;
}

TEST(PercentEncodeTest, PrintableAsciiStaysTheRestIsEscaped) {
  EXPECT_EQ(percent_encode("plain text ~!"), "plain text ~!");
  // The percent sign is printable but must be escaped too, or the receiver could not tell it from
  // an escape. The space stays, and hex digits are upper case.
  EXPECT_EQ(percent_encode("50% \n\xff"), "50%25 %0A%FF");
}

TEST(Base64Test, AllPaddings) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // Bytes over 0x7F must be treated as unsigned. FF FE splits into 63, 63 and 56, which are '/',
  // '/' and '4' in the standard alphabet, plus one '=' of padding.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe", 2)), "//4=");
}

TEST(MessageReaderTest, MessagesSplitAnywhereComeWholeAndInOrder) {
  const std::string body = frame("first") + frame("") + frame("third");
  // The body is 10 + 5 + 10 = 25 bytes, so there are 26 cuts. Cut 3 falls inside a prefix, cut 7
  // inside a text, cut 10 between messages, and cuts 0 and 25 make one of the appends empty.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    MessageReader reader(100, /*keep_only_first=*/false);
    ASSERT_TRUE(reader.append(body.substr(0, cut)).ok());
    ASSERT_TRUE(reader.append(body.substr(cut)).ok());
    std::vector<std::string> got;
    while (auto m = reader.next()) got.push_back(*m);
    // The empty message in the middle is a present value, not the end of the messages, so the loop
    // above must go past it to "third".
    EXPECT_THAT(got, ElementsAre("first", "", "third")) << cut;
    EXPECT_TRUE(reader.at_end().ok());
  }
  MessageReader unary(100, /*keep_only_first=*/true);
  ASSERT_TRUE(unary.append(body).ok());
  EXPECT_EQ(unary.next(), "first");
  EXPECT_EQ(unary.next(), std::nullopt);
  // Dropped messages are still counted, so a caller can tell that more than one arrived.
  EXPECT_EQ(unary.completed(), 3u);
}

}  // namespace
}  // namespace veldra::h2_server
