#include "text/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "text/hex.h"

namespace veldra {
namespace {

// RFC 1321's test suite, digested twice in a row and from several threads at once, since each
// thread keeps one digest context for all its digests.
TEST(Md5, DigestsAreRfc1321sOnEveryThreadAndEveryTime) {
  const struct {
    std::string text;
    std::string digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  auto check_all = [&](std::vector<std::string>& wrong) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        if (to_hex(md5_digest(c.text)) != c.digest) wrong.push_back(c.text);
      }
    }
  };
  std::vector<std::vector<std::string>> wrong(4);
  std::vector<std::thread> threads;
  for (auto& w : wrong) threads.emplace_back([&] { check_all(w); });
  for (auto& t : threads) t.join();
  for (const auto& w : wrong) EXPECT_TRUE(w.empty()) << "wrong digest of \"" << w.front() << "\"";
}

}  // namespace
}  // namespace veldra
