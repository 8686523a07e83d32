/*
 * Checks that parseWsUrl splits good WebSocket addresses into their parts and refuses malformed
 * ones.
 */
#include <gtest/gtest.h>

#include "service/websocket.h"

namespace ambrel {
namespace {

TEST(WsUrl, Forms) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  } good[] = {
      {"ws://127.0.0.1:8780/v1/node/connect?id=k3v9x2mq", false, "127.0.0.1", "8780", "/v1/node/connect?id=k3v9x2mq"},
      {"wss://ambrel.net/v1/node/connect", true, "ambrel.net", "443", "/v1/node/connect"},
      {"WS://[::1]:9", false, "::1", "9", "/"},
      {"ws://h?x=1#f", false, "h", "80", "/?x=1"},
  };
  for (const auto& c : good) {
    auto u = parseWsUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // Port 0 and ports above 65535 are refused, as is user information before the host.
  for (const char* bad : {"http://h/", "ws:/h", "ws://", "ws://u@h/", "ws://h:0/", "ws://h:99999/", "ws://[::1/"}) {
    EXPECT_FALSE(parseWsUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace ambrel
