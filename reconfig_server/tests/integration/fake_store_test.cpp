// The test infrastructure itself: the fake store's answers and scripting, Redis and the subscriber.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "harness/redis_server.h"
#include "harness/subscriber.h"
#include "store_double/fake_store.h"
#include "text/md5.h"

namespace veldra::test_support {
namespace {

using ::testing::ElementsAre;

// Each test owns a fresh FakeStore, drives it through real gRPC over loopback, then compares what
// the client received with what the store kept and recorded. Because nothing carries over between
// tests, they can assert exact ids such as file-1 and exact call counts. Tests that need their own
// metadata, deadline or threads build a ClientContext by hand; the others go through call() or
// upload().
class FakeStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<storepb::Store::Stub> stub() {
    // The channel is made on first use and shared by later stubs of the test. The port is read
    // only at that moment, so a channel outlives a restart of the store only if the port stays the
    // same.
    if (!channel_) {
      grpc::ChannelArguments args;
      // Retries by the channel could hide a failure that a test provokes, or make one call reach
      // the store more than once.
      args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
      channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(store_.port()),
                                           grpc::InsecureChannelCredentials(), args);
    }
    return storepb::Store::NewStub(channel_);
  }

  // Request and Response are deduced from the member pointer as well as from the arguments, so a
  // request that does not belong to the method fails to compile.
  template <class Request, class Response>
  grpc::Status call(grpc::Status (storepb::Store::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                    const Request& request, Response* response) {
    // A ClientContext serves a single call, hence a new one each time. The deadline turns a call
    // that hangs into a failed status.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    // The temporary stub lives until the end of this full expression, so the raw pointer stays
    // valid for the whole blocking call.
    return (stub().get()->*method)(&context, request, response);
  }

  // Sends the messages in order on one client stream and returns the store's single answer. The
  // response is meaningful only when *status is OK, so check that first.
  storepb::StreamUploadedFileResponse upload(const std::vector<storepb::StreamUploadedFileRequest>& messages,
                                             grpc::Status* status) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    storepb::StreamUploadedFileResponse response;
    auto writer = stub()->StreamUploadedFile(&context, &response);
    // The result of Write is ignored because a stream that breaks midway is reported by Finish.
    for (const auto& message : messages) writer->Write(message);
    // Half-closes the stream. Without it a handler reading to the end of the messages would keep
    // waiting, and Finish would block until the deadline.
    writer->WritesDone();
    *status = writer->Finish();
    return response;
  }

  // Declared before the channel, so it is destroyed after it.
  FakeStore store_;
  std::shared_ptr<grpc::Channel> channel_;
};

storepb::FindDeviceRequest find_device(const std::string& id) {
  storepb::FindDeviceRequest request;
  request.set_id(id);
  return request;
}

TEST_F(FakeStoreTest, RecordsTheMetadataEachCallCarried) {
  storepb::Device device;
  device.set_id("dev-1");
  store_.put_device(device);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  context.AddMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  context.AddMetadata("tracestate", "rojo=00f067aa0ba902b7");
  // A repeated key must arrive as two entries in sending order, neither merged nor overwritten.
  context.AddMetadata("tracestate", "congo=t61rcWkgMzE");
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at the leading zero and be empty. The -bin suffix is what lets gRPC carry bytes that are not
  // text.
  context.AddMetadata("grpc-trace-bin", std::string("\x00\x01\x02", 3));
  storepb::FindDeviceResponse response;
  ASSERT_TRUE(stub()->FindDevice(&context, find_device("dev-1"), &response).ok());

  const auto calls = store_.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::pair<std::string, std::string>> trace;
  for (const auto& entry : calls[0].metadata) {
    // gRPC adds metadata of its own, such as the user agent, so only trace entries are compared.
    // The rfind with position 0 is a prefix test.
    if (entry.first.rfind("trace", 0) == 0 || entry.first == "grpc-trace-bin") trace.push_back(entry);
  }
  // gRPC 1.51 keeps grpc-trace-bin for a tracing plugin of its own: a handler never sees it (sent by
  // hand over HTTP/2 it is missing too). The service passes it on if a later version hands it over.
  EXPECT_THAT(
      trace, ElementsAre(std::pair<std::string, std::string>{"traceparent",
                                                             "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                         std::pair<std::string, std::string>{"tracestate", "rojo=00f067aa0ba902b7"},
                         std::pair<std::string, std::string>{"tracestate", "congo=t61rcWkgMzE"}));
}

TEST_F(FakeStoreTest, AnswersRecordsByIdAndNotFoundNamingKindAndId) {
  storepb::Device device;
  device.set_id("dev-1");
  store_.put_device(device);

  storepb::FindDeviceResponse found;
  ASSERT_TRUE(call(&storepb::Store::Stub::FindDevice, find_device("dev-1"), &found).ok());
  EXPECT_EQ(found.device().id(), "dev-1");

  storepb::FindDeviceResponse missing;
  const grpc::Status status = call(&storepb::Store::Stub::FindDevice, find_device("dev-2"), &missing);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "device \"dev-2\" not found");

  // The call that ended in NOT_FOUND is recorded just like the one that succeeded.
  EXPECT_THAT(store_.methods(), ElementsAre("FindDevice", "FindDevice"));
  EXPECT_EQ(store_.requests<storepb::FindDeviceRequest>("FindDevice").at(1).id(), "dev-2");
}

TEST_F(FakeStoreTest, KeepsOneDeviceConfigPerContentWithItsDigest) {
  storepb::DeviceConfig config;
  config.set_agent_id("agent-1");
  // This id must not influence the result: the digest checked below is taken over the config
  // without an id.
  config.set_id("ignored");
  storepb::CreateOrFindDeviceConfigRequest request;
  *request.mutable_device_config() = config;

  storepb::CreateOrFindDeviceConfigResponse first, second;
  ASSERT_TRUE(call(&storepb::Store::Stub::CreateOrFindDeviceConfig, request, &first).ok());
  ASSERT_TRUE(call(&storepb::Store::Stub::CreateOrFindDeviceConfig, request, &second).ok());
  // The request holds its own copy, so clearing the id here changes only the expected digest.
  config.clear_id();
  const std::string digest = md5_digest(config.SerializeAsString());
  EXPECT_EQ(first.hash_md5(), digest);
  // The digest is 16 raw bytes, not 32 hexadecimal digits.
  EXPECT_EQ(first.hash_md5().size(), 16u);
  EXPECT_EQ(first.device_config().id(), FakeStore::config_id(config));
  EXPECT_EQ(first.device_config().id().rfind("cfg-", 0), 0u);
  EXPECT_EQ(second.device_config().id(), first.device_config().id());
  EXPECT_EQ(store_.device_configs().size(), 1u);

  storepb::FindDeviceConfigRequest find;
  find.set_id(first.device_config().id());
  storepb::FindDeviceConfigResponse stored;
  ASSERT_TRUE(call(&storepb::Store::Stub::FindDeviceConfig, find, &stored).ok());
  EXPECT_EQ(stored.hash_md5(), digest);
  EXPECT_EQ(stored.device_config().agent_id(), "agent-1");

  // Only the agent changes and the caller's id stays "ignored", so the new stored id can come only
  // from the different content.
  request.mutable_device_config()->set_agent_id("agent-2");
  storepb::CreateOrFindDeviceConfigResponse other;
  ASSERT_TRUE(call(&storepb::Store::Stub::CreateOrFindDeviceConfig, request, &other).ok());
  EXPECT_NE(other.device_config().id(), first.device_config().id());
  EXPECT_EQ(store_.device_configs().size(), 2u);
}

TEST_F(FakeStoreTest, FindsFilesByIdsOrByNameDigestAndLength) {
  storepb::FileInfo a;
  a.set_filename("a.lua");
  a.set_size(3);
  // The returned record replaces the local one to pick up the id the store assigned; the file
  // below brings its own id and keeps it.
  a = store_.put_file(a, "abc");
  storepb::FileInfo b;
  b.set_id("fixed");
  b.set_filename("b.lua");
  store_.put_file(b, "xyz");

  storepb::FindFileInfosRequest by_ids;
  // Asked in the order fixed, unknown, file-1, the store answers fixed, file-1: the unknown id is
  // skipped without an error, and the order follows the request rather than the order of storing.
  for (const char* id : {"fixed", "unknown", a.id().c_str()}) by_ids.mutable_filter()->add_ids(id);
  storepb::FindFileInfosResponse listed;
  ASSERT_TRUE(call(&storepb::Store::Stub::FindFileInfos, by_ids, &listed).ok());
  ASSERT_EQ(listed.file_infos_size(), 2);
  EXPECT_EQ(listed.file_infos(0).id(), "fixed");
  EXPECT_EQ(listed.file_infos(1).id(), "file-1");

  struct Case {
    std::string filename, contents;
    uint32_t length;
    int expected;
  };
  // The first row matches the stored a.lua. The second changes only the digest, the third pairs
  // one file's name with the other's contents, and the last changes only the length from 3 to 4,
  // so a match on some of the criteria is not enough.
  for (const Case& c : {Case{"a.lua", "abc", 3, 1}, Case{"a.lua", "abd", 3, 0}, Case{"b.lua", "abc", 3, 0},
                        Case{"a.lua", "abc", 4, 0}}) {
    storepb::FindFileInfosRequest request;
    request.mutable_filter()->set_filename(c.filename);
    request.mutable_filter()->set_hash(md5_digest(c.contents));
    request.mutable_filter()->set_length(c.length);
    storepb::FindFileInfosResponse response;
    ASSERT_TRUE(call(&storepb::Store::Stub::FindFileInfos, request, &response).ok());
    EXPECT_EQ(response.file_infos_size(), c.expected) << c.filename << " " << c.contents << " " << c.length;
  }
}

TEST_F(FakeStoreTest, StoresUploadedStreamAndRecordsEveryMessage) {
  storepb::StreamUploadedFileRequest first, second;
  first.mutable_file_info()->set_filename("s.lua");
  first.mutable_file_info()->set_size(6);
  first.set_chunk("abc");
  // Only the first message carries the file info; this one adds just its chunk, and the stored
  // contents must be the two joined.
  second.set_chunk("def");
  grpc::Status status;
  const auto response = upload({first, second}, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.file_info().id(), "file-1");
  EXPECT_EQ(response.file_info().filename(), "s.lua");
  EXPECT_EQ(response.file_info().size(), 6u);
  ASSERT_EQ(store_.files().size(), 1u);
  EXPECT_EQ(store_.files()[0].contents, "abcdef");

  const auto calls = store_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "StreamUploadedFile");
  // A stream counts as one recorded call holding both messages, and request_as yields the first of
  // them.
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].request_as<storepb::StreamUploadedFileRequest>().chunk(), "abc");
}

TEST_F(FakeStoreTest, ScriptedFailureOmissionAndAnswer) {
  storepb::Device device;
  device.set_id("dev-1");
  store_.put_device(device);
  storepb::FindDeviceResponse response;

  // The device is stored, so the denial can come only from the script, which takes precedence over
  // the records.
  store_.fail("FindDevice", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  grpc::Status status = call(&storepb::Store::Stub::FindDevice, find_device("dev-1"), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "no");

  store_.reset_behaviours();
  store_.omit_record("FindDevice");
  // Emptied so that the check below depends on the coming answer alone.
  response.Clear();
  ASSERT_TRUE(call(&storepb::Store::Stub::FindDevice, find_device("dev-1"), &response).ok());
  EXPECT_FALSE(response.has_device());

  store_.reset_behaviours();
  store_.on<storepb::FindDeviceRequest, storepb::FindDeviceResponse>(
      "FindDevice", [](const storepb::FindDeviceRequest& request, storepb::FindDeviceResponse* answer) {
        answer->mutable_device()->set_id(request.id() + "-scripted");
        return grpc::Status::OK;
      });
  // No device "x" was stored, so this answer is built entirely by the scripted handler.
  ASSERT_TRUE(call(&storepb::Store::Stub::FindDevice, find_device("x"), &response).ok());
  EXPECT_EQ(response.device().id(), "x-scripted");

  // A misspelt method name throws at once instead of leaving a script that no call would ever
  // meet.
  EXPECT_THROW(store_.fail("FindDevices", grpc::Status::CANCELLED), std::invalid_argument);
}

TEST_F(FakeStoreTest, ServesManyOverlappingCalls) {
  constexpr int CALLS = 200;
  // Each answer waits until every call is in flight, so this passes only if all 200 overlap.
  std::mutex mutex;
  std::condition_variable all_arrived;
  int in_flight = 0;
  store_.on<storepb::NoopRequest, storepb::NoopResponse>("Noop", [&](const auto&, auto*) {
    std::unique_lock lock(mutex);
    ++in_flight;
    all_arrived.notify_all();
    // Waiting releases the mutex, which lets the other handlers in to count themselves; the 200th
    // arrival makes the condition true for all. The 20 s bound lies below the client's 30 s
    // deadline, so missing overlap shows up as ABORTED with its message rather than as an expired
    // deadline.
    const bool overlapped = all_arrived.wait_for(lock, 20s, [&] { return in_flight >= CALLS; });
    return overlapped ? grpc::Status::OK : grpc::Status(grpc::StatusCode::ABORTED, "calls did not overlap");
  });
  // Made once before the threads start, since stub() fills channel_ without a lock and calling it
  // from the tasks would be a data race.
  auto shared_stub = stub();
  std::vector<std::future<grpc::Status>> results;
  for (int i = 0; i < CALLS; ++i) {
    // The async policy is essential: deferred tasks would run one by one inside get(), and the
    // first would wait for calls that had not begun.
    results.push_back(std::async(std::launch::async, [&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 30s);
      storepb::NoopResponse response;
      return shared_stub->Noop(&context, storepb::NoopRequest(), &response);
    }));
  }
  for (auto& result : results) {
    const grpc::Status status = result.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(store_.methods().size(), static_cast<size_t>(CALLS));
}

TEST_F(FakeStoreTest, DelaysAnAnswerAndCutsTheDelayShortOnStop) {
  // Longer than the client's 30 s deadline, so the call cannot succeed by sitting the delay out.
  store_.delay("Noop", 60s);
  auto pending = std::async(std::launch::async, [stub = stub()] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    storepb::NoopResponse response;
    return stub->Noop(&context, storepb::NoopRequest(), &response);
  });
  // The call must have reached the store before it is stopped; otherwise it could fail merely for
  // finding no server.
  ASSERT_TRUE(store_.wait_for_calls(1, 10s));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the answer must wait";
  store_.stop();
  EXPECT_FALSE(pending.get().ok());
}

TEST_F(FakeStoreTest, RestartsOnTheSamePortKeepingItsFleet) {
  storepb::Device device;
  device.set_id("dev-1");
  store_.put_device(device);
  const uint16_t port = store_.port();
  store_.stop();
  EXPECT_FALSE(store_.serving());
  storepb::FindDeviceResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2s);
  // The channel is first made here, so the port is read while the store is stopped. With nothing
  // listening, the call has to fail.
  EXPECT_FALSE(stub()->FindDevice(&context, find_device("dev-1"), &response).ok());

  store_.restart();
  EXPECT_EQ(store_.port(), port);
  grpc::ClientContext again;
  again.set_deadline(std::chrono::system_clock::now() + 10s);
  // After the failed attempt the channel may still be backing off before it reconnects. Waiting
  // for readiness keeps this call pending until then, where it would otherwise fail at once as
  // unavailable.
  again.set_wait_for_ready(true);
  ASSERT_TRUE(stub()->FindDevice(&again, find_device("dev-1"), &response).ok());
  EXPECT_EQ(response.device().id(), "dev-1");
}

TEST(RedisSupportTest, SubscriberReceivesExactBytesAndStaysQuietOtherwise) {
  RedisServer redis("s3cret");
  Subscriber subscriber(redis.port(), "d:tunnelOutbox:*", redis.password());
  EXPECT_TRUE(subscriber.quiet_for(100ms));
  EXPECT_FALSE(redis_answers_ping(redis.port(), std::nullopt, 1s)) << "the password must be required";

  // Publish through a second connection, with bytes that are not text.
  const std::string payload("\x00\xff\n\x01zz", 6);
  {
    redisContext* context = redisConnect("127.0.0.1", redis.port());
    ASSERT_TRUE(context != nullptr && !context->err);
    // This connection must authenticate before it may publish. Replies are freed unread: a refused
    // command would show up below as a message that never arrives.
    freeReplyObject(redisCommand(context, "AUTH %s", "s3cret"));
    // The %b format takes a pointer and a size_t length, so the payload's leading zero byte does
    // not cut it short as %s would.
    freeReplyObject(redisCommand(context, "PUBLISH %s %b", "d:tunnelOutbox:dev-1", payload.data(), payload.size()));
    // This channel lies outside the subscribed pattern, and the final quiet check proves that it
    // is not delivered. The length is spelt size_t{1} because a plain int passed through variadic
    // arguments could be read with the wrong width.
    freeReplyObject(redisCommand(context, "PUBLISH %s %b", "other:dev-1", "x", size_t{1}));
    redisFree(context);
  }
  const auto message = subscriber.next(5s);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->channel, "d:tunnelOutbox:dev-1");
  EXPECT_EQ(message->payload, payload);
  EXPECT_TRUE(subscriber.quiet_for(200ms));
}

}  // namespace
}  // namespace veldra::test_support
