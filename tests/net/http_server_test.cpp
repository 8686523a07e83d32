#include "net/http_server.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::RawConn;
using testing::rawRequest;

TEST(ParseRequestHead, Table) {
  struct Case {
    std::string head;
    int status;  // 0 = parsed
    std::string path;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x", 0, "/"},
      {"GET /a%20b/c.html?x=1 HTTP/1.1\r\nHost: x", 0, "/a b/c.html"},
      {"GET /a%2Fb HTTP/1.1\r\nHost: x", 0, "/a/b"},
      {"GET /%00 HTTP/1.1\r\nHost: x", 0, std::string("/\0", 2)},
      {"GET http://example.test/p?q HTTP/1.1\r\nHost: x", 0, "/p"},
      {"GET / HTTP/1.0", 0, "/"},
      {"OPTIONS * HTTP/1.1\r\nHost: x", 0, "*"},
      {"GET / HTTP/1.1", 400, ""},                                   // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", 400, ""},             // two Hosts
      {"GET /%zz HTTP/1.1\r\nHost: x", 400, ""},                     // bad escape
      {"GET /%4 HTTP/1.1\r\nHost: x", 400, ""},                      // short escape
      {"GET / HTTP/2.0\r\nHost: x", 505, ""},
      {"GET / FOO/1.1\r\nHost: x", 400, ""},
      {"GET /\x01 HTTP/1.1\r\nHost: x", 400, ""},
      {"G(T / HTTP/1.1\r\nHost: x", 400, ""},
      {"GET nopath HTTP/1.1\r\nHost: x", 400, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded", 400, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6", 400, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1", 400, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v", 400, ""},
      {"GET /", 400, ""},
  };
  for (const auto& c : cases) {
    auto p = parseRequestHead(c.head);
    if (c.status == 0) {
      ASSERT_TRUE(p.request) << c.head << " -> " << p.errorText;
      EXPECT_EQ(p.request->path, c.path) << c.head;
    } else {
      EXPECT_FALSE(p.request) << c.head;
      EXPECT_EQ(p.errorStatus, c.status) << c.head;
    }
  }
  auto p = parseRequestHead("GET /x?a=b HTTP/1.1\r\nhost: h\r\nX-Thing:  v  ");
  ASSERT_TRUE(p.request);
  EXPECT_EQ(p.request->rawQuery, "a=b");
  EXPECT_EQ(p.request->header("HOST"), "h");
  EXPECT_EQ(p.request->header("x-thing"), "v");
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(parseHttpDate("yesterday"));
  EXPECT_FALSE(parseHttpDate("Sun, 06 Foo 1994 08:49:37 GMT"));
  EXPECT_FALSE(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  // Dates the clock cannot hold count as absent (no overflow).
  EXPECT_FALSE(parseHttpDate("Sun, 06 Nov 1600 08:49:37 GMT"));
  EXPECT_FALSE(parseHttpDate("Sun, 06 Nov 9999 08:49:37 GMT"));
  EXPECT_FALSE(parseHttpDate("Sun Nov  6 08:49:37 2263"));
  EXPECT_TRUE(parseHttpDate("Sun, 06 Nov 2200 08:49:37 GMT"));
}

HttpResponse echo(const HttpRequest& r) {
  HttpResponse res;
  res.setHeader("Content-Type", "text/plain");
  res.setText(r.method + " " + r.path);
  return res;
}

TEST(HttpServer, ListensOnAChosenPortAndReportsIt) {
  auto s = HttpServer::listen("127.0.0.1:0", echo);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->addr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE((*s)->addr(), "127.0.0.1:0");
  auto r = rawRequest((*s)->addr(), "GET /hello%20there HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /hello there");
  EXPECT_FALSE(r.header("Date").empty());

  // The same port again is an error, not a crash.
  auto again = HttpServer::listen((*s)->addr(), echo);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos) << again.error().message();
  EXPECT_TRUE((*s)->close());
  EXPECT_TRUE((*s)->close());
}

TEST(HttpServer, BadAddresses) {
  for (std::string a : {"127.0.0.1", "127.0.0.1:99999", "example.test:80", "127.0.0.1:http"}) {
    EXPECT_FALSE(HttpServer::listen(a, echo)) << a;
  }
}

TEST(HttpServer, KeepAlivePipeliningAndBodies) {
  auto s = HttpServer::listen("127.0.0.1:0", echo);
  ASSERT_TRUE(s);
  RawConn c((*s)->addr());
  ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                     "HEAD /3 HTTP/1.1\r\nHost: x\r\n\r\nGET /4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r1 = c.read();
  EXPECT_EQ(r1.body, "GET /1");
  auto r2 = c.read();
  EXPECT_EQ(r2.body, "POST /2");
  auto r3 = c.read(true);
  EXPECT_EQ(r3.header("Content-Length"), "7");
  auto r4 = c.read();
  EXPECT_EQ(r4.body, "GET /4");
  EXPECT_EQ(r4.header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
}

TEST(HttpServer, MalformedRequestsGet400AndTheConnectionEnds) {
  auto s = HttpServer::listen("127.0.0.1:0", echo);
  ASSERT_TRUE(s);
  auto r = rawRequest((*s)->addr(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  r = rawRequest((*s)->addr(), "BLAH\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  r = rawRequest((*s)->addr(), "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.status, 431);
}

TEST(HttpServer, SlowClientsAreCutOffByTheTimeLimits) {
  HttpLimits lim;
  lim.readHeader = std::chrono::milliseconds(300);
  lim.readRequest = std::chrono::milliseconds(600);
  lim.idle = std::chrono::milliseconds(300);
  auto s = HttpServer::listen("127.0.0.1:0", echo, lim);
  ASSERT_TRUE(s);
  // A connection that never sends anything.
  RawConn silent((*s)->addr());
  // One that trickles a header and never finishes it.
  RawConn trickle((*s)->addr());
  trickle.send("GET / HTTP/1.1\r\n");
  // One that promises a body and never sends it.
  RawConn nobody((*s)->addr());
  nobody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  // One that idles after a request.
  RawConn idle((*s)->addr());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.read().ok);
  EXPECT_TRUE(silent.waitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(trickle.waitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(nobody.waitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(idle.waitClosed(std::chrono::seconds(10)));
  // The server still answers.
  EXPECT_EQ(rawRequest((*s)->addr(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "GET /ok");
}

TEST(HttpServer, CloseCutsOpenConnectionsAtOnce) {
  auto s = HttpServer::listen("127.0.0.1:0", echo);  // default limits: 60 s idle
  ASSERT_TRUE(s);
  RawConn c((*s)->addr());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read().ok);
  RawConn half((*s)->addr());
  half.send("GET / HTTP/1.1\r\n");
  std::atomic<bool> closed{false};
  std::thread t([&] {
    (*s)->close();
    closed = true;
  });
  EXPECT_TRUE(testing::waitFor([&] { return closed.load(); }, std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(half.waitClosed(std::chrono::seconds(5)));
  RawConn after((*s)->addr());
  EXPECT_FALSE(after.connected());
}

// Answers with what the handler saw of the body.
HttpResponse bodyEcho(const HttpRequest& r) {
  HttpResponse res;
  res.setHeader("Content-Type", "text/plain");
  res.setText(r.bodyTooLarge ? std::string("unread") : "[" + r.body + "]");
  return res;
}

TEST(HttpServer, BodiesAreReadUpToTheLimitChosenPerRequest) {
  HttpLimits lim;
  lim.maxBody = 64;
  // /small takes at most 4 bytes; everything else the server-wide cap.
  lim.bodyLimit = [](const HttpRequest& r) -> int64_t { return r.path == "/small" ? 4 : 1 << 30; };
  struct Case {
    bool answerOversize;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  std::vector<Case> cases = {
      {true, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd", 200, "[abcd]", false},
      {true, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", 413, "", true},
      {true, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'z'), 200,
       "[" + std::string(64, 'z') + "]", false},
      // The per-request limit never lifts the server-wide cap.
      {true, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'z'), 413, "", true},
      {true, "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 411, "",
       true},
      {true, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400, "", true},
      {true, "POST /big HTTP/1.1\r\nHost: x\r\n\r\n", 200, "[]", false},
      // Left to the handler: it sees the request without its body.
      {false, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", 200, "unread", true},
      {false, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 200, "unread", true},
      {false, "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "unread", true},
  };
  for (const auto& c : cases) {
    lim.answerOversize = c.answerOversize;
    auto s = HttpServer::listen("127.0.0.1:0", bodyEcho, lim);
    ASSERT_TRUE(s);
    RawConn conn((*s)->addr());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.request;
    }
    if (c.closes) {
      EXPECT_TRUE(conn.waitClosed(std::chrono::seconds(5))) << c.request;
    } else {
      // The connection stays usable and the body bytes were not taken for a request.
      ASSERT_TRUE(conn.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
      EXPECT_EQ(conn.read().body, "[ok]") << c.request;
    }
  }
}

TEST(HttpServer, HandlerExceptionsBecome500) {
  auto s = HttpServer::listen("127.0.0.1:0", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("x"); });
  ASSERT_TRUE(s);
  auto r = rawRequest((*s)->addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 500);
}

// A server that trusts requests carrying "X-Key: k" keeps room for them:
// untrusted connections (silent ones, half heads, keyless requests) share
// maxUntrusted places, the oldest giving way to a newcomer, and are closed
// after one answer; trusted ones stay.
TEST(HttpServer, UntrustedConnectionsCannotCrowdOutTrustedOnes) {
  HttpLimits lim;
  lim.maxConnections = 40;
  lim.maxUntrusted = 8;
  lim.trusted = [](const HttpRequest& r) { return r.header("X-Key") == "k"; };
  auto s = HttpServer::listen("127.0.0.1:0", echo, lim);
  ASSERT_TRUE(s);
  const std::string addr = (*s)->addr();

  // The owner's connection, trusted before the crowd arrives.
  RawConn owner(addr);
  ASSERT_TRUE(owner.send("GET /before HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n"));
  EXPECT_EQ(owner.read().body, "GET /before");

  struct Crowd {
    std::string name;
    std::string sends;  // what each crowd connection sends, then it holds
  };
  std::vector<Crowd> crowds = {
      {"silent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"wrong key, then silent", "GET / HTTP/1.1\r\nHost: x\r\nX-Key: no\r\n\r\n"},
  };
  for (const auto& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<RawConn>(addr));
      ASSERT_TRUE(held.back()->connected());
      if (!crowd.sends.empty()) held.back()->send(crowd.sends);
    }
    // The kept-alive owner connection answers, and so does a new one.
    ASSERT_TRUE(owner.send("GET /kept HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n"));
    EXPECT_EQ(owner.read().body, "GET /kept");
    auto fresh = rawRequest(addr, "GET /fresh HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "GET /fresh");
    // The crowd was pushed out, oldest first: the first connection is closed.
    EXPECT_TRUE(held.front()->waitClosed(std::chrono::seconds(10)));
  }

  // An untrusted request is answered once, then its connection ends.
  RawConn stranger(addr);
  ASSERT_TRUE(stranger.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = stranger.read();
  EXPECT_EQ(r.body, "GET /a");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(stranger.waitClosed(std::chrono::seconds(10)));

  // Without the trust rule every connection stays alike (the preview's case).
  auto plain = HttpServer::listen("127.0.0.1:0", echo);
  ASSERT_TRUE(plain);
  RawConn kept((*plain)->addr());
  ASSERT_TRUE(kept.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(kept.read().body, "GET /1");
  EXPECT_EQ(kept.read().body, "GET /2");
}

// A connection whose thread cannot be made is refused alone: the accept loop
// goes on, says so once per run of failures, and serves the next ones.
TEST(HttpServer, AThreadThatCannotBeMadeRefusesOnlyItsConnection) {
  std::atomic<int> starts{0};
  std::vector<bool> fails = {false, true, true, false, true, false};
  std::mutex mu;
  std::vector<std::string> told;
  HttpServerEvents ev;
  ev.startThread = [&](std::function<void()> body) {
    int n = starts++;
    if (n < static_cast<int>(fails.size()) && fails[n])
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    return std::thread(std::move(body));
  };
  ev.onConnectionRefused = [&](const Error& e) {
    std::lock_guard lock(mu);
    told.push_back(e.message());
  };
  std::atomic<bool> stopped{false};
  ev.onServeError = [&](const Error&) { stopped = true; };
  auto s = HttpServer::listen("127.0.0.1:0", echo, {}, ev);
  ASSERT_TRUE(s);
  for (size_t i = 0; i < fails.size(); ++i) {
    SCOPED_TRACE(i);
    RawConn c((*s)->addr());
    ASSERT_TRUE(c.connected());
    c.send("GET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (fails[i]) {
      auto r = c.read();
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(c.waitClosed(std::chrono::seconds(10)));
    } else {
      EXPECT_EQ(c.read().body, "GET /n");
    }
  }
  EXPECT_FALSE(stopped.load());
  std::lock_guard lock(mu);
  // Told at the first failure of each run (requests 1-2, then 4).
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("could not start a connection thread"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace ambrel
