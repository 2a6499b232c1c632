// Answers of which the caller keeps a part (a configuration record's presence, id and digest;
// the lambdas placed on a device): the answer is still parsed and checked whole, the message the
// thread reuses for it carries nothing from one answer into the next, and what was kept stays as
// it was when the next answer arrives.
#include <gtest/gtest.h>

#include <coroutine>
#include <string>
#include <vector>

#include "store/store_client.h"

namespace veldra {
namespace {

// Answers every call at once, on the calling thread, with the bytes it was given.
class CannedTransport final : public store::StoreTransport {
 public:
  // Set by the test before a call. Every call gets these bytes whatever it asks for, so the
  // requests below can stay empty.
  std::string answer;
  // The call is filled in before complete(), which finishes it while start() is still running. The
  // status is OK even for bytes that do not decode, so an INTERNAL status seen by a test comes
  // from reading the answer, not from the transport.
  void start(store::OutgoingCall& call) override {
    call.status = grpc::Status::OK;
    call.answer = answer;
    call.complete();
  }
};

// Takes the steps of co_await by hand, so a plain test body can read the result. await_suspend
// must return false, meaning that the result is already there and nothing will be resumed later;
// the no-op handle only fills the parameter.
template <class Call>
auto await_now(Call&& call) {
  if (!call.await_ready()) {
    EXPECT_FALSE(call.await_suspend(std::noop_coroutine())) << "the answer came at once";
  }
  return call.await_resume();
}

// The file id and agent id are parts of the record that the digest call does not hand back, so the
// answer holds more than what is kept.
std::string answer_with(const std::string& id, const std::string& digest, const std::string& agent_id = "agent") {
  storepb::CreateOrFindDeviceConfigResponse answer;
  answer.mutable_device_config()->set_id(id);
  answer.mutable_device_config()->set_agent_id(agent_id);
  answer.mutable_device_config()->add_file_ids("file-" + id);
  answer.set_hash_md5(digest);
  return answer.SerializeAsString();
}

TEST(ConfigDigest, EachAnswerIsReadWholeAndOnItsOwn) {
  // The bad bytes sit in agent_id, inside the nested record and outside what is kept: a reader
  // that picked out only the id and the digest would miss them.
  const std::string not_utf8_deep_inside = answer_with("c3", "d3", "\xff\xfe");
  // The order matters: the empty answer follows a full record, so a leftover id would show, and
  // the last record follows two failures. In the raw bytes, 0x12 0x02 is field 2 with two bytes,
  // the digest "xy"; 0x0a 0x05 announces five bytes of field 1 where only two follow, so parsing
  // fails.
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
    // Both calls must read the same bytes alike, and the second also runs on whatever the first
    // left behind.
    for (bool create : {true, false}) {
      const auto read = create ? await_now(store.create_or_find_device_config_digest({}))
                               : await_now(store.find_device_config_digest({}));
      ASSERT_EQ(read.status().error_code(), c.code) << c.name << ": " << read.status().error_message();
      // A failed read has no value to look into, so the loop moves on before the first use of
      // read->.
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

// Gives each lambda exactly one file id, so the count checked at the end would reveal ids piled up
// from an earlier answer.
std::string lambdas_answer(const std::vector<std::pair<std::string, std::string>>& ids_and_scripts) {
  storepb::FindLambdasResponse answer;
  for (const auto& [id, script] : ids_and_scripts) {
    auto* lambda = answer.add_lambdas();
    lambda->set_id(id);
    lambda->set_script(script);
    lambda->add_file_info_ids("file-" + id);
  }
  return answer.SerializeAsString();
}

TEST(KeptLambdas, EachAnswerIsReadWholeAndWhatWasKeptStaysAsItWas) {
  // Keeps the lambdas whose id does not start with "skip".
  const auto kept_of = [](const storepb::FindLambdasResponse& answer) {
    // push_back copies each lambda out of the const answer, so the kept ones own their strings and
    // do not depend on the message they came from.
    std::vector<storepb::Lambda> kept;
    for (const auto& lambda : answer.lambdas()) {
      if (!lambda.id().starts_with("skip")) kept.push_back(lambda);
    }
    return kept;
  };
  // Far longer than a string stores inline, so its text lies in a separate buffer, where a kept
  // lambda sharing memory with a later answer would show the change.
  const std::string long_script(4096, 'x');
  const struct {
    std::string name;
    std::string answer;
    grpc::StatusCode code;
    std::vector<std::string> kept_ids;
    std::vector<std::string> kept_scripts;
  } cases[] = {
      {"three, one skipped",
       lambdas_answer({{"a", long_script}, {"skip1", "s"}, {"b", "short"}}),
       grpc::StatusCode::OK,
       {"a", "b"},
       {long_script, "short"}},
      {"one, shorter than before", lambdas_answer({{"c", "c-script"}}), grpc::StatusCode::OK, {"c"}, {"c-script"}},
      {"none", "", grpc::StatusCode::OK, {}, {}},
      {"a script that is not UTF-8", lambdas_answer({{"d", "\xff"}}), grpc::StatusCode::INTERNAL, {}, {}},
      {"after the failure", lambdas_answer({{"skip2", long_script}, {"e", ""}}), grpc::StatusCode::OK, {"e"}, {""}},
  };
  CannedTransport transport;
  StoreClient store(transport);
  std::vector<std::vector<storepb::Lambda>> all_kept;
  for (const auto& c : cases) {
    transport.answer = c.answer;
    auto read = await_now(store.find_lambdas_keeping({}, kept_of));
    ASSERT_EQ(read.status().error_code(), c.code) << c.name << ": " << read.status().error_message();
    if (!read.ok()) {
      EXPECT_EQ(read.status().error_message(), "Failed to deserialize message.") << c.name;
      // An empty entry keeps all_kept[i] in step with cases[i]; without it the later cases would
      // be compared with the wrong answers.
      all_kept.emplace_back();
      continue;
    }
    all_kept.push_back(std::move(*read));
  }
  // Checked only after every answer was read: nothing kept may change with a later answer.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> ids;
    std::vector<std::string> scripts;
    for (const auto& lambda : all_kept[i]) {
      ids.push_back(lambda.id());
      scripts.push_back(lambda.script());
      EXPECT_EQ(lambda.file_info_ids_size(), 1) << c.name;
    }
    EXPECT_EQ(ids, c.kept_ids) << c.name;
    EXPECT_EQ(scripts, c.kept_scripts) << c.name;
  }
}

std::string many_lambdas(size_t count) {
  std::vector<std::pair<std::string, std::string>> ids_and_scripts;
  for (size_t i = 0; i < count; ++i) ids_and_scripts.emplace_back("lambda-" + std::to_string(i), "return 1");
  return lambdas_answer(ids_and_scripts);
}

// An empty record (field 1, length 0), as many times as asked: 4 MiB of them is 2,000,000 records.
std::string empty_records(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out.append("\x0a\x00", 2);
  return out;
}

// An answer that would take more than the budget once parsed ends the call before it is parsed;
// one that is merely large is parsed, and then not held by the thread for its next answer.
TEST(KeptLambdas, AnswersOverTheBudgetAreRefusedAndLargeOnesAreNotKeptByTheThread) {
  // What the keep sees of the message the thread reuses: the lambdas still allocated from
  // earlier answers, beyond this one's.
  struct Seen {
    size_t lambdas = 0;
    int left_from_before = 0;
  };
  const auto seen_of = [](const storepb::FindLambdasResponse& answer) {
    return Seen{static_cast<size_t>(answer.lambdas_size()), answer.lambdas().ClearedCount()};
  };
  const std::string flood = empty_records(2000000);
  const std::string refused = "FindLambdas answer exceeds the limit of 64 MiB once decoded (MAX_DECODED_ANSWER_MIB)";
  const struct {
    std::string name;
    std::string answer;
    grpc::StatusCode code;
    std::string message;
    size_t lambdas;
    int left_from_before;
  } cases[] = {
      {"10 lambdas", many_lambdas(10), grpc::StatusCode::OK, "", 10, 0},
      {"1 after 10: the other 9 are kept for reuse", many_lambdas(1), grpc::StatusCode::OK, "", 1, 9},
      {"20,000 lambdas", many_lambdas(20000), grpc::StatusCode::OK, "", 20000, 0},
      {"1 after 20,000: none of them is held", many_lambdas(1), grpc::StatusCode::OK, "", 1, 0},
      {"2,000,000 empty lambdas", flood, grpc::StatusCode::RESOURCE_EXHAUSTED, refused, 0, 0},
      {"1 after the refusal", many_lambdas(1), grpc::StatusCode::OK, "", 1, 0},
  };
  CannedTransport transport;
  StoreClient store(transport);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.answer = c.answer;
    const auto read = await_now(store.find_lambdas_keeping({}, seen_of));
    ASSERT_EQ(read.status().error_code(), c.code) << read.status().error_message();
    if (!read.ok()) {
      EXPECT_EQ(read.status().error_message(), c.message);
      continue;
    }
    EXPECT_EQ(read->lambdas, c.lambdas);
    EXPECT_EQ(read->left_from_before, c.left_from_before);
  }

  // The whole-answer calls are measured alike, and the transport's budget is the one applied.
  transport.answer = flood;
  const auto whole = await_now(store.find_file_infos({}));
  EXPECT_EQ(whole.status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(whole.status().error_message(),
            "FindFileInfos answer exceeds the limit of 64 MiB once decoded (MAX_DECODED_ANSWER_MIB)");
  transport.set_max_decoded_answer_mib(1);
  transport.answer = many_lambdas(20000);
  const auto over_one_mib = await_now(store.find_lambdas_keeping({}, seen_of));
  EXPECT_EQ(over_one_mib.status().error_message(),
            "FindLambdas answer exceeds the limit of 1 MiB once decoded (MAX_DECODED_ANSWER_MIB)");
  transport.answer = many_lambdas(100);
  EXPECT_TRUE(await_now(store.find_lambdas_keeping({}, seen_of)).ok());
}

}  // namespace
}  // namespace veldra
