#include "runtime/status_or.h"

#include <gtest/gtest.h>

#include <string>

namespace veldra {
namespace {

TEST(StatusOr, HoldsAValueOrAFailureAndNeverAnOkStatusWithoutAValue) {
  const StatusOr<std::string> value(std::string("text"));
  EXPECT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(*value, "text");

  const StatusOr<std::string> failed(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.status().error_message(), "no such thing");

  // Built from an OK status by mistake: a failure to whoever checks either ok() or the status.
  const StatusOr<std::string> mistaken(grpc::Status::OK);
  EXPECT_FALSE(mistaken.ok());
  EXPECT_FALSE(mistaken.status().ok());
  EXPECT_EQ(mistaken.status().error_code(), grpc::StatusCode::INTERNAL);
}

}  // namespace
}  // namespace veldra
