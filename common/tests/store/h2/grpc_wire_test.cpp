// The encodings of gRPC over HTTP/2 that the session relies on: grpc-timeout, base64 of
// binary metadata, grpc-status.
#include "store/h2/grpc_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldra::store::h2 {
namespace {

TEST(GrpcWire, TimeoutUsesAtMostEightDigitsRoundingUp) {
  using std::chrono::nanoseconds;
  // A unit is left as soon as the rounded-up count needs nine digits. 99,999,999,001 ns rounds up
  // to 100,000,000 u, one digit too many, so it is sent as 100000m. Zero and negative times become
  // the smallest timeout, 1n.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "1n"},
      {0, "1n"},
      {1, "1n"},
      {99'999'999, "99999999n"},
      {100'000'000, "100000u"},
      {100'000'001, "100001u"},
      {2'000'000'000, "2000000u"},
      {99'999'999'000, "99999999u"},
      {99'999'999'001, "100000m"},
      {3'600'000'000'000'000, "3600000S"},
      {int64_t{100'000'000} * 1'000'000'000, "1666667M"},
      {int64_t{100'000'000} * 60 * 1'000'000'000, "1666667H"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(encode_grpc_timeout(nanoseconds(ns)), want) << ns;
}

TEST(GrpcWire, Base64WithOrWithoutPadding) {
  // Padding may be left out whole but not in part: "QQ" and "QQ==" both give "A", while "QQ=" is
  // refused. A lone "Q" carries six bits, less than a byte.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QQ", "A"},
      {"QUI=", "AB"},
      {"QUI", "AB"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
      {"Q", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q$==", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"=", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_decode(in), want) << in;
}

TEST(GrpcWire, GrpcStatusMustBeACodeWeKnow) {
  // The text must be plain digits naming a code from 0 to 16; a sign, a space or a trailing letter
  // makes it invalid, not zero.
  const std::vector<std::pair<std::string, std::optional<grpc::StatusCode>>> cases = {
      {"0", grpc::StatusCode::OK},
      {"16", grpc::StatusCode::UNAUTHENTICATED},
      {"4", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"17", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+1", std::nullopt},
      {"1a", std::nullopt},
      {"100", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_grpc_status(in), want) << in;
}

}  // namespace
}  // namespace veldra::store::h2
