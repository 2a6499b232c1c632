// STORE_URL, REDIS_URL and PORT parsing, and password masking.
#include "text/urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veldra {
namespace {

// ---------------------------------------------------------------- STORE_URL

struct StoreOk {
  std::string url;
  bool tls;
  std::string host;
  uint16_t port;
  std::string target;
};

TEST(ParseStoreUrl, AcceptsHttpAndHttpsWithDefaultPorts) {
  const std::vector<StoreOk> cases = {
      {"http://localhost:3001", false, "localhost", 3001, "localhost:3001"},
      {"http://store.example.com", false, "store.example.com", 80, "store.example.com:80"},
      {"http://store.example.com/", false, "store.example.com", 80, "store.example.com:80"},
      {"https://store.example.com", true, "store.example.com", 443, "store.example.com:443"},
      {"https://store.example.com:8443", true, "store.example.com", 8443, "store.example.com:8443"},
      {"HTTPS://store.example.com", true, "store.example.com", 443, "store.example.com:443"},
      {"http://127.0.0.1:3001", false, "127.0.0.1", 3001, "127.0.0.1:3001"},
      {"http://[::1]:3001", false, "::1", 3001, "[::1]:3001"},
      {"https://[2001:db8::1]", true, "2001:db8::1", 443, "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_store_url(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.status().error_message();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
  }
}

TEST(ParseStoreUrl, RefusesBadUrls) {
  const std::vector<std::string> cases = {
      "",                         // empty fails
      "not a url",                // not a URI
      "http://",                  // no host
      "https://",                 // no host
      "ftp://store.example.com",  // unsupported scheme
      "store.example.com:3001",   // no http(s) scheme
      "http://store.example.com:abc",
      "http://store.example.com:70000",
      "http://store.example.com:65536",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    const auto parsed = parse_store_url(url);
    EXPECT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.status().error_message().empty());
  }
}

// ---------------------------------------------------------------- REDIS_URL

RedisSettings tcp(std::string host, uint16_t port = 6379, int64_t db = 0,
                  std::optional<std::string> user = std::nullopt, std::optional<std::string> pass = std::nullopt) {
  RedisSettings s;
  s.host = std::move(host);
  s.port = port;
  s.database = db;
  s.username = std::move(user);
  s.password = std::move(pass);
  return s;
}

RedisSettings over_tls(RedisSettings s) {
  s.tls = true;
  return s;
}

RedisSettings unix_socket(std::string path, int64_t db = 0) {
  RedisSettings s;
  s.unix_path = std::move(path);
  s.database = db;
  return s;
}

TEST(ParseRedisUrl, AcceptsHostPortDatabaseAndCredentials) {
  const std::vector<std::pair<std::string, RedisSettings>> cases = {
      {"redis://localhost", tcp("localhost")},
      {"redis://localhost/", tcp("localhost")},
      {"redis://127.0.0.1:6379", tcp("127.0.0.1")},
      {"redis://cache.example.com:6380", tcp("cache.example.com", 6380)},
      {"redis://localhost/0", tcp("localhost", 6379, 0)},
      {"redis://localhost:6380/3", tcp("localhost", 6380, 3)},
      {"redis://localhost/15", tcp("localhost", 6379, 15)},
      {"redis://alice:secret@localhost", tcp("localhost", 6379, 0, "alice", "secret")},
      {"redis://alice:secret@localhost:6390/2", tcp("localhost", 6390, 2, "alice", "secret")},
      {"redis://:secret@localhost", tcp("localhost", 6379, 0, std::nullopt, "secret")},
      {"redis://al%40ice:p%40ss%3Aw%2Fd@localhost", tcp("localhost", 6379, 0, "al@ice", "p@ss:w/d")},
      {"REDIS://localhost", tcp("localhost")},
      {"rediss://localhost", over_tls(tcp("localhost"))},
      {"rediss://alice:secret@cache.example.com:6380/1",
       over_tls(tcp("cache.example.com", 6380, 1, "alice", "secret"))},
      {"redis+unix:///tmp/redis.sock", unix_socket("/tmp/redis.sock")},
      {"redis+unix:///tmp/redis.sock?db=2", unix_socket("/tmp/redis.sock", 2)},
      {"unix:///var/run/redis.sock", unix_socket("/var/run/redis.sock")},
      {"unix:///var/run/redis.sock?db=7", unix_socket("/var/run/redis.sock", 7)},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    const auto parsed = parse_redis_url(url);
    ASSERT_TRUE(parsed.ok()) << parsed.status().error_message();
    EXPECT_EQ(parsed->host, want.host);
    EXPECT_EQ(parsed->port, want.port);
    EXPECT_EQ(parsed->unix_path, want.unix_path);
    EXPECT_EQ(parsed->database, want.database);
    EXPECT_EQ(parsed->username, want.username);
    EXPECT_EQ(parsed->password, want.password);
    EXPECT_EQ(parsed->tls, want.tls);
  }
}

TEST(ParseRedisUrl, RefusesGarbageAndBadParts) {
  const std::vector<std::string> cases = {
      "",
      "garbage",
      "not a url",
      "rediss://",  // no host
      "rediss://localhost:0",
      "http://localhost:6379",  // wrong scheme
      "redis://",               // no host
      "redis://localhost/x",    // bad database
      "redis://localhost/-1",
      "redis://localhost/1x",
      "redis://localhost:abc",  // bad port
      "redis://localhost:70000",
      "redis+unix:///tmp/redis.sock?db=x",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    const auto parsed = parse_redis_url(url);
    EXPECT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.status().error_message().empty());
  }
}

TEST(ParseRedisUrl, ErrorTextDoesNotLeakThePassword) {
  const auto parsed = parse_redis_url("redis://alice:topsecret@localhost/x");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.status().error_message().find("topsecret"), std::string::npos) << parsed.status().error_message();
}

// ---------------------------------------------------------------- mask_password

TEST(MaskPassword, ReplacesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis://alice:secret@localhost:6379/0", "redis://alice:****@localhost:6379/0"},
      {"redis://:secret@localhost", "redis://:****@localhost"},
      {"https://bob:hunter2@store.example.com:8443/", "https://bob:****@store.example.com:8443/"},
      {"http://bob:pw@localhost:3001", "http://bob:****@localhost:3001"},
      // no password: unchanged
      {"redis://localhost:6379", "redis://localhost:6379"},
      {"redis://alice@localhost:6379", "redis://alice@localhost:6379"},
      {"http://localhost:3001", "http://localhost:3001"},
      {"https://bob@store.example.com", "https://bob@store.example.com"},
      // the socket form's query passwords, and only in the query
      {"unix:///run/redis.sock?db=2&pass=secret&user=u", "unix:///run/redis.sock?db=2&pass=****&user=u"},
      {"redis+unix:///run/redis.sock?password=secret#frag", "redis+unix:///run/redis.sock?password=****#frag"},
      {"unix://a&pass=x@/run/redis.sock?dpass=y", "unix://a&pass=x@/run/redis.sock?dpass=y"},
      {"unix://a&pass=1:2@/run/redis.sock?pass=y", "unix://a&pass=1:****@/run/redis.sock?pass=****"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(mask_password(in), want);
  }
}

TEST(MaskPassword, MasksEverythingBeforeTheLastAtWhenTheUrlIsNotUsable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // does not parse: a blank, a bad percent escape, a second '@'
      {"https://admin:s3cr3t pass@store.example:443", "https://****@store.example:443"},
      {"redis://:50%off@127.0.0.1:6379", "redis://****@127.0.0.1:6379"},
      {"redis://u:p@ss@host:6379", "redis://****@host:6379"},
      // parses, but the password spilled into the host and the fragment, path or query
      {"redis://default:p@ss#word@127.0.0.1:6379", "redis://****@127.0.0.1:6379"},
      {"redis://default:pa/ss@127.0.0.1", "redis://****@127.0.0.1"},
      {"http://u:pa?ss@127.0.0.1:3001", "http://****@127.0.0.1:3001"},
      // no scheme separator: after the first ':'
      {"admin:secret word@host", "admin:****@host"},
      // nothing to mask
      {"not a url", "not a url"},
      {"redis://", "redis://"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(mask_password(in), want);
  }
}

struct SecretCase {
  std::string url;
  std::vector<std::string> secrets;  // none of these may appear in the error
  bool encode_hint;                  // the error must say to percent-encode
};

TEST(UrlErrors, NeverShowTheUserInfoAndExplainUnencodedPasswords) {
  const std::vector<SecretCase> cases = {
      {"https://admin:s3cr3t pass@store.example:443", {"admin", "s3cr3t"}, true},
      {"redis://:50%off@127.0.0.1:6379", {"50%off"}, true},
      {"redis://default:p@ss#word@127.0.0.1:6379", {"default", "ss#word", ":p@"}, true},
      {"redis://alice:pa/ss@127.0.0.1", {"alice", "pa/ss"}, true},
      {"http://alice:pa#ss@127.0.0.1:3001", {"alice", "pa#ss"}, true},  // would be host "alice", port "pa"
      {"http://alice:pw@", {"pw"}, false},                              // no host
  };
  for (const auto& c : cases) {
    for (const bool redis : {false, true}) {
      SCOPED_TRACE(c.url + (redis ? " as REDIS_URL" : " as STORE_URL"));
      const std::string error =
          redis ? parse_redis_url(c.url).status().error_message() : parse_store_url(c.url).status().error_message();
      ASSERT_FALSE(error.empty()) << "must be refused";
      for (const auto& secret : c.secrets) EXPECT_EQ(error.find(secret), std::string::npos) << error;
      if (c.encode_hint) {
        EXPECT_NE(error.find("percent-encoded"), std::string::npos) << error;
      }
    }
  }
}

TEST(ParseRedisUrl, PercentEncodedPasswordsWithReservedCharactersAreAccepted) {
  const auto parsed = parse_redis_url("redis://default:p%40ss%23word@127.0.0.1:6379");
  ASSERT_TRUE(parsed.ok()) << parsed.status().error_message();
  EXPECT_EQ(parsed->host, "127.0.0.1");
  EXPECT_EQ(parsed->password, "p@ss#word");
  EXPECT_EQ(mask_password("redis://default:p%40ss%23word@127.0.0.1:6379"), "redis://default:****@127.0.0.1:6379");
}

// ---------------------------------------------------------------- PORT

TEST(ParsePort, AcceptsDigitRunsUpTo65535) {
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {"3003", 3003}, {"0", 0}, {"00080", 80}, {"65535", 65535}, {"1", 1}, {"000000000000003003", 3003},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto port = parse_port(text);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(*port, want);
  }
}

TEST(ParsePort, RefusesAnythingElse) {
  const std::vector<std::string> cases = {
      "", "abc", "70000", "65536", "-1", "+1", " 1", "1 ", "1a", "0x10", "3 003", "99999999999999999999", "\xd9\xa3",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_port(text).has_value());
  }
}

// ---------------------------------------------------------------- LISTEN_HOST

TEST(ParseListenAddress, HostAndPortOrAnError) {
  struct Case {
    std::optional<std::string> host;
    std::string port;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, "3003", "0.0.0.0:3003"},
      {std::nullopt, "0", "0.0.0.0:0"},
      {"127.0.0.1", "3003", "127.0.0.1:3003"},
      {"0.0.0.0", "3003", "0.0.0.0:3003"},
      {"::", "3003", "[::]:3003"},
      {"::1", "0", "[::1]:0"},
      {"[::1]", "3003", "[::1]:3003"},
      {"2001:db8::1", "80", "[2001:db8::1]:80"},
      {"", "3003", std::nullopt},
      {"localhost", "3003", std::nullopt},
      {"127.0.0.1:80", "3003", std::nullopt},
      {"[127.0.0.1]", "3003", std::nullopt},
      {"256.0.0.1", "3003", std::nullopt},
      {" 127.0.0.1", "3003", std::nullopt},
      {"fe80::1%eth0", "3003", std::nullopt},
      {"127.0.0.1", "70000", std::nullopt},
      {"::1", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(unset)") + " port " + c.port);
    const auto parsed = parse_listen_address(c.host, c.port);
    EXPECT_EQ(parsed.ok() ? std::optional<std::string>(*parsed) : std::nullopt, c.want);
    EXPECT_EQ(parsed.status().error_message().empty(), c.want.has_value()) << parsed.status().error_message();
  }
  EXPECT_EQ(parse_listen_address(std::nullopt, "abc").status().error_message(),
            "invalid socket address syntax: \"0.0.0.0:abc\"");
  EXPECT_NE(parse_listen_address("localhost", "3003").status().error_message().find("LISTEN_HOST"), std::string::npos);
}

}  // namespace
}  // namespace veldra
