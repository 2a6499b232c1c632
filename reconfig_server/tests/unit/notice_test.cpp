// Reconfiguration notice bytes, its channel, the UTF-8 check with its error texts; md5_digest.
#include "v1/notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/hex.h"
#include "text/md5.h"
#include "text/utf8.h"

namespace veldra {
namespace {

// Taking unsigned char lets the tests write values from 0x80 up without a narrowing error where
// char is signed. Building from the list's range also keeps zero bytes, at which a plain C string
// would end.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// ---------------------------------------------------------------- notice bytes

TEST(EncodeReconfigNotice, EmptyConfigIdStillWritesTheMember) {
  // The outer length is zero because an empty id leaves out its own 0x0A and length byte as well.
  // The two outer bytes are still written, so the notice is not an empty string.
  EXPECT_EQ(v1::encode_reconfig_notice(""), bytes({0x3A, 0x00}));
}

TEST(EncodeReconfigNotice, ShortIds) {
  // The outer length counts the inner 0x0A, the inner length byte and the id: 1 + 1 + 1 = 3.
  EXPECT_EQ(v1::encode_reconfig_notice("c"), bytes({0x3A, 0x03, 0x0A, 0x01, 'c'}));
  const std::string id36 = "0123456789abcdef0123456789abcdef0123";
  // The bytes 0x24 (36) and 0x26 (38) below are worked out from this length, so a mistyped literal
  // should stop the test here. Two outer bytes and 38 inner ones make the 40 checked at the end.
  ASSERT_EQ(id36.size(), 36u);
  const std::string notice = v1::encode_reconfig_notice(id36);
  EXPECT_EQ(notice, bytes({0x3A, 0x26, 0x0A, 0x24}) + id36);
  EXPECT_EQ(notice.size(), 40u);
}

// The outer length is the id's length plus 2, and one length byte holds at most 127, so 125 is the
// longest id that fits. All bytes then stay below 0x80, which is why the whole notice still passes
// as UTF-8.
TEST(EncodeReconfigNotice, LongestIdWithOneByteLength) {
  const std::string id(125, 'a');
  const std::string notice = v1::encode_reconfig_notice(id);
  ASSERT_EQ(notice.size(), 129u);
  EXPECT_EQ(notice.substr(0, 4), bytes({0x3A, 0x7F, 0x0A, 0x7D}));  // L = 127, n = 125
  EXPECT_EQ(notice.substr(4), id);
  EXPECT_EQ(utf8_error(notice), std::nullopt);
}

// One character more makes the outer length 128, which takes two bytes: the low seven bits with
// the top bit set, then the rest. The 0x80 at index 1 is a continuation byte with no lead byte
// before it, hence the error at that index. The total is 1 + 2 + 2 + 126 = 131.
TEST(EncodeReconfigNotice, TwoByteLengthIsNotUtf8) {
  const std::string id(126, 'a');
  const std::string notice = v1::encode_reconfig_notice(id);
  ASSERT_EQ(notice.size(), 131u);
  EXPECT_EQ(notice.substr(0, 5), bytes({0x3A, 0x80, 0x01, 0x0A, 0x7E}));  // L = 128 as 80 01, n = 126
  EXPECT_EQ(notice.substr(5), id);
  EXPECT_EQ(utf8_error(notice), "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(EncodeReconfigNotice, LongerIdsStayInvalid) {
  // The first length byte differs but fails at the same place. For 200 the inner length takes two
  // bytes as well, so the outer length is 203, written CB 01. CB opens a two-byte sequence and 01
  // cannot continue it, so one byte is invalid from index 1.
  for (size_t n : {127u, 200u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string notice = v1::encode_reconfig_notice(std::string(n, 'z'));
    EXPECT_EQ(static_cast<unsigned char>(notice[0]), 0x3A);
    EXPECT_EQ(utf8_error(notice), "invalid utf-8 sequence of 1 bytes from index 1");
  }
}

// ---------------------------------------------------------------- channel

TEST(DeviceTunnelOutboxChannel, AppendsIdVerbatim) {
  // Colons, blanks and non-ASCII bytes in an id are neither escaped nor trimmed, and an empty id
  // leaves the bare prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev1", "d:tunnelOutbox:dev1"},   {"", "d:tunnelOutbox:"},
      {"a:b:c", "d:tunnelOutbox:a:b:c"}, {"with space ", "d:tunnelOutbox:with space "},
      {"Ünï", "d:tunnelOutbox:Ünï"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(v1::device_tunnel_outbox_channel(id), want);
  }
}

// ---------------------------------------------------------------- utf8_error

std::string invalid(int len, int index) {
  // The index is a byte offset from zero, not a character count: after a two-byte é the next
  // sequence starts at index 2. The length is the number of bytes that were still a good start of
  // a sequence, from 1 to 3.
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(index);
}
// There is no length here, because the input ended before any byte was wrong.
std::string incomplete(int index) { return "incomplete utf-8 byte sequence from index " + std::to_string(index); }

TEST(Utf8Error, ValidText) {
  // The cases sit on the edges of each encoded length and on both sides of the surrogate range.
  // The string with a zero byte needs its explicit size of 10, or it would end after "nul".
  const std::vector<std::string> cases = {
      "",
      "hello",
      std::string("nul\0inside", 10),
      "\x7f",
      "h\xC3\xA9llo",                             // é
      "\xC2\x80",                                 // U+0080
      "\xDF\xBF",                                 // U+07FF
      "\xE0\xA0\x80",                             // U+0800
      "\xE2\x82\xAC",                             // €
      "\xED\x9F\xBF",                             // U+D7FF
      "\xEE\x80\x80",                             // U+E000
      "\xEF\xBF\xBF",                             // U+FFFF
      "\xF0\x90\x80\x80",                         // U+10000
      "\xF0\x9F\x98\x80",                         // 😀
      "\xF4\x8F\xBF\xBF",                         // U+10FFFF
      "Gr\u00FC\u00DFe \u4E16\u754C \U0001F642",  // the same in UTF-8, spelt as code points
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(to_hex(s));
    EXPECT_EQ(utf8_error(s), std::nullopt);
  }
}

TEST(Utf8Error, InvalidAndIncompleteSequences) {
  // Some lead bytes narrow the range of the second byte: E0 needs at least A0, ED at most 9F, F0
  // at least 90 and F4 at most 8F. Overlong forms, surrogates and values above the limit therefore
  // fail at the second byte and report length 1. In F0 9F 41 the first two bytes are a good start
  // and 41 is not, so the length is 2, although the input also ends there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // lone continuation bytes and bytes that never start a sequence
      {"\x80", invalid(1, 0)},
      {"ab\xBF", invalid(1, 2)},
      {"\xFF", invalid(1, 0)},
      {"\xF5\x80\x80\x80", invalid(1, 0)},
      {"\xF8\x88\x80\x80\x80", invalid(1, 0)},
      {"\x80\xE2", invalid(1, 0)},  // first error only
      // overlong
      {"\xC0\x80", invalid(1, 0)},
      {"\xC1\xBF", invalid(1, 0)},
      {"\xE0\x80\x80", invalid(1, 0)},
      {"\xE0\x9F\xBF", invalid(1, 0)},
      {"\xF0\x80\x80\x80", invalid(1, 0)},
      {"\xF0\x8F\xBF\xBF", invalid(1, 0)},
      // surrogates
      {"\xED\xA0\x80", invalid(1, 0)},
      {"x\xED\xBF\xBF", invalid(1, 1)},
      // above U+10FFFF
      {"\xF4\x90\x80\x80", invalid(1, 0)},
      // wrong second byte
      {"\xC2\x41", invalid(1, 0)},
      {"\xE2\x41\x41", invalid(1, 0)},
      {"\xE2\x41", invalid(1, 0)},  // wrong second byte, even at the end
      {"\xE0\x80", invalid(1, 0)},  // (idem: bad second byte is reported before the end)
      {"\xF0\x41", invalid(1, 0)},
      {"\xC3\xA9\xC3\xC3", invalid(1, 2)},
      // wrong third byte -> 2, wrong fourth byte -> 3
      {"\xE2\x82\x41", invalid(2, 0)},
      {"\xE2\x82\xC0", invalid(2, 0)},
      {"x\xF0\x9F\x41\x80", invalid(2, 1)},
      {"\xF0\x9F\x41", invalid(2, 0)},  // bad third byte before the end
      {"\xF0\x9F\x98\x41", invalid(3, 0)},
      {"ab\xF0\x9F\x98\xC0", invalid(3, 2)},
      {"\xF4\x8F\xBF\x7F", invalid(3, 0)},
      // truncated at the end
      {"\xC3", incomplete(0)},
      {"a\xC3", incomplete(1)},
      {"\xE2", incomplete(0)},
      {"\xE2\x82", incomplete(0)},
      {"\xF0", incomplete(0)},
      {"\xF0\x9F", incomplete(0)},
      {"ab\xF0\x9F\x98", incomplete(2)},
      {"\xC3\xA9\xE2\x82", incomplete(2)},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(to_hex(s));
    EXPECT_EQ(utf8_error(s), want);
  }
}

// ---------------------------------------------------------------- md5_digest

TEST(Md5Digest, RawSixteenBytes) {
  // The last input is split after \x9F because a hex escape takes in all hex digits that follow,
  // and would swallow the e.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"\xC3\xA9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},  // "é"
      {"Gr\xC3\xBC\xC3\x9F"
       "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82",
       "48ce9f5875490b1dab450ef33e3ac0c3"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    const std::string digest = md5_digest(in);
    // The digest is raw bytes; its hex text would have 32 characters.
    ASSERT_EQ(digest.size(), 16u);
    EXPECT_EQ(to_hex(digest), want);
  }
}

}  // namespace
}  // namespace veldra
