// Wire-format checks for the schema messages: exact bytes for the cases where
// presence, field numbering or oneofs decide what is written, and decoding of
// input a newer or foreign peer may send.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veldra/agent/v2/tunnel.pb.h"
#include "veldra/reconfig/v1/reconfig_service.pb.h"
#include "veldra/store/v1/chassis.pb.h"
#include "veldra/store/v1/device.pb.h"
#include "veldra/store/v1/device_config.pb.h"
#include "veldra/store/v1/fan_profile.pb.h"
#include "veldra/store/v1/file_info_ops.pb.h"
#include "veldra/store/v1/hat_type.pb.h"
#include "veldra/store/v1/lambda.pb.h"

namespace {

namespace agent = veldra::agent::v2;
namespace reconfig = veldra::reconfig::v1;
namespace store = veldra::store::v1;
using google::protobuf::Message;

// Takes ints so that values such as 0xff can be listed without a narrowing error, and appends them
// one by one so that zero bytes are kept rather than ending the string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Makes a failed comparison readable, as in "a8 02 00". The loop variable is unsigned because a
// byte from 0x80 up could be negative as a char, and the shift would then index before the digit
// table.
std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

std::string serialize(const Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// The message is built on demand through a base pointer, so one table can hold cases of different
// message types.
struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string expected;
};

// T has to be named by the caller, since it cannot be deduced from a generic lambda. The filler is
// copied into the returned function and runs on a fresh message at each call.
template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
  };
}

// Calling the mutable accessor selects the oneof member even if the id is empty, which is why an
// empty notice still encodes as 3a 00 and not as nothing.
agent::TunnelServerToAgent config_notice(const std::string& config_id) {
  agent::TunnelServerToAgent notice;
  notice.mutable_config_changed_event()->set_config_id(config_id);
  return notice;
}

// Each case is encoded and compared with the hand-built bytes; the bytes are
// then decoded into a fresh message and encoded again, which must give them
// back unchanged (so presence and oneof membership survive decoding).
TEST(WireFormat, EncodesExactBytesAndRoundTrips) {
  // The lengths sit around the limit of a one-byte length. The id costs two more bytes for its own
  // tag and length, so the event is 38 (0x26), 127 (0x7f) or 128 bytes long, and 128 needs the two
  // bytes 80 01.
  const std::string id36 = "0123456789abcdef0123456789abcdef0123";
  const std::string id125(125, 'c');
  const std::string id126(126, 'c');

  // A tag is the field number times 8 plus the wire type: 0x12 is field 2 with a length (2 * 8 +
  // 2). Larger tags are varints, low seven bits first: a8 02 is 0x28 + 2 * 128 = 296, so field 37
  // as a varint.
  const std::vector<EncodeCase> cases = {
      {"device without optional fields", make<store::Device>([](auto&) {}), ""},
      {"device agent_id present and empty", make<store::Device>([](auto& d) { d.set_agent_id(""); }),
       bytes({0x12, 0x00})},
      {"device indicator_led present at zero",
       make<store::Device>([](auto& d) { d.set_indicator_led(store::RILED_Blinking); }), bytes({0xa8, 0x02, 0x00})},
      {"config with empty agent_id and nothing else", make<store::DeviceConfig>([](auto&) {}), ""},
      {"config with agent_id only", make<store::DeviceConfig>([](auto& c) { c.set_agent_id("a"); }),
       bytes({0x12, 0x01, 'a'})},
      {"config fan present with FS_Off is an empty nested message",
       make<store::DeviceConfig>([](auto& c) { c.mutable_fan()->set_scheme(store::DeviceConfig::FS_Off); }),
       bytes({0x4a, 0x00})},
      {"config chassis_fan present and empty", make<store::DeviceConfig>([](auto& c) { c.mutable_chassis_fan(); }),
       bytes({0x7a, 0x00})},
      {"config indicator_led present with RILED_Blinking",
       make<store::DeviceConfig>([](auto& c) { c.set_indicator_led(store::RILED_Blinking); }),
       bytes({0x80, 0x01, 0x00})},
      {"config fan threshold numbers temp_c 1 then speed_pct 2", make<store::DeviceConfig>([](auto& c) {
         // From the inside out: 0d and four float bytes, then 10 1e, make seven bytes; with 22 07
         // in front they make the nine announced by 4a 09. The float 40.5 is 0x42220000, written
         // low byte first.
         auto* t = c.mutable_fan()->add_thresholds();
         t->set_temp_c(40.5f);
         t->set_speed_pct(30);
       }),
       bytes({0x4a, 0x09, 0x22, 0x07, 0x0d, 0x00, 0x00, 0x22, 0x42, 0x10, 0x1e})},
      {"fan profile threshold numbers speed_pct 1 then temp_c 2", make<store::FanProfile::Threshold>([](auto& t) {
         // The same two values as in the case above, but with the field numbers the other way
         // round, so the bytes of one threshold type cannot stand for the other.
         t.set_speed_pct(30);
         t.set_temp_c(40.5f);
       }),
       bytes({0x08, 0x1e, 0x15, 0x00, 0x00, 0x22, 0x42})},
      {"run_at device_id present and empty, tag_ids outside the oneof", make<store::LambdaRunAt>([](auto& r) {
         // The empty device_id is still written as 12 00 because a oneof member records that it
         // was set. The tag is a repeated field and follows under its own number.
         r.set_device_id("");
         r.add_tag_ids("t");
       }),
       bytes({0x12, 0x00, 0x22, 0x01, 't'})},
      {"file filter with only hash and a zero length", make<store::FileInfoFilter>([](auto& f) {
         // The zero length is written as 20 00 because it was set explicitly; leaving it out would
         // turn a filter for empty files into one without a length.
         f.set_hash(bytes({0xd4, 0x1d}));
         f.set_length(0);
       }),
       bytes({0x12, 0x02, 0xd4, 0x1d, 0x20, 0x00})},
      {"reconfigure answer false with empty id", make<reconfig::ReconfigureDeviceResponse>([](auto&) {}), ""},
      {"reconfigure answer skips reserved 2 and 3", make<reconfig::ReconfigureDeviceResponse>([](auto& r) {
         // 0x22 is field 4, so the id comes straight after field 1. Renumbering it to close the
         // gap would change these bytes.
         r.set_device_was_reconfigured(true);
         r.set_device_config_id("x");
       }),
       bytes({0x08, 0x01, 0x22, 0x01, 'x'})},
      {"notice with empty config id", make<agent::TunnelServerToAgent>([](auto& t) { t = config_notice(""); }),
       bytes({0x3a, 0x00})},
      {"notice with 36-byte config id", make<agent::TunnelServerToAgent>([&](auto& t) { t = config_notice(id36); }),
       bytes({0x3a, 0x26, 0x0a, 0x24}) + id36},
      {"notice with 125-byte config id keeps a one-byte length",
       make<agent::TunnelServerToAgent>([&](auto& t) { t = config_notice(id125); }),
       bytes({0x3a, 0x7f, 0x0a, 0x7d}) + id125},
      {"notice with 126-byte config id needs a two-byte length",
       make<agent::TunnelServerToAgent>([&](auto& t) { t = config_notice(id126); }),
       bytes({0x3a, 0x80, 0x01, 0x0a, 0x7e}) + id126},
      {"tunnel response_to_id present at zero",
       make<agent::TunnelServerToAgent>([](auto& t) { t.set_response_to_id(0); }), bytes({0x10, 0x00})},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = c.build();
    const std::string encoded = serialize(*message);
    EXPECT_EQ(hex(encoded), hex(c.expected));

    // New() gives an empty message of the same concrete type, so the loop need not know which type
    // a case uses.
    std::unique_ptr<Message> decoded(message->New());
    // Decodes the hand-built bytes rather than the encoder's output, so an encoding mistake cannot
    // hide a decoding one.
    ASSERT_TRUE(decoded->ParseFromString(c.expected));
    EXPECT_EQ(hex(serialize(*decoded)), hex(c.expected));
  }
}

TEST(WireFormat, DecodedPresenceIsDistinctFromEmpty) {
  // Empty input is a valid message in which nothing is set.
  store::Device absent;
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.has_agent_id());
  EXPECT_FALSE(absent.has_indicator_led());

  store::Device present;
  // Field 2 with length zero, then field 37 with value zero: both values equal the defaults, so
  // only the has_ methods tell them from absent fields.
  ASSERT_TRUE(present.ParseFromString(bytes({0x12, 0x00, 0xa8, 0x02, 0x00})));
  EXPECT_TRUE(present.has_agent_id());
  EXPECT_EQ(present.agent_id(), "");
  EXPECT_TRUE(present.has_indicator_led());
  EXPECT_EQ(present.indicator_led(), store::RILED_Blinking);

  store::DeviceConfig config;
  // Field 9 with length zero is a fan without any content. Its scheme then reads as the zero
  // value, FS_Off.
  ASSERT_TRUE(config.ParseFromString(bytes({0x4a, 0x00})));
  EXPECT_TRUE(config.has_fan());
  EXPECT_FALSE(config.has_chassis_fan());
  EXPECT_EQ(config.fan().scheme(), store::DeviceConfig::FS_Off);

  agent::TunnelServerToAgent notice;
  ASSERT_TRUE(notice.ParseFromString(bytes({0x3a, 0x00})));
  EXPECT_EQ(notice.message_type_case(), agent::TunnelServerToAgent::kConfigChangedEvent);
  EXPECT_FALSE(notice.has_response_to_id());
}

// Enums here are open: a number without a name stays in the field and is written back, so passing
// a message through does not lose a newer peer's value.
TEST(WireFormat, UnknownEnumValuesKeepTheirInteger) {
  store::FanProfile profile;
  ASSERT_TRUE(profile.ParseFromString(bytes({0x18, 0x07})));
  EXPECT_EQ(static_cast<int>(profile.type()), 7);
  EXPECT_EQ(hex(serialize(profile)), "18 07");

  store::Device device;
  ASSERT_TRUE(device.ParseFromString(bytes({0xa8, 0x02, 0x09})));
  EXPECT_TRUE(device.has_indicator_led());
  EXPECT_EQ(static_cast<int>(device.indicator_led()), 9);
  EXPECT_EQ(hex(serialize(device)), "a8 02 09");
}

// Fields a newer peer may add, of every wire type, in front of and behind a
// known field; the known field must still come through.
TEST(WireFormat, SkipsUnknownFieldNumbers) {
  struct Extra {
    const char* name;
    std::string field;
  };
  // The last tag spans two bytes: c2 3e is 0x42 + 0x3e * 128 = 8002, which is field 1000 with a
  // length.
  const std::vector<Extra> extras = {
      {"string field 2", bytes({0x12, 0x01, 'x'})},
      {"varint field 3", bytes({0x18, 0x96, 0x01})},
      {"fixed64 field 4", bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"fixed32 field 5", bytes({0x2d, 1, 2, 3, 4})},
      {"nested message field 1000", bytes({0xc2, 0x3e, 0x02, 0x08, 0x01})},
  };
  const std::string known = bytes({0x0a, 0x02, 'd', '1'});

  for (const auto& e : extras) {
    SCOPED_TRACE(e.name);
    // With the extra field in front, the known one is found only if exactly the right number of
    // bytes is skipped.
    for (const std::string& wire : {known + e.field, e.field + known}) {
      reconfig::ReconfigureDeviceRequest request;
      ASSERT_TRUE(request.ParseFromString(wire));
      EXPECT_EQ(request.device_id(), "d1");
    }
    store::HatCapabilities capabilities;
    EXPECT_TRUE(capabilities.ParseFromString(e.field));
  }
}

// Only string fields require UTF-8: Chassis.oem_json is bytes and takes any
// content, Device.oem_json is a string and rejects the message.
TEST(WireFormat, Utf8IsRequiredOnlyOfStringFields) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make_empty;
    // 82 01 is field 16 and ca 02 is field 41, both with a length. Neither ff nor fe occurs in
    // UTF-8, and 80 is a continuation byte with nothing to continue.
    std::string wire;
    bool decodes;
  };
  const auto chassis = [] { return std::make_unique<store::Chassis>(); };
  const auto device = [] { return std::make_unique<store::Device>(); };
  const std::vector<Case> cases = {
      {"chassis oem_json valid", chassis, bytes({0x82, 0x01, 0x02, '{', '}'}), true},
      {"chassis oem_json invalid utf-8", chassis, bytes({0x82, 0x01, 0x02, 0xff, 0xfe}), true},
      {"device oem_json valid", device, bytes({0xca, 0x02, 0x02, '{', '}'}), true},
      {"device oem_json invalid utf-8", device, bytes({0xca, 0x02, 0x02, 0xff, 0xfe}), false},
      {"device id invalid utf-8", device, bytes({0x0a, 0x01, 0x80}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make_empty()->ParseFromString(c.wire), c.decodes);
  }

  // Accepting the bytes is not enough; they must also come back unaltered.
  store::Chassis decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes({0x82, 0x01, 0x02, 0xff, 0xfe})));
  EXPECT_EQ(decoded.oem_json(), bytes({0xff, 0xfe}));
}

}  // namespace
