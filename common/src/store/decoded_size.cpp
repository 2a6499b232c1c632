#include "store/decoded_size.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <string>

namespace veldra::store {
namespace {

namespace pb = google::protobuf;

enum WireType : uint8_t { VARINT = 0, FIXED64 = 1, LEN = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5 };

// What the parser allocates, as glibc's malloc and libstdc++ lay it out. Each figure errs on the
// side of more, so that the estimate is not below what the parsed message holds.
constexpr size_t ALLOCATION_OVERHEAD = 16;
constexpr size_t STRING_OBJECT_BYTES = sizeof(std::string) + ALLOCATION_OVERHEAD;
constexpr size_t INLINE_STRING_CHARS = 15;
// A string that outgrows the inline buffer is given at least twice its room.
constexpr size_t FIRST_STRING_CAPACITY = 2 * INLINE_STRING_CHARS;
// A repeated field's array: its header and first allocation of 4 elements, then each element's
// slot twice over, since the array doubles as it grows.
constexpr size_t ARRAY_BYTES = 8 + 4 * sizeof(void*) + ALLOCATION_OVERHEAD;
constexpr size_t POINTER_SLOT_BYTES = 2 * sizeof(void*);
// An unknown field: its entry in the unknown field set (doubling too), and, for the first one of
// a message, the set itself.
constexpr size_t UNKNOWN_ENTRY_BYTES = 2 * 16;
constexpr size_t UNKNOWN_SET_BYTES = 32 + ALLOCATION_OVERHEAD;
// protobuf's default recursion limit: deeper answers fail to parse.
constexpr int MAX_DEPTH = 100;
// Field numbers up to this are found through a table; the store's go up to about 40.
constexpr uint32_t MAX_TABLE_NUMBER = 1024;
// The largest field index whose array is remembered per message; later ones are charged an array each.
constexpr size_t TRACKED_ARRAYS = 63;

size_t string_bytes(size_t length) {
  if (length <= INLINE_STRING_CHARS) return STRING_OBJECT_BYTES;
  return STRING_OBJECT_BYTES + std::max(length, FIRST_STRING_CAPACITY) + 1 + ALLOCATION_OVERHEAD;
}

uint8_t wire_type_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return FIXED64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return FIXED32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return LEN;
    case pb::FieldDescriptor::TYPE_GROUP:
      return START_GROUP;
    default:
      return VARINT;
  }
}

uint8_t scalar_bytes_of(const pb::FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return 8;
    default:
      return 4;
  }
}

// The size of a generated message's object; types without generated code (not in this binary)
// are taken as three pointers per field (what a repeated one takes) and a few more for the
// object's own bookkeeping. A map's
// entry is a node holding its key and value (charged as the entry's fields) and its link in the
// map's table.
size_t object_bytes_of(const pb::Descriptor& type) {
  if (type.options().map_entry()) return 4 * sizeof(void*);
  if (const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type)) {
    return prototype->SpaceUsedLong() + ALLOCATION_OVERHEAD;
  }
  return sizeof(void*) * (3 * static_cast<size_t>(type.field_count()) + 4) + ALLOCATION_OVERHEAD;
}

const uint8_t* read_varint(const uint8_t* p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return p;
  }
  return nullptr;
}

// The bytes of a length-delimited value: where it ends, or null when it runs past `end`.
const uint8_t* delimited(const uint8_t* p, const uint8_t* end, size_t& length) {
  uint64_t value = 0;
  p = read_varint(p, end, value);
  if (p == nullptr || value > static_cast<uint64_t>(end - p)) return nullptr;
  length = static_cast<size_t>(value);
  return p;
}

// Past a VARINT, FIXED64 or FIXED32 value; null when it runs past `end` or the wire type is none of those.
const uint8_t* skip_scalar(uint8_t wire_type, const uint8_t* p, const uint8_t* end) {
  uint64_t ignored = 0;
  switch (wire_type) {
    case VARINT:
      return read_varint(p, end, ignored);
    case FIXED64:
      return end - p >= 8 ? p + 8 : nullptr;
    case FIXED32:
      return end - p >= 4 ? p + 4 : nullptr;
    default:
      return nullptr;
  }
}

constexpr uint32_t ALL_UNKNOWN = UINT32_MAX;

class Walk {
 public:
  Walk(const AnswerShape& shape, size_t budget) : shape_(shape), budget_(budget) {}

  DecodedSize run(std::string_view wire) {
    const auto* begin = reinterpret_cast<const uint8_t*>(wire.data());
    if (charge(shape_.types().front().object_bytes, 1)) fields(0, begin, begin + wire.size(), 0, 0);
    return size_;
  }

 private:
  // The fields of one message of `type` (ALL_UNKNOWN inside an unknown group), from `p` up to
  // `end`, or up to the END_GROUP of `group` when it is not 0. Where they end; null when the walk stops.
  const uint8_t* fields(uint32_t type, const uint8_t* p, const uint8_t* end, int depth, uint32_t group) {
    if (depth > MAX_DEPTH) return nullptr;
    uint64_t arrays = 0;  // the repeated fields of this message that have their array
    bool has_unknown = false;
    while (p < end) {
      uint64_t tag = 0;
      p = read_varint(p, end, tag);
      const auto number = static_cast<uint32_t>(tag >> 3);
      const auto wire_type = static_cast<uint8_t>(tag & 7);
      if (p == nullptr || number == 0 || tag >> 32 != 0) return nullptr;
      if (wire_type == END_GROUP) return number == group ? p : nullptr;
      const AnswerShape::Field* field = type == ALL_UNKNOWN ? nullptr : shape_.field(type, number);
      if (field != nullptr &&
          (wire_type == field->wire_type || (field->held == AnswerShape::Held::repeated_scalar && wire_type == LEN))) {
        const auto index = static_cast<size_t>(field - shape_.types()[type].fields.data());
        size_t array = 0;
        if (field->held == AnswerShape::Held::repeated_scalar || field->held == AnswerShape::Held::repeated_string ||
            field->held == AnswerShape::Held::repeated_message) {
          const uint64_t bit = index < TRACKED_ARRAYS ? uint64_t{1} << index : 0;
          if ((arrays & bit) == 0) array = ARRAY_BYTES;
          arrays |= bit;
        }
        p = known(*field, wire_type, array, p, end, depth);
      } else {
        const size_t set = has_unknown ? 0 : UNKNOWN_SET_BYTES;
        has_unknown = true;
        p = unknown(number, wire_type, set, p, end, depth);
      }
      if (p == nullptr) return nullptr;
    }
    return group == 0 ? p : nullptr;
  }

  const uint8_t* known(const AnswerShape::Field& field, uint8_t wire_type, size_t array, const uint8_t* p,
                       const uint8_t* end, int depth) {
    using Held = AnswerShape::Held;
    size_t length = 0;
    switch (field.held) {
      case Held::scalar:
        return skip_scalar(wire_type, p, end);
      case Held::repeated_scalar: {
        if (wire_type != LEN) {
          p = skip_scalar(wire_type, p, end);
          return p != nullptr && charge(array + 2 * field.scalar_bytes, 1) ? p : nullptr;
        }
        p = delimited(p, end, length);
        if (p == nullptr) return nullptr;
        size_t count = length;
        if (field.wire_type == FIXED64) count = length / 8;
        if (field.wire_type == FIXED32) count = length / 4;
        if (field.wire_type == VARINT)
          count = static_cast<size_t>(std::count_if(p, p + length, [](uint8_t b) { return (b & 0x80) == 0; }));
        return charge(array + count * 2 * field.scalar_bytes, count) ? p + length : nullptr;
      }
      case Held::string:
      case Held::repeated_string:
        p = delimited(p, end, length);
        if (p == nullptr) return nullptr;
        if (field.held == Held::repeated_string) array += POINTER_SLOT_BYTES;
        return charge(array + string_bytes(length), 1) ? p + length : nullptr;
      case Held::message:
      case Held::repeated_message: {
        const size_t slot = field.held == Held::repeated_message ? POINTER_SLOT_BYTES : 0;
        if (!charge(array + slot + shape_.types()[field.type].object_bytes, 1)) return nullptr;
        if (wire_type == START_GROUP) return fields(field.type, p, end, depth + 1, field.number);
        p = delimited(p, end, length);
        if (p == nullptr) return nullptr;
        return fields(field.type, p, p + length, depth + 1, 0);
      }
    }
    return nullptr;
  }

  const uint8_t* unknown(uint32_t number, uint8_t wire_type, size_t set, const uint8_t* p, const uint8_t* end,
                         int depth) {
    size_t length = 0;
    switch (wire_type) {
      case LEN:
        p = delimited(p, end, length);
        return p != nullptr && charge(set + UNKNOWN_ENTRY_BYTES + string_bytes(length), 1) ? p + length : nullptr;
      case START_GROUP:
        // The group's fields go into an unknown field set of its own.
        if (!charge(set + UNKNOWN_ENTRY_BYTES + UNKNOWN_SET_BYTES, 1)) return nullptr;
        return fields(ALL_UNKNOWN, p, end, depth + 1, number);
      default:
        p = skip_scalar(wire_type, p, end);
        return p != nullptr && charge(set + UNKNOWN_ENTRY_BYTES, 1) ? p : nullptr;
    }
  }

  bool charge(size_t bytes, size_t records) {
    size_.bytes += bytes;
    size_.records += records;
    if (size_.bytes > budget_) size_.over_budget = true;
    return !size_.over_budget;
  }

  const AnswerShape& shape_;
  const size_t budget_;
  DecodedSize size_;
};

}  // namespace

AnswerShape::AnswerShape(const pb::Descriptor& type) {
  std::vector<const pb::Descriptor*> seen;
  add(type, seen);
  size_t largest_object = 0;
  for (const Type& t : types_) largest_object = std::max(largest_object, t.object_bytes);
  // One record, of at least two wire bytes: whichever it is, no more than all of these together.
  const size_t most_per_record =
      ARRAY_BYTES + POINTER_SLOT_BYTES + UNKNOWN_ENTRY_BYTES + 2 * UNKNOWN_SET_BYTES +
      std::max(largest_object, STRING_OBJECT_BYTES + FIRST_STRING_CAPACITY + 1 + ALLOCATION_OVERHEAD);
  // Each byte inside a record: a string's character, or a packed element (twice its 8 bytes).
  most_per_wire_byte_ = (most_per_record + 1) / 2 + 2 * 8;
}

size_t AnswerShape::most_decoded(size_t wire_bytes) const {
  return types_.front().object_bytes + wire_bytes * most_per_wire_byte_;
}

uint32_t AnswerShape::add(const pb::Descriptor& type, std::vector<const pb::Descriptor*>& seen) {
  if (auto it = std::find(seen.begin(), seen.end(), &type); it != seen.end()) {
    return static_cast<uint32_t>(it - seen.begin());
  }
  const auto index = static_cast<uint32_t>(types_.size());
  seen.push_back(&type);
  types_.emplace_back();
  types_[index].object_bytes = object_bytes_of(type);
  std::vector<Field> fields;
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& descriptor = *type.field(i);
    Field field;
    field.number = static_cast<uint32_t>(descriptor.number());
    field.wire_type = wire_type_of(descriptor);
    const bool repeated = descriptor.is_repeated();
    if (descriptor.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      field.held = repeated ? Held::repeated_message : Held::message;
      field.type = add(*descriptor.message_type(), seen);  // may grow types_
    } else if (descriptor.cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      field.held = repeated ? Held::repeated_string : Held::string;
    } else {
      field.held = repeated ? Held::repeated_scalar : Held::scalar;
      field.scalar_bytes = scalar_bytes_of(descriptor);
    }
    fields.push_back(field);
  }
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.number < b.number; });
  Type& made = types_[index];
  if (!fields.empty() && fields.back().number <= MAX_TABLE_NUMBER) {
    made.by_number.assign(fields.back().number + 1, -1);
    for (size_t i = 0; i < fields.size(); ++i) made.by_number[fields[i].number] = static_cast<int32_t>(i);
  }
  made.fields = std::move(fields);
  return index;
}

const AnswerShape::Field* AnswerShape::field(uint32_t type, uint32_t number) const {
  const Type& in = types_[type];
  const std::vector<Field>& fields = in.fields;
  if (!in.by_number.empty() || fields.empty()) {
    if (number >= in.by_number.size() || in.by_number[number] < 0) return nullptr;
    return &fields[static_cast<size_t>(in.by_number[number])];
  }
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const Field& field, uint32_t n) { return field.number < n; });
  return it != fields.end() && it->number == number ? &*it : nullptr;
}

DecodedSize measure_decoded(const AnswerShape& shape, std::string_view wire, size_t budget) {
  return Walk(shape, budget).run(wire);
}

grpc::Status decoded_answer_too_large(std::string_view path, size_t limit_mib) {
  const std::string_view method = path.substr(path.rfind('/') + 1);
  return {grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(method) + " answer exceeds the limit of " +
                                                    std::to_string(limit_mib) +
                                                    " MiB once decoded (MAX_DECODED_ANSWER_MIB)"};
}

}  // namespace veldra::store
