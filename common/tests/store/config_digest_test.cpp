// Answers holding a configuration record, read for their presence, id and digest only: the answer
// is still parsed and checked whole, and the message the thread reuses for it carries nothing
// from one answer into the next.
#include <gtest/gtest.h>

#include <coroutine>
#include <string>

#include "store/store_client.h"

namespace veldra {
namespace {

// Answers every call at once, on the calling thread, with the bytes it was given.
class CannedTransport final : public store::StoreTransport {
 public:
  std::string answer;
  void start(store::OutgoingCall& call) override {
    call.status = grpc::Status::OK;
    call.answer = answer;
    call.complete();
  }
};

template <class Call>
auto await_now(Call&& call) {
  if (!call.await_ready()) EXPECT_FALSE(call.await_suspend(std::noop_coroutine())) << "the answer came at once";
  return call.await_resume();
}

std::string answer_with(const std::string& id, const std::string& digest, const std::string& agent_id = "agent") {
  storepb::CreateOrFindDeviceConfigResponse answer;
  answer.mutable_device_config()->set_id(id);
  answer.mutable_device_config()->set_agent_id(agent_id);
  answer.mutable_device_config()->add_file_ids("file-" + id);
  answer.set_hash_md5(digest);
  return answer.SerializeAsString();
}

TEST(ConfigDigest, EachAnswerIsReadWholeAndOnItsOwn) {
  const std::string not_utf8_deep_inside = answer_with("c3", "d3", "\xff\xfe");
  const struct {
    std::string name;
    std::string answer;
    grpc::StatusCode code;
    bool has_config;
    std::string id;
    std::string digest;
  } cases[] = {
      {"a record", answer_with("c1", "d1"), grpc::StatusCode::OK, true, "c1", "d1"},
      {"no record after one", "", grpc::StatusCode::OK, false, "", ""},
      {"a digest alone", std::string("\x12\x02xy", 4), grpc::StatusCode::OK, false, "", "xy"},
      {"not a message", std::string("\x0a\x05zz", 4), grpc::StatusCode::INTERNAL, false, "", ""},
      {"a nested string that is not UTF-8", not_utf8_deep_inside, grpc::StatusCode::INTERNAL, false, "", ""},
      {"a record after the failures", answer_with("c2", "d2"), grpc::StatusCode::OK, true, "c2", "d2"},
  };
  CannedTransport transport;
  StoreClient store(transport);
  for (const auto& c : cases) {
    transport.answer = c.answer;
    for (bool create : {true, false}) {
      const auto read = create ? await_now(store.create_or_find_device_config_digest({}))
                               : await_now(store.find_device_config_digest({}));
      ASSERT_EQ(read.status().error_code(), c.code) << c.name << ": " << read.status().error_message();
      if (!read.ok()) {
        EXPECT_EQ(read.status().error_message(), "Failed to deserialize message.") << c.name;
        continue;
      }
      EXPECT_EQ(read->has_config, c.has_config) << c.name;
      EXPECT_EQ(read->id, c.id) << c.name;
      EXPECT_EQ(read->hash_md5, c.digest) << c.name;
    }
  }
}

}  // namespace
}  // namespace veldra
