// ReconfigureDevice and store answers by what they take once parsed: 4 MiB of empty records would
// be hundreds of MiB of messages, so such an answer ends the call with RESOURCE_EXHAUSTED naming
// the method and the limit, before it is parsed, while the service and its connection to the
// store go on; a large honest answer of about the same size on the wire is served.

#include "integration/reconfigure_helpers.h"
#include "store_double/fleet.h"

namespace veldra::test_support::reconfigure {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr const char* DEVICE = "dev-answers";
constexpr size_t HONEST_LAMBDAS = 50000;

// 2,000,000 empty lambdas, 4,000,000 bytes on the wire. Written as unknown fields, which the fake
// store sends as they are, so the test itself does not hold two million messages.
grpc::Status empty_lambdas(const storepb::FindLambdasRequest&, storepb::FindLambdasResponse* response) {
  auto* records = response->GetReflection()->MutableUnknownFields(response);
  for (int i = 0; i < 2000000; ++i) records->AddLengthDelimited(1);
  return grpc::Status::OK;
}

// 50,000 lambdas as a large fleet lists them, 81 bytes each, 3.86 MiB on the wire; the last one
// is placed on the device, so its place in the configuration shows the whole answer was read.
storepb::FindLambdasResponse honest_lambdas() {
  storepb::FindLambdasResponse answer;
  for (storepb::Lambda& lambda : store_double::many_lambdas(HONEST_LAMBDAS)) *answer.add_lambdas() = std::move(lambda);
  storepb::Lambda* placed = answer.mutable_lambdas(static_cast<int>(HONEST_LAMBDAS - 1));
  placed->clear_script();
  placed->clear_file_info_ids();
  placed->clear_trigger_type_id();
  *placed->mutable_run_at() = run_at_device(DEVICE);
  return answer;
}

TEST_F(ReconfigureTest, FindLambdasAnswerIsRefusedPastWhatItTakesOnceParsedAndTheServiceGoesOn) {
  store().put_device(make_device(DEVICE));
  const auto honest = std::make_shared<storepb::FindLambdasResponse>(honest_lambdas());
  ASSERT_GT(honest->ByteSizeLong(), 4000000u);
  ASSERT_LT(honest->ByteSizeLong(), 4050100u);
  ServiceProcess* service = start();
  ASSERT_NE(service, nullptr);

  const std::string refused = "FindLambdas answer exceeds the limit of 64 MiB once decoded (MAX_DECODED_ANSWER_MIB)";
  const struct {
    std::string name;
    bool flood;
    grpc::StatusCode code;
    std::string message;
    int lambdas_placed;
  } cases[] = {
      {"2,000,000 empty lambdas", true, grpc::StatusCode::RESOURCE_EXHAUSTED, refused, 0},
      {"50,000 honest lambdas after it", false, grpc::StatusCode::OK, "", 1},
      {"2,000,000 empty lambdas again", true, grpc::StatusCode::RESOURCE_EXHAUSTED, refused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flood) {
      store().on<storepb::FindLambdasRequest, storepb::FindLambdasResponse>("FindLambdas", empty_lambdas);
    } else {
      store().on<storepb::FindLambdasRequest, storepb::FindLambdasResponse>("FindLambdas",
                                                                            [honest](const auto&, auto* response) {
                                                                              *response = *honest;
                                                                              return grpc::Status::OK;
                                                                            });
    }
    store().clear_calls();
    const Outcome outcome = reconfigure(*service, DEVICE);
    ASSERT_EQ(outcome.status.error_code(), c.code) << outcome.status.error_message();
    EXPECT_EQ(outcome.status.error_message(), c.message);
    if (!outcome.status.ok()) {
      EXPECT_THAT(store().methods(), ElementsAre("FindDevice", "FindSubscription", "FindLambdas"))
          << "nothing after the refused answer";
      continue;
    }
    EXPECT_THAT(store().methods(), Contains("CreateOrFindDeviceConfig"));
    const auto config = generated_config();
    ASSERT_TRUE(config);
    ASSERT_EQ(config->lambdas_size(), c.lambdas_placed);
    EXPECT_EQ(config->lambdas(0).id(), "lambda-049999");  // the last of HONEST_LAMBDAS
  }

  // The service, and its connection to the store, go on as before.
  store().reset_behaviours();
  store().clear_calls();
  const Outcome after = reconfigure(*service, DEVICE);
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_THAT(store().methods(), Not(Contains("StreamUploadedFile")));
  EXPECT_TRUE(service->running()) << service->diagnostics();
  EXPECT_TRUE(service->noop().ok());
}

// The limit is the service's setting: with a smaller one, an answer under the default is refused.
TEST_F(ReconfigureTest, FindLambdasAnswerLimitIsTheSetting) {
  store().put_device(make_device(DEVICE));
  const auto honest = std::make_shared<storepb::FindLambdasResponse>(honest_lambdas());
  store().on<storepb::FindLambdasRequest, storepb::FindLambdasResponse>("FindLambdas",
                                                                        [honest](const auto&, auto* response) {
                                                                          *response = *honest;
                                                                          return grpc::Status::OK;
                                                                        });
  ServiceProcess* service = start({.env = {{"MAX_DECODED_ANSWER_MIB", "8"}}});
  ASSERT_NE(service, nullptr);

  const Outcome outcome = reconfigure(*service, DEVICE);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << outcome.status.error_message();
  EXPECT_EQ(outcome.status.error_message(),
            "FindLambdas answer exceeds the limit of 8 MiB once decoded (MAX_DECODED_ANSWER_MIB)");
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
