#include "v1/request_codec.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "text/utf8.h"

namespace veldra::v1 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Equals protobuf's default recursion limit. The outermost message has depth 0, so depth 100 is
// still walked and 101 is refused.
constexpr int MAX_DEPTH = 100;
// The longest varints protobuf's parser reads: a tag or a length in 5 bytes, any other value in 10.
constexpr int MAX_TAG_OR_LENGTH_BYTES = 5;
constexpr int MAX_VALUE_BYTES = 10;
constexpr std::string_view END_OF_INPUT = "unexpected end of input";

// A forward-only reader of the protobuf wire format that explains the first thing it cannot read.
class WireWalker {
 public:
  explicit WireWalker(std::string_view bytes) : bytes_(bytes) {}

  // Walks one message body (up to `end`, or to an end-group tag of `group_field` when non-zero).
  std::optional<std::string> message(const Descriptor* type, size_t end, uint32_t group_field, int depth) {
    if (depth > MAX_DEPTH) return "message nested more than " + std::to_string(MAX_DEPTH) + " levels deep";
    while (pos_ < end) {
      uint64_t tag = 0;
      if (auto error = varint(end, tag, MAX_TAG_OR_LENGTH_BYTES)) {
        return *error == END_OF_INPUT ? *error : *error + " in a tag";
      }
      // Bits of a tag beyond 32 are dropped, as protobuf's parser drops them.
      const auto number = static_cast<uint32_t>(tag) >> 3;
      // The low three bits are the wire type, the rest the field number: 0x17 is 23, so field 2
      // with wire type 7, which falls to the default case.
      const auto wire_type = static_cast<uint32_t>(tag) & 7;
      if (number == 0) return "invalid field number 0";
      const FieldDescriptor* field = type != nullptr ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      switch (wire_type) {
        case 0: {
          uint64_t ignored = 0;
          if (auto error = varint(end, ignored, MAX_VALUE_BYTES)) return *error + " in field " + std::to_string(number);
          break;
        }
        case 1:
        case 5: {
          const size_t width = wire_type == 1 ? 8 : 4;
          if (end - pos_ < width) return "unexpected end of input in field " + std::to_string(number);
          pos_ += width;
          break;
        }
        case 2: {
          uint64_t length = 0;
          if (auto error = varint(end, length, MAX_TAG_OR_LENGTH_BYTES)) {
            return *error + " in the length of field " + std::to_string(number);
          }
          // The subtraction cannot wrap, as pos_ is at most end. The test must precede substr,
          // which would shorten the view instead of failing.
          if (length > end - pos_) {
            return "field " + std::to_string(number) + " declares " + std::to_string(length) + " bytes but only " +
                   std::to_string(end - pos_) + " remain";
          }
          const std::string_view value = bytes_.substr(pos_, length);
          if (auto error = length_delimited(field, value, depth)) return error;
          pos_ += length;
          break;
        }
        case 3:
          // A group has no length, so the same walker and end are used, and pos_ is left just
          // behind the end-group tag. Without a type, its fields get only their framing checked.
          if (auto error = message(nullptr, end, number, depth + 1)) return error;
          break;
        case 4:
          // Outside a group group_field is 0 and number is not, so a stray end tag is refused like
          // a mismatched one.
          if (number != group_field) return "unexpected end-group tag for field " + std::to_string(number);
          return std::nullopt;
        default:
          return "invalid wire type " + std::to_string(wire_type) + " for field " + std::to_string(number);
      }
    }
    if (group_field != 0) return "group of field " + std::to_string(group_field) + " is not closed";
    return std::nullopt;
  }

 private:
  std::optional<std::string> length_delimited(const FieldDescriptor* field, std::string_view value, int depth) {
    if (field == nullptr) return std::nullopt;
    // Protobuf's parser rejects bad UTF-8 in proto3 strings but not in proto2 ones, so the latter
    // are passed over.
    if (field->type() == FieldDescriptor::TYPE_STRING &&
        field->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3) {
      if (auto error = utf8_error(value)) {
        return "field " + field->name() + " (" + std::to_string(field->number()) + ") is not valid UTF-8: " + *error;
      }
    }
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      // A separate walker keeps the nested message within its declared length. Each level prefixes
      // its field, so the text reads from the outermost field inwards.
      WireWalker nested(value);
      if (auto error = nested.message(field->message_type(), value.size(), 0, depth + 1)) {
        return "in field " + field->name() + " (" + std::to_string(field->number()) + "): " + *error;
      }
    }
    return std::nullopt;
  }

  // A varint of at most `max_bytes` bytes; bits beyond 64 are dropped, as protobuf's parser drops
  // them from a 10-byte varint.
  std::optional<std::string> varint(size_t end, uint64_t& value, int max_bytes) {
    value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= end) return std::string(END_OF_INPUT);
      const auto byte = static_cast<uint8_t>(bytes_[pos_++]);
      // Seven bits a byte, lowest first: 0x85 0x03 gives 5 + (3 << 7) = 389. The shift is at most
      // 63, in the tenth byte.
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return std::nullopt;
    }
    if (max_bytes == MAX_VALUE_BYTES) return std::string("varint longer than 64 bits");
    return "varint longer than " + std::to_string(max_bytes) + " bytes";
  }

  std::string_view bytes_;
  size_t pos_ = 0;
};

// Joins the slices, since the walker needs one contiguous view. A failed Dump gives an empty
// string, which leads to the general text.
std::string flatten(const grpc::ByteBuffer& body) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!body.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

std::string describe_decode_failure(std::string_view bytes, const Descriptor& type) {
  WireWalker walker(bytes);
  if (auto error = walker.message(&type, bytes.size(), 0, 0)) return *error;
  return "the message is malformed";
}

grpc::Status decode_request(const grpc::ByteBuffer* body, google::protobuf::Message& out) {
  if (body == nullptr || !body->Valid()) return {grpc::StatusCode::INTERNAL, "Missing request message."};
  grpc::ByteBuffer copy(*body);  // deserialising consumes the buffer; keep the original for a diagnosis
  if (grpc::SerializationTraits<google::protobuf::Message>::Deserialize(&copy, &out).ok()) return grpc::Status::OK;
  return {grpc::StatusCode::INTERNAL,
          "failed to decode Protobuf message: " + describe_decode_failure(flatten(*body), *out.GetDescriptor())};
}

grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& out) {
  if (out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return grpc::Status::OK;
  return {grpc::StatusCode::INTERNAL,
          "failed to decode Protobuf message: " + describe_decode_failure(bytes, *out.GetDescriptor())};
}

void encode_response(const google::protobuf::Message& message, grpc::ByteBuffer* body) {
  bool own_buffer = false;
  grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, body, &own_buffer);
}

}  // namespace veldra::v1
