// Why a request body does not decode, and the statuses for undecodable and missing messages.
#include "v1/request_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veldra/reconfig/v1/reconfig_service.pb.h"

namespace veldra {
namespace {

using ::testing::StartsWith;

// Takes unsigned char so that a value such as 0xFF can be listed without a narrowing error. The
// string is built from the whole range, so zero bytes inside a body are kept.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Puts the whole body in one slice. An empty body still gives a buffer that holds a message, of
// length 0, which is not the same as a default-constructed ByteBuffer.
grpc::ByteBuffer buffer(const std::string& body) {
  grpc::Slice slice(body);
  return grpc::ByteBuffer(&slice, 1);
}

struct DecodeCase {
  std::string name;
  std::string body;
  std::string reason;
};

TEST(DescribeDecodeFailure, NamesTheFirstProblem) {
  const auto& type = *reconfig::v1::ReconfigureDeviceRequest::descriptor();
  // A tag is the field number times 8 plus the wire type: 0x0A is 1*8+2, a length-delimited field
  // 1, and 0x1C is 3*8+4, an end-group for field 3. In the row with a tag beyond 32 bits, the
  // fifth byte 0x28 sets bits 31 and 33. Bit 33 is dropped, wire type 0 is left and 0x01 is its
  // value, so the next tag read is 0x0A with the bad text.
  const std::vector<DecodeCase> cases = {
      {"invalid UTF-8 in device_id", bytes({0x0A, 0x01, 0xFF}),
       "field device_id (1) is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated UTF-8 in device_id", bytes({0x0A, 0x02, 'a', 0xC3}),
       "field device_id (1) is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"length past the end", bytes({0x0A, 0x05, 'a', 'b'}), "field 1 declares 5 bytes but only 2 remain"},
      {"tag cut short", bytes({0xFF}), "unexpected end of input"},
      {"field number 0", bytes({0x02, 0x00}), "invalid field number 0"},
      {"wire type 7", bytes({0x0F}), "invalid wire type 7 for field 1"},
      {"fixed64 cut short", bytes({0x11, 0x01, 0x02}), "unexpected end of input in field 2"},
      {"varint too long", bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "varint longer than 64 bits in field 2"},
      {"end-group without a group", bytes({0x1C}), "unexpected end-group tag for field 3"},
      {"group never closed", bytes({0x1B, 0x20, 0x01}), "group of field 3 is not closed"},
      // Varints read as the library reads them: a tag or a length in at most 5 bytes, even one of
      // a small value; the bits of a tag beyond 32, and of a 10-byte value beyond 64, are dropped,
      // so the problem is further on.
      {"tag in 6 bytes", bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), "varint longer than 5 bytes in a tag"},
      {"length in 6 bytes", bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "varint longer than 5 bytes in the length of field 1"},
      {"tag beyond 32 bits", bytes({0x80, 0xFF, 0xFF, 0xFF, 0x28, 0x01, 0x0A, 0x01, 0xFF}),
       "field device_id (1) is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"10-byte varint beyond 64 bits",
       bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x0A, 0x01, 0xFF}),
       "field device_id (1) is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v1::describe_decode_failure(c.body, type), c.reason) << c.name;
    reconfig::v1::ReconfigureDeviceRequest request;
    // Ties the describer to the library: a reason is only meaningful for bytes that the library
    // itself rejects, so both must agree on each body.
    EXPECT_FALSE(request.ParseFromString(c.body)) << c.name << ": the library decodes it after all";
  }
}

// One request object goes through all four calls, so each call also shows how it treats what the
// previous ones left behind.
TEST(DecodeRequest, AnswersAsTheCallerShouldSeeIt) {
  reconfig::v1::ReconfigureDeviceRequest request;
  // Unknown fields are skipped.
  const grpc::ByteBuffer good = buffer(bytes({0x0A, 0x02, 'd', '1', 0x7A, 0x01, 'x'}));
  // 0x7A is 15*8+2, a length-delimited field 15, and its one byte 'x' has to be stepped over by
  // its length.
  ASSERT_TRUE(v1::decode_request(&good, request).ok());
  EXPECT_EQ(request.device_id(), "d1");

  const grpc::ByteBuffer bad = buffer(bytes({0x0A, 0x01, 0xFF}));
  const grpc::Status undecodable = v1::decode_request(&bad, request);
  EXPECT_EQ(undecodable.error_code(), grpc::StatusCode::INTERNAL);
  // Only the start is compared, because the full wording of the reasons is pinned by the table
  // above.
  EXPECT_THAT(undecodable.error_message(), StartsWith("failed to decode Protobuf message: field device_id (1)"));

  // A default-constructed buffer holds no message at all, which must be an error, while the
  // zero-length message below must not be.
  const grpc::ByteBuffer none;
  const grpc::Status missing = v1::decode_request(&none, request);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error_message(), "Missing request message.");

  const grpc::ByteBuffer empty = buffer("");  // one message of length 0 is a valid empty request
  EXPECT_TRUE(v1::decode_request(&empty, request).ok());
  // The first decode left "d1" in this object, so an empty value here shows that decoding replaces
  // the old content and does not merge into it.
  EXPECT_EQ(request.device_id(), "");
}

}  // namespace
}  // namespace veldra
