// What the server answers, as the wire has it, to each request its gRPC framing refuses: every row
// sent by hand (harness/h2_call.h) so the headers and body are exactly the row's, and checked for
// grpc-status, grpc-message (decoded, and as sent when it needs percent-encoding) and the metadata
// the row names. The suite runs against the service's own server and against the reference,
// gRPC C++'s server: where the reference is known to answer otherwise, the row holds its answer too,
// so a change in either shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/h2_call.h"
#include "harness/service_fixture.h"
#include "integration/reconfigure_helpers.h"
#include "veldra/reconfig/v1/reconfig_service.pb.h"

namespace veldra::test_support {
namespace {

using ::testing::IsEmpty;
namespace reconfigpb = ::veldra::reconfig::v1;

constexpr const char* NOOP = "/veldra.reconfig.v1.Reconfig/Noop";
constexpr const char* RECONFIGURE_DEVICE = "/veldra.reconfig.v1.Reconfig/ReconfigureDevice";
constexpr const char* REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr uint32_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;
constexpr const char* DEVICE = "dev-1";

// An answer as a row expects it.
struct Expected {
  int status = 0;
  std::string message;  // decoded
  // Exactly these fields, in the headers or the trailers.
  H2Fields carries = {};
  // Fields the answer must not carry.
  std::vector<std::string> lacks = {};
  // grpc-message as sent, when its encoding matters.
  std::optional<std::string> message_on_wire = std::nullopt;
};

struct Row {
  std::string name;
  std::string path;
  H2Fields headers;
  std::string body;
  Expected own;
  // The reference server's known answer where it differs; nullopt: the same as `own`.
  std::optional<Expected> reference = std::nullopt;
};

const Expected& expected_of(const Row& row) {
  return reference_server_under_test() && row.reference ? *row.reference : row.own;
}

void expect_answer(const H2Answer& answer, const Expected& expected, const std::string& name) {
  SCOPED_TRACE(name + "\n" + answer.transcript);
  EXPECT_TRUE(answer.complete) << "the server did not end the stream";
  EXPECT_EQ(answer.http_status, 200);
  EXPECT_EQ(answer.grpc_status(), expected.status);
  EXPECT_EQ(answer.grpc_message(), expected.message);
  if (expected.message_on_wire) {
    EXPECT_EQ(answer.grpc_message_on_wire(), *expected.message_on_wire);
  }
  for (const auto& [field, value] : expected.carries) EXPECT_EQ(answer.field(field), value) << field;
  for (const auto& field : expected.lacks) EXPECT_EQ(answer.field(field), std::nullopt) << field;
}

std::string reconfigure_request(const std::string& device_id) {
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(device_id);
  return request.SerializeAsString();
}

// The one message of a successful unary answer's body, without its prefix.
std::optional<std::string> only_message(const H2Answer& answer) {
  const std::string& body = answer.body;
  if (body.size() < 5 || body[0] != 0) return std::nullopt;
  const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(body[1])) << 24) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(body[2])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(body[3])) << 8) |
                          static_cast<uint32_t>(static_cast<unsigned char>(body[4]));
  if (body.size() != 5 + static_cast<size_t>(length)) return std::nullopt;
  return body.substr(5);
}

// A serving service per test, without Redis (a notice that fails never reaches the caller); the
// store knows one bare device.
class FailureTableTest : public ServiceTest {
 protected:
  void SetUp() override {
    store().put_device(reconfigure::make_device(DEVICE));
    store().put_subscription(reconfigure::metrics_subscription());
    service_ = start_service({.with_redis = false});
    ASSERT_NE(service_, nullptr);
    store().clear_calls();  // drop the start-up probe
  }

  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      expect_answer(call_h2(service_->port(), row.path, row.body, row.headers, 30s), expected_of(row), row.name);
    }
  }

  ServiceProcess* service_ = nullptr;
};

TEST_F(FailureTableTest, PathsOutsideTheMethodsAreUnimplementedWithAnEmptyBody) {
  const Expected unimplemented{.status = 12, .carries = {{"grpc-status", "12"}, {"content-type", "application/grpc"}}};
  std::vector<Row> rows;
  for (const char* path :
       {"/veldra.reconfig.v1.Reconfig/noop", "/veldra.reconfig.v1.Reconfig/Noop/", "/veldra.reconfig.v1.Reconfig/Noo",
        "/veldra.reconfig.v1.Reconfig/NoopX", "/veldra.reconfig.v1.Reconfig/", "/veldra.reconfig.v1.Reconfig",
        "//veldra.reconfig.v1.Reconfig/Noop", "/veldra.reconfig.v1.Reconfig/Noop?x=1",
        "/veldra.reconfig.v1.Reconfig/reconfigureDevice", "/veldra.store.v1.Store/FindDevice",
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
        "/grpc.reflection.v1.ServerReflection/ServerReflectionInf", "/", "/unknown.Service/Call"}) {
    rows.push_back({path, path, {}, grpc_frame(reconfigure_request(DEVICE)), unimplemented});
  }
  // A body larger than any window the server opens at first: the answer does not wait for it.
  rows.push_back(
      {"unknown path, 1 MiB body", "/unknown.Service/Call", {}, grpc_frame(std::string(1 << 20, 'x')), unimplemented});
  for (const auto& row : rows) {
    const H2Answer answer = call_h2(service_->port(), row.path, row.body, row.headers, 30s);
    expect_answer(answer, row.own, row.name);
    EXPECT_THAT(answer.body, IsEmpty()) << row.name;
  }
  EXPECT_THAT(store().methods(), IsEmpty()) << "nothing is forwarded to the store";
}

TEST_F(FailureTableTest, TheMethodsAndReflectionAreServed) {
  // ServerReflectionRequest with list_services (field 7) set to "".
  const std::string list_services("\x3a\x00", 2);
  const Expected served{.status = 0, .carries = {{"grpc-status", "0"}, {"content-type", "application/grpc"}}};
  const std::vector<Row> rows = {
      {"Noop", NOOP, {}, grpc_frame(""), served},
      {"Noop, grpc-encoding identity", NOOP, {{"grpc-encoding", "identity"}}, grpc_frame(""), served},
      {"ReconfigureDevice", RECONFIGURE_DEVICE, {}, grpc_frame(reconfigure_request(DEVICE)), served},
      {"ReconfigureDevice, grpc-encoding identity",
       RECONFIGURE_DEVICE,
       {{"grpc-encoding", "identity"}},
       grpc_frame(reconfigure_request(DEVICE)),
       served},
      {"reflection, list_services", REFLECTION, {}, grpc_frame(list_services), served},
  };
  for (const auto& row : rows) {
    const H2Answer answer = call_h2(service_->port(), row.path, row.body, row.headers, 30s);
    expect_answer(answer, row.own, row.name);
    EXPECT_FALSE(answer.trailers.empty()) << row.name << ": grpc-status comes in trailers after the message";
    const auto message = only_message(answer);
    ASSERT_TRUE(message.has_value()) << row.name << ": not one uncompressed message\n" << answer.transcript;
    if (row.path == NOOP) {
      EXPECT_THAT(*message, IsEmpty()) << row.name;
    }
    if (row.path == RECONFIGURE_DEVICE) {
      reconfigpb::ReconfigureDeviceResponse response;
      ASSERT_TRUE(response.ParseFromString(*message)) << row.name;
      EXPECT_EQ(response.device_config_id(), store().device_configs().back().id()) << row.name;
    }
    if (row.path == REFLECTION) {
      EXPECT_NE(message->find("veldra.reconfig.v1.Reconfig"), std::string::npos) << row.name;
    }
  }
}

TEST_F(FailureTableTest, CompressionThatIsNotServed) {
  const auto refused_encoding = [](const std::string& algorithm) {
    return Expected{.status = 12,
                    .message = "Content is compressed with `" + algorithm + "` which isn't supported",
                    .carries = {{"grpc-accept-encoding", "identity"}}};
  };
  const auto disabled = [](const std::string& algorithm) {
    return Expected{.status = 12,
                    .message = "Compression algorithm '" + algorithm + "' is disabled.",
                    .lacks = {"grpc-accept-encoding"}};
  };
  const Expected flagged_without_encoding{
      .status = 13,
      .message = "protocol error: received message with compressed-flag but no grpc-encoding was specified"};
  const auto invalid_flag = [](int flag) {
    return Expected{.status = 13,
                    .message = "protocol error: received message with invalid compression flag: " +
                               std::to_string(flag) + " (valid flags are 0 and 1), while sending request"};
  };
  // gRPC C++ 1.51 takes a flagged message as it is, and drops the bytes of one with a flag of 2 or
  // more, handing Noop a valid empty request.
  const Expected reference_served{.status = 0};

  Expected percent = refused_encoding("x%y\xc3\xa9");
  percent.message_on_wire = "Content is compressed with `x%25y%C3%A9` which isn't supported";
  // gRPC C++ 1.51 serves a message that is not flagged compressed whatever grpc-encoding names,
  // unless it names an algorithm it knows and has disabled (as gzip and deflate are).
  const Expected reference_unknown_encoding{.status = 0};

  const std::vector<Row> rows = {
      {"grpc-encoding gzip",
       NOOP,
       {{"grpc-encoding", "gzip"}},
       grpc_frame("", 1),
       refused_encoding("gzip"),
       disabled("gzip")},
      {"grpc-encoding deflate",
       NOOP,
       {{"grpc-encoding", "deflate"}},
       grpc_frame("", 1),
       refused_encoding("deflate"),
       disabled("deflate")},
      {"grpc-encoding gzip, ReconfigureDevice",
       RECONFIGURE_DEVICE,
       {{"grpc-encoding", "gzip"}},
       grpc_frame(reconfigure_request(DEVICE)),
       refused_encoding("gzip"),
       disabled("gzip")},
      {"grpc-encoding with '%' and UTF-8, percent-encoded back",
       NOOP,
       {{"grpc-encoding", "x%y\xc3\xa9"}},
       grpc_frame(""),
       percent,
       reference_unknown_encoding},
      {"compressed flag, no grpc-encoding", NOOP, {}, grpc_frame("", 1), flagged_without_encoding, reference_served},
      {"compressed flag, no grpc-encoding, ReconfigureDevice",
       RECONFIGURE_DEVICE,
       {},
       grpc_frame(reconfigure_request(DEVICE), 1),
       flagged_without_encoding,
       reference_served},
      {"compression flag 2", NOOP, {}, grpc_frame("", 2), invalid_flag(2), reference_served},
      {"compression flag 255",
       NOOP,
       {},
       grpc_frame(std::string("\x0a\x00", 2), 255),
       invalid_flag(255),
       reference_served},
  };
  run(rows);
}

TEST_F(FailureTableTest, MessageSizeLimit) {
  const auto too_large = [](uint64_t length) {
    return Expected{.status = 11,
                    .message = "Error, decoded message length too large: found " + std::to_string(length) +
                               " bytes, the limit is: 4194304 bytes"};
  };
  const auto reference_too_large = [](uint64_t length) {
    return Expected{.status = 8,
                    .message = "Received message larger than max (" + std::to_string(length) + " vs. 4194304)"};
  };
  const Expected reference_missing{.status = 13, .message = "Missing request message."};
  // A protobuf message of exactly n bytes that Noop skips: field 15, length-delimited.
  const auto filler = [](uint32_t n) { return unknown_field_message(n); };

  const std::vector<Row> rows = {
      {"exactly the limit", NOOP, {}, grpc_frame(filler(MAX_REQUEST_BYTES)), {.status = 0}},
      {"one byte over, sent in full",
       NOOP,
       {},
       grpc_frame(filler(MAX_REQUEST_BYTES + 1)),
       too_large(MAX_REQUEST_BYTES + 1),
       reference_too_large(MAX_REQUEST_BYTES + 1)},
      {"one byte over, sent in full, ReconfigureDevice",
       RECONFIGURE_DEVICE,
       {},
       grpc_frame(filler(MAX_REQUEST_BYTES + 1)),
       too_large(MAX_REQUEST_BYTES + 1),
       reference_too_large(MAX_REQUEST_BYTES + 1)},
      // The declared length alone decides: the bytes need not come. gRPC C++ 1.51 waits for them
      // and, when the body ends first, hands the handler no message.
      {"one byte over, declared only",
       NOOP,
       {},
       grpc_prefix(MAX_REQUEST_BYTES + 1),
       too_large(MAX_REQUEST_BYTES + 1),
       reference_missing},
      {"largest length a prefix can declare",
       NOOP,
       {},
       grpc_prefix(0xffffffff) + "abc",
       too_large(0xffffffffu),
       reference_missing},
  };
  run(rows);
  EXPECT_THAT(store().methods(), IsEmpty()) << "an oversized ReconfigureDevice never reaches the store";
}

TEST_F(FailureTableTest, BodiesWithoutOneWholeMessage) {
  const Expected missing{.status = 13, .message = "Missing request message."};
  const Expected cut{.status = 13, .message = "Unexpected EOF decoding stream."};
  const std::string message = reconfigure_request(DEVICE);
  const std::vector<Row> rows = {
      {"no body", NOOP, {}, "", missing},
      {"no body, ReconfigureDevice", RECONFIGURE_DEVICE, {}, "", missing},
      {"inside the prefix", NOOP, {}, std::string("\0\0\0", 3), cut, missing},
      {"inside the message", NOOP, {}, grpc_frame("\x0a\x05hello").substr(0, 9), cut, missing},
      {"inside the message, ReconfigureDevice",
       RECONFIGURE_DEVICE,
       {},
       grpc_frame(message).substr(0, 5 + message.size() - 1),
       cut,
       missing},
  };
  run(rows);
  EXPECT_THAT(store().methods(), IsEmpty());
}

// The client's deadline, as grpc-timeout sends it: a ReconfigureDevice whose store write answers
// late. The store finishes the write after the caller has its answer, and it stays done.
TEST_F(FailureTableTest, DeadlinePassingWhileTheStoreWrites) {
  store().delay("CreateOrFindDeviceConfig", 1500ms);
  const Expected timed_out{.status = 1, .message = "Timeout expired"};
  const Expected reference_timed_out{.status = 4, .message = "Deadline Exceeded"};
  for (const std::string timeout : {"200m", "200000u", "1S"}) {
    const Row row{"grpc-timeout " + timeout,
                  RECONFIGURE_DEVICE,
                  {{"grpc-timeout", timeout}},
                  grpc_frame(reconfigure_request(DEVICE)),
                  timed_out,
                  reference_timed_out};
    expect_answer(call_h2(service_->port(), row.path, row.body, row.headers, 30s), expected_of(row), row.name);
  }

  // Each call got as far as the write, and no store call came after one.
  const auto writes = store().requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig");
  ASSERT_EQ(writes.size(), 3u);
  const std::vector<std::string> methods = store().methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    if (methods[i] == "CreateOrFindDeviceConfig" && i + 1 < methods.size()) {
      EXPECT_EQ(methods[i + 1], "FindDevice") << "the next call's first lookup, nothing of this one's";
    }
  }
  // The three asked for the same configuration; it is stored.
  const std::string id = FakeStore::config_id(writes[0].device_config());
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!store().device_config(id) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(store().device_config(id).has_value()) << "the configuration was stored";
  EXPECT_EQ(store().device_configs().size(), 1u);
  EXPECT_TRUE(service_->noop().ok()) << "the service goes on serving";
}

// A grpc-timeout that does not parse (1 to 8 digits and one of the units H M S m u n, nothing
// else) is ignored: the call runs without a deadline, here through a store answer that comes later
// than any of these values would allow if they were read loosely.
TEST_F(FailureTableTest, MalformedTimeoutIsIgnored) {
  store().delay("CreateOrFindDeviceConfig", 300ms);
  const Expected served{.status = 0};
  std::vector<Row> rows;
  for (const std::string timeout :
       {"abc", "100", "1x", "-1m", "+1m", "1.5S", "123456789m", "m", "", "1mm", "0x1m", "\xef\xbc\x91m"}) {
    rows.push_back({"grpc-timeout '" + timeout + "'",
                    RECONFIGURE_DEVICE,
                    {{"grpc-timeout", timeout}},
                    grpc_frame(reconfigure_request(DEVICE)),
                    served});
  }
  // gRPC C++ 1.51 skips spaces between the digits and the unit, so this is 1 ms there.
  rows.push_back({"grpc-timeout '1 m'",
                  RECONFIGURE_DEVICE,
                  {{"grpc-timeout", "1 m"}},
                  grpc_frame(reconfigure_request(DEVICE)),
                  served,
                  Expected{.status = 4, .message = "Deadline Exceeded"}});
  run(rows);
}

}  // namespace
}  // namespace veldra::test_support
