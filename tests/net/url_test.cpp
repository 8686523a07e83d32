// The one URL parser: what each kind of address the node meets gives.
#include <gtest/gtest.h>

#include "net/url.h"

namespace ambrel {
namespace {

TEST(Url, PartsOfTheAddressesTheNodeMeets) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://ambrel.net", "https", "ambrel.net", "ambrel.net", "", "", ""},
      {"HTTP://127.0.0.1:8780/base/", "http", "127.0.0.1:8780", "127.0.0.1", "8780", "/base/", ""},
      {"ws://[::1]:9/v1/node/connect?id=k3v9x2mq", "ws", "[::1]:9", "::1", "9", "/v1/node/connect", "id=k3v9x2mq"},
      {"wss://u:p@a.b/x#frag", "wss", "a.b", "a.b", "", "/x", ""},
      {"http://[fe80::1]/", "http", "[fe80::1]", "fe80::1", "", "/", ""},
      {"stun:stun.example:3478", "stun", "", "", "", "stun.example:3478", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->hostname(), c.hostname) << c.url;
    EXPECT_EQ(u->port(), c.port) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->rawQuery, c.query) << c.url;
  }
}

TEST(Url, Refusals) {
  for (const char* bad : {"", "://x", "http://a b/", "http://a:80x/", "http://[::1/", "http://h/%zz", "http://h/\x01",
                          "a:b/c"}) {
    auto u = parseURL(bad);
    if (std::string_view(bad) == "a:b/c") {
      ASSERT_TRUE(u);  // a scheme "a" and an opaque path
      EXPECT_FALSE(u->hasAuthority);
      continue;
    }
    EXPECT_FALSE(u) << bad;
  }
}

TEST(Url, HostnameAndRedaction) {
  EXPECT_EQ(urlHostname("https://a.b:8443/x"), "a.b");
  EXPECT_EQ(urlHostname("http://[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(urlHostname("http://user@h.example/"), "h.example");
  EXPECT_EQ(urlHostname("no scheme here"), "");
  EXPECT_EQ(urlHostname("mailto:x@y"), "");
  EXPECT_EQ(redactURL("https://user:secret@a.b/x"), "https://user:***@a.b/x");
  EXPECT_EQ(redactURL("https://user@a.b/x"), "https://user@a.b/x");
  EXPECT_EQ(redactURL("https://a.b/x"), "https://a.b/x");
}

TEST(Url, QueryValues) {
  struct Case {
    std::string query, name, want;
  };
  std::vector<Case> cases = {
      {"kind=chat", "kind", "chat"},
      {"a=1&kind=ch%61t&kind=account", "kind", "chat"},
      {"kind=a+b%20c", "kind", "a b c"},
      {"kind=%zz&kind=account", "kind", "account"},
      {"kind=%4", "kind", ""},
      {"kinds=chat", "kind", ""},
      {"kind", "kind", ""},
      {"&&kind=x&", "kind", "x"},
      {"key=a%2Bb+c", "key", "a+b c"},
      {"k%65y=v", "key", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.name), c.want) << c.query;
}

TEST(Url, PercentDecodingOfPaths) {
  EXPECT_EQ(percentDecode("/a%20b+c", Plus::Kept), "/a b+c");
  EXPECT_EQ(percentDecode("/%e2%82%AC", Plus::Kept), "/\xe2\x82\xac");
  for (const char* bad : {"%", "%4", "%g0", "/x%0"}) EXPECT_EQ(percentDecode(bad, Plus::Kept), std::nullopt) << bad;
}

}  // namespace
}  // namespace ambrel
