#pragma once
// What a store answer would take in memory once parsed, measured from its wire bytes without
// parsing them. An answer is at most MAX_ANSWER_BYTES on the wire, but two bytes of it (an empty
// record) become a whole message object once parsed: 4 MiB of empty records is 2,000,000 objects,
// hundreds of MiB. StoreClient measures every answer against a budget and refuses it before
// parsing when it would take more.
#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veldra::store {

// The answer type and every message type reachable from it, as the measurement needs them: the
// size of each type's object and how each field is held. Built once per answer type.
class AnswerShape {
 public:
  explicit AnswerShape(const google::protobuf::Descriptor& type);

  enum class Held : uint8_t {
    scalar,           // inside the object
    repeated_scalar,  // an array of `scalar_bytes` elements, packed or not on the wire
    string,           // a string object of its own
    repeated_string,
    message,  // an object of its own
    repeated_message,
  };
  struct Field {
    uint32_t number = 0;
    Held held = Held::scalar;
    uint8_t wire_type = 0;     // the wire type the field is written with (packed aside)
    uint8_t scalar_bytes = 0;  // of one element of a repeated scalar
    uint32_t type = 0;         // message fields: index in types()
  };
  struct Type {
    size_t object_bytes = 0;
    std::vector<Field> fields;  // by number
    // Index in `fields` by field number, -1 for none: a field is found without a search. Empty
    // when the numbers go too high for a table; then they are searched for.
    std::vector<int32_t> by_number;
  };

  const std::vector<Type>& types() const { return types_; }  // the answer type first
  // The most an answer of `wire_bytes` can take once parsed, by the same accounting as
  // measure_decoded(): every record takes at least two bytes on the wire and costs at most its
  // largest object with its array, slot and unknown-field entries, and the bytes inside records
  // cost at most a packed element each. An answer whose most is within the budget needs no walk.
  size_t most_decoded(size_t wire_bytes) const;
  // The field of `type` with this number; null when it has none (the parser keeps it as unknown).
  const Field* field(uint32_t type, uint32_t number) const;

 private:
  uint32_t add(const google::protobuf::Descriptor& type, std::vector<const google::protobuf::Descriptor*>& seen);

  std::vector<Type> types_;
  size_t most_per_wire_byte_ = 0;
};

struct DecodedSize {
  // An estimate of what the parsed message holds, in bytes: every object and string with its
  // allocation's overhead, and every repeated field's array with room to grow. At least what
  // protobuf's SpaceUsedLong() reports for the parsed message.
  size_t bytes = 0;
  // Messages, strings, repeated elements and unknown fields: what the parser allocates one by one.
  size_t records = 0;
  // The measurement stopped once `bytes` passed the budget: the answer must not be parsed.
  bool over_budget = false;
};

// Walks `wire` as an encoding of the shape's answer type and adds up what parsing it would
// allocate, stopping once that passes `budget`. Bytes that are not a valid encoding end the walk
// without going over: the parser refuses them itself. Nesting deeper than the parser allows ends
// it likewise.
DecodedSize measure_decoded(const AnswerShape& shape, std::string_view wire, size_t budget);

// How a call whose answer is over the budget ends: RESOURCE_EXHAUSTED naming the method (the last
// part of `path`), the limit and the setting that sets it.
grpc::Status decoded_answer_too_large(std::string_view path, size_t limit_mib);

}  // namespace veldra::store
