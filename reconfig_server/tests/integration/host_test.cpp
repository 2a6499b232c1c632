// The gRPC host of the real binary: routing, framework refusals, size limit and reflection.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "harness/h2_call.h"
#include "harness/service_fixture.h"

namespace veldra::test_support {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace reflection = ::grpc::reflection::v1;

// Runs the service binary and checks how its gRPC host answers before a handler does any work. A
// fixture starts the service without Redis and empties the call record of the fake store. Each
// case then sends a request as raw message bytes, as a hand-made HTTP/2 body or through a
// reflection stub, and compares the status with the expected one. Most refusal cases end by
// reading the store's call record, since an empty record shows that the request stopped at the
// host. The record has to be cleared after start-up, or the start-up calls would spoil that check.
constexpr const char* NOOP = "/veldra.reconfig.v1.Reconfig/Noop";
constexpr const char* RECONFIGURE_DEVICE = "/veldra.reconfig.v1.Reconfig/ReconfigureDevice";
constexpr size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;

// A serving service per test; none of these cases needs Redis.
class HostTest : public ServiceTest {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the cases can use service_
  // without a null check.
  void SetUp() override {
    service_ = start_service({.with_redis = false});
    ASSERT_NE(service_, nullptr);
    store().clear_calls();  // drop the start-up probe
  }

  ServiceProcess* service_ = nullptr;
};

using NoopTest = ServiceTest;

// Runs on the plain service fixture rather than HostTest, because it starts its own service and
// then takes the store away from it.
TEST_F(NoopTest, NeedsNeitherStoreNorRedis) {
  // REDIS_URL names a port where nothing listens, and the store goes away after start-up.
  ServiceProcess* service = start_service({.with_redis = false});
  ASSERT_NE(service, nullptr);
  store().stop();
  // Without this the calls recorded during start-up would fail the final check, which is meant to
  // speak of Noop alone.
  store().clear_calls();
  for (int i = 0; i < 3; ++i) {
    const grpc::Status status = service->noop();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  // The request's content is ignored too.
  EXPECT_TRUE(call_raw(service->channel(), NOOP, unknown_field_message(64)).status.ok());
  EXPECT_THAT(store().methods(), IsEmpty());
}

// gRPC matches the path exactly, including case. The list therefore varies one detail at a time: a
// lower-case method, a trailing slash, an unknown or empty method, another case in the service
// name, and services of other packages.
TEST_F(HostTest, PathsOutsideTheTwoMethodsAreUnimplemented) {
  for (const char* path :
       {"/veldra.reconfig.v1.Reconfig/noop", "/veldra.reconfig.v1.Reconfig/Noop/",
        "/veldra.reconfig.v1.Reconfig/Unknown", "/veldra.reconfig.v1.Reconfig/", "/Veldra.reconfig.v1.Reconfig/Noop",
        "/veldra.store.v1.Store/Noop", "/veldra.store.v1.Store/FindDevice", "/unknown.Service/Call"}) {
    const RawAnswer answer = call_raw(service_->channel(), path, "");
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_THAT(answer.body, IsEmpty()) << path;
  }
  EXPECT_THAT(store().methods(), IsEmpty()) << "nothing is forwarded to the store";
}

TEST_F(HostTest, GzipCompressedRequestIsRefusedAndIdentityIsServed) {
  // The returned hook copies the algorithm because it runs after `with` has returned, when the
  // parameter no longer exists.
  auto with = [](grpc_compression_algorithm algorithm) {
    return [algorithm](grpc::ClientContext& context) { context.set_compression_algorithm(algorithm); };
  };
  const RawAnswer gzip = call_raw(service_->channel(), NOOP, "", 10s, with(GRPC_COMPRESS_GZIP));
  EXPECT_EQ(gzip.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(gzip.status.error_message(), HasSubstr("gzip"));

  // The same call without compression has to succeed, which shows that the refusal above comes
  // from the encoding and not from the path or the empty body.
  const RawAnswer identity = call_raw(service_->channel(), NOOP, "", 10s, with(GRPC_COMPRESS_NONE));
  EXPECT_TRUE(identity.status.ok()) << identity.status.error_message();
}

TEST_F(HostTest, RequestsUpToFourMebibytesAreAccepted) {
  const RawAnswer at_limit = call_raw(service_->channel(), NOOP, unknown_field_message(MAX_REQUEST_BYTES), 30s);
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_code() << " " << at_limit.status.error_message();

  // The reference server refuses with its library's own code and words for an oversized message.
  const auto expected_code =
      reference_server_under_test() ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::OUT_OF_RANGE;
  const std::string expected_message =
      reference_server_under_test()
          ? "Received message larger than max (4194305 vs. 4194304)"
          : "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes";
  for (const char* path : {NOOP, RECONFIGURE_DEVICE}) {
    const RawAnswer over = call_raw(service_->channel(), path, unknown_field_message(MAX_REQUEST_BYTES + 1), 30s);
    EXPECT_EQ(over.status.error_code(), expected_code) << path << ": " << over.status.error_message();
    EXPECT_EQ(over.status.error_message(), expected_message) << path;
  }
  EXPECT_THAT(store().methods(), IsEmpty()) << "an oversized ReconfigureDevice never reaches its handler";
}

TEST_F(HostTest, UndecodableRequestIsInternalWithTheDecodersReason) {
  struct Case {
    std::string message;
    std::string reason;
  };
  // The bytes follow the protobuf wire format, where a tag is field * 8 + wire type. 0xff asks for
  // a further varint byte that never comes. 0x0a is 1 * 8 + 2, a length-delimited field 1: first
  // with one byte that is not UTF-8, then with a declared length of 5 and just 2 bytes present.
  // The last literal is split because "\x05ab" would be read as one long hex escape.
  const std::vector<Case> cases = {
      {std::string("\xff"), "unexpected end of input"},
      {std::string("\x0a\x01\xff", 3),
       "field device_id (1) is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {std::string("\x0a\x05"
                   "ab",
                   4),
       "field 1 declares 5 bytes but only 2 remain"},
  };
  for (const auto& c : cases) {
    const RawAnswer answer = call_raw(service_->channel(), RECONFIGURE_DEVICE, c.message);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL) << c.reason;
    EXPECT_EQ(answer.status.error_message(), "failed to decode Protobuf message: " + c.reason);
  }
  // 0x0f is 1 * 8 + 7, so it names field 1 with wire type 7, which protobuf does not define. Noop
  // ignores what a request contains, yet the request must still decode.
  EXPECT_EQ(call_raw(service_->channel(), NOOP, "\x0f").status.error_message(),
            "failed to decode Protobuf message: invalid wire type 7 for field 1");
  EXPECT_THAT(store().methods(), IsEmpty());
}

// Bodies only a hand-made HTTP/2 request can carry.
TEST_F(HostTest, BodiesWithoutOneWholeMessage) {
  // The reference server cannot tell a body cut inside a message from one without any.
  const std::string cut_off =
      reference_server_under_test() ? "Missing request message." : "Unexpected EOF decoding stream.";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no message", "", 13, "Missing request message."},
      {"prefix only", std::string("\0\0\0", 3), 13, cut_off},
      {"cut-off message", grpc_frame("\x0a\x05hello").substr(0, 9), 13, cut_off},
      {"one empty message", grpc_frame(""), 0, ""},
  };
  for (const char* path : {NOOP, RECONFIGURE_DEVICE}) {
    for (const auto& c : cases) {
      if (c.status == 0 && std::string(path) == RECONFIGURE_DEVICE) continue;  // would reach the store
      const H2Answer answer = call_h2(service_->port(), path, c.body);
      EXPECT_EQ(answer.grpc_status(), c.status) << path << ": " << c.name << "\n" << answer.transcript;
      EXPECT_EQ(answer.grpc_message(), c.message) << path << ": " << c.name;
    }
  }
  EXPECT_THAT(store().methods(), IsEmpty());
}

// ---- Reflection, protocol v1.

class ReflectionTest : public HostTest {
 protected:
  // Sends one request on a fresh stream and returns the one answer. It uses EXPECT because
  // GoogleTest's fatal assertions work only in functions returning void, so after a failure the
  // caller may get an empty response.
  reflection::ServerReflectionResponse reflect(const reflection::ServerReflectionRequest& request) {
    auto stub = reflection::ServerReflection::NewStub(service_->channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto stream = stub->ServerReflectionInfo(&context);
    reflection::ServerReflectionResponse response;
    EXPECT_TRUE(stream->Write(request));
    EXPECT_TRUE(stream->Read(&response));
    // Closing the sending side tells the server that no more requests follow. Without it the
    // server could keep the stream open, and Finish would wait until the deadline.
    stream->WritesDone();
    const grpc::Status status = stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // The files of a file_descriptor_response, decoded, in order.
  static std::vector<google::protobuf::FileDescriptorProto> files(
      const reflection::ServerReflectionResponse& response) {
    // The order is kept because the callers take the first entry to be the file they asked for.
    std::vector<google::protobuf::FileDescriptorProto> out;
    for (const auto& encoded : response.file_descriptor_response().file_descriptor_proto()) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(encoded));
    }
    return out;
  }

  // Every import of every file in `files` is itself in `files`.
  static void expect_imports_included(const std::vector<google::protobuf::FileDescriptorProto>& files) {
    // All names are collected before the imports are checked, so a file may come before or after
    // the ones it imports.
    std::set<std::string> names;
    for (const auto& file : files) names.insert(file.name());
    for (const auto& file : files) {
      for (const auto& dependency : file.dependency()) {
        EXPECT_TRUE(names.contains(dependency)) << file.name() << " imports " << dependency;
      }
    }
  }
};

TEST_F(ReflectionTest, ListsExactlyTheTwoServicesInOrder) {
  reflection::ServerReflectionRequest request;
  request.set_list_services("");
  const auto response = reflect(request);
  std::vector<std::string> names;
  // ElementsAre compares order and count, so an extra service fails the test as well.
  for (const auto& service : response.list_services_response().service()) names.push_back(service.name());
  EXPECT_THAT(names, ElementsAre("veldra.reconfig.v1.Reconfig", "grpc.reflection.v1.ServerReflection"));
}

TEST_F(ReflectionTest, ResolvesASymbolOfAnUnlistedPackageWithItsImports) {
  reflection::ServerReflectionRequest request;
  request.set_file_containing_symbol("veldra.store.v1.DeviceConfig");
  const auto found = files(reflect(request));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].name(), "veldra/store/v1/device_config.proto");
  EXPECT_THAT(found[0].dependency(), ::testing::Contains("veldra/store/v1/file_info.proto"));
  // The check above covers one direct import by name; this one covers the imports of the imported
  // files too.
  expect_imports_included(found);
  const bool has_message = std::any_of(found[0].message_type().begin(), found[0].message_type().end(),
                                       [](const auto& message) { return message.name() == "DeviceConfig"; });
  EXPECT_TRUE(has_message);
}

TEST_F(ReflectionTest, ServesAFileByName) {
  reflection::ServerReflectionRequest request;
  request.set_file_by_filename("veldra/agent/v2/tunnel.proto");
  const auto found = files(reflect(request));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].name(), "veldra/agent/v2/tunnel.proto");
  EXPECT_EQ(found[0].package(), "veldra.agent.v2");
  expect_imports_included(found);
}

TEST_F(ReflectionTest, UnknownSymbolOrFileIsNotFound) {
  reflection::ServerReflectionRequest by_symbol;
  by_symbol.set_file_containing_symbol("veldra.store.v1.NoSuchRecord");
  reflection::ServerReflectionRequest by_file;
  by_file.set_file_by_filename("veldra/store/v1/no_such_file.proto");
  for (const auto& request : {by_symbol, by_file}) {
    // A failed lookup is reported inside the response while the stream itself ends with OK, which
    // is what reflect() expects.
    const auto response = reflect(request);
    ASSERT_TRUE(response.has_error_response()) << response.DebugString();
    EXPECT_EQ(response.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  }
}

TEST_F(ReflectionTest, OnlyVersionOneIsOffered) {
  // The older protocol name is a path like any other, so it should be refused in the same way as
  // an unknown service.
  const RawAnswer answer =
      call_raw(service_->channel(), "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "");
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace veldra::test_support
