/*
 * Checks that the codes from 0 up to STATUS_CODE_COUNT have distinct names that do not start with
 * a digit, that the first code past them is written as its number, and that a described status
 * reads as name, colon, message.
 */
#include "grpc_status/status_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace veldra {
namespace {

// The metrics create one series per code below STATUS_CODE_COUNT, labelled with these names.
TEST(StatusText, EveryCodeBelowTheCountHasItsOwnNameAndOthersAreNumbers) {
  std::set<std::string> names;
  for (size_t code = 0; code < STATUS_CODE_COUNT; ++code) {
    const std::string name = status_code_name(static_cast<grpc::StatusCode>(code));
    EXPECT_FALSE(name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) << code << ": " << name;
    names.insert(name);
  }
  // The set drops duplicates, so two codes sharing a name would leave it smaller than the count.
  EXPECT_EQ(names.size(), STATUS_CODE_COUNT);
  EXPECT_EQ(status_code_name(grpc::StatusCode::UNAUTHENTICATED), "UNAUTHENTICATED");
  EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(STATUS_CODE_COUNT)), std::to_string(STATUS_CODE_COUNT));
  EXPECT_EQ(describe_status({grpc::StatusCode::NOT_FOUND, "device \"x\" not found"}),
            "NOT_FOUND: device \"x\" not found");
}

}  // namespace
}  // namespace veldra
