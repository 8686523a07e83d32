#include "rtc/dtls/dtls_transport.h"

#include <future>
#include <thread>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "rtc_test_util.h"
#include "support/test_support.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::waitFor;
using testing::FakeClock;
using testing::onLoop;
using testing::openMux;

// How a Link is set up before its handshake starts.
struct LinkSetup {
  std::shared_ptr<MuxClock> clock;  // none: the steady clock
  std::chrono::milliseconds clientRetransmitTimeout{0};  // 0: the transport's own
};

// Two DTLS endpoints joined in memory through one loop; a datagram filter
// can drop packets on the way.
struct Link {
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<DtlsTransport> client, server;
  std::mutex mu;
  std::vector<std::string> atClient, atServer;
  std::atomic<bool> clientUp{false}, serverUp{false};
  std::atomic<int> clientEnded{0}, serverEnded{0};
  std::string clientEndReason;
  std::function<bool(const std::string&)> drop;  // true: lose this datagram
  std::function<void(std::string_view)> watchToClient;  // sees each datagram to the client, on the sending thread
  std::atomic<int> datagrams{0};
  std::atomic<int> toServer{0};  // of them, sent by the client
  std::vector<size_t> sizesToClient;  // under mu

  Link(std::shared_ptr<DtlsCertificate> cc, std::shared_ptr<DtlsCertificate> sc, Fingerprint clientExpects,
       Fingerprint serverExpects, std::function<bool(const std::string&)> dropFn = nullptr, LinkSetup setup = {}) {
    mux = setup.clock ? openMux(setup.clock) : openMux();
    drop = std::move(dropFn);
    auto deliver = [this](std::weak_ptr<DtlsTransport>* to) {
      return [this, to](std::string_view d) {
        datagrams++;
        if (to == &serverWeak) toServer++;
        if (to == &clientWeak) {
          {
            std::lock_guard l(mu);
            sizesToClient.push_back(d.size());
          }
          if (watchToClient) watchToClient(d);
        }
        std::string copy(d);
        if (drop && drop(copy)) return;
        mux->post([this, to, copy] {
          if (auto t = to->lock()) t->receive(copy);
        });
      };
    };
    client = *DtlsTransport::create(cc, mux, true, clientExpects, deliver(&serverWeak), Logger::discard());
    server = *DtlsTransport::create(sc, mux, false, serverExpects, deliver(&clientWeak), Logger::discard());
    if (setup.clientRetransmitTimeout.count() > 0) client->setInitialRetransmitTimeout(setup.clientRetransmitTimeout);
    clientWeak = client;
    serverWeak = server;
    client->onStateChange([this](DtlsTransport::State st) {
      if (st == DtlsTransport::State::Connected) clientUp = true;
      if (st == DtlsTransport::State::Failed || st == DtlsTransport::State::Closed) {
        clientEndReason = client->failureReason();
        clientEnded++;
      }
    });
    client->onData([this](std::string_view d) {
      std::lock_guard l(mu);
      atClient.emplace_back(d);
    });
    server->onStateChange([this](DtlsTransport::State st) {
      if (st == DtlsTransport::State::Connected) serverUp = true;
      if (st == DtlsTransport::State::Failed || st == DtlsTransport::State::Closed) serverEnded++;
    });
    server->onData([this](std::string_view d) {
      std::lock_guard l(mu);
      atServer.emplace_back(d);
    });
    onLoop(*mux, [&] {
      server->start();
      client->start();
    });
  }
  ~Link() {
    onLoop(*mux, [&] {
      client.reset();
      server.reset();
    });
    mux->close();
  }
  std::weak_ptr<DtlsTransport> clientWeak, serverWeak;
};

TEST(Dtls, HandshakeAndRecordsBothWays) {
  auto cc = DtlsCertificate::generate();
  auto sc = DtlsCertificate::generate();
  ASSERT_TRUE(cc && sc);
  EXPECT_EQ((*cc)->fingerprint().algorithm, "sha-256");
  EXPECT_EQ((*cc)->fingerprint().digest.size(), 32u);
  EXPECT_NE((*cc)->fingerprint().digest, (*sc)->fingerprint().digest);
  Link link(*cc, *sc, (*sc)->fingerprint(), (*cc)->fingerprint());
  ASSERT_TRUE(waitFor([&] { return link.clientUp && link.serverUp; }, 10s));
  ASSERT_TRUE(link.client->send("from client"));
  ASSERT_TRUE(link.server->send(std::string(1200, 'x')));
  ASSERT_TRUE(link.server->send(""));  // nothing to send, nothing delivered
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard l(link.mu);
    return link.atServer.size() == 1 && link.atClient.size() == 1;
  }, 5s));
  EXPECT_EQ(link.atServer[0], "from client");
  EXPECT_EQ(link.atClient[0], std::string(1200, 'x'));

  // close_notify ends the other side as closed; close() tells its own side.
  onLoop(*link.mux, [&] { link.client->close(); });
  EXPECT_EQ(link.clientEnded, 1);
  EXPECT_TRUE(waitFor([&] { return link.serverEnded == 1; }, 5s));
  EXPECT_EQ(link.server->state(), DtlsTransport::State::Closed);
  EXPECT_EQ(link.server->failureReason(), "closed by the peer");
  EXPECT_FALSE(link.client->send("late"));
}

// A record on its way out holds no lock of the transport: another thread's
// send goes ahead meanwhile (a socket that is slow to take a datagram holds
// up nobody else), and the records still leave in the order written.
TEST(Dtls, SendingARecordHoldsUpNoOtherSender) {
  auto cc = DtlsCertificate::generate();
  auto sc = DtlsCertificate::generate();
  Link link(*cc, *sc, (*sc)->fingerprint(), (*cc)->fingerprint());
  ASSERT_TRUE(waitFor([&] { return link.clientUp && link.serverUp; }, 10s));

  std::promise<void> otherReturned;
  auto otherDone = otherReturned.get_future();
  std::atomic<bool> first{true};
  std::atomic<bool> otherWentAhead{false};
  std::thread other;
  link.watchToClient = [&](std::string_view) {
    if (!first.exchange(false)) return;
    // Inside the first record's send: another thread writes its own.
    other = std::thread([&] {
      EXPECT_TRUE(link.server->send("second"));
      otherReturned.set_value();
    });
    otherWentAhead = otherDone.wait_for(10s) == std::future_status::ready;
  };
  ASSERT_TRUE(link.server->send("first"));
  other.join();
  EXPECT_TRUE(otherWentAhead.load());
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard l(link.mu);
    return link.atClient.size() == 2;
  }, 5s));
  std::lock_guard l(link.mu);
  EXPECT_EQ(link.atClient, (std::vector<std::string>{"first", "second"}));
}

TEST(Dtls, ATransportNeedsAUsableCertificate) {
  auto mux = openMux();
  auto made = DtlsTransport::create(nullptr, mux, true, {}, [](std::string_view) {}, Logger::discard());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("certificate"), std::string::npos) << made.error().message();
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert);
  EXPECT_TRUE(DtlsTransport::create(*cert, mux, true, {}, [](std::string_view) {}, Logger::discard()));
}

TEST(Dtls, WrongFingerprintFailsTheHandshake) {
  auto cc = DtlsCertificate::generate();
  auto sc = DtlsCertificate::generate();
  auto other = DtlsCertificate::generate();
  // The client expects another certificate than the server's.
  Link link(*cc, *sc, (*other)->fingerprint(), (*cc)->fingerprint());
  ASSERT_TRUE(waitFor([&] { return link.clientEnded == 1; }, 10s));
  EXPECT_EQ(link.client->state(), DtlsTransport::State::Failed);
  EXPECT_FALSE(link.clientUp.load());
  EXPECT_NE(link.clientEndReason.find("fingerprint"), std::string::npos) << link.clientEndReason;
  EXPECT_FALSE(link.client->send("x"));
}

// The first datagram (the ClientHello) is lost; the retransmission timer
// sends it again once its wait (100 ms here) is over on the mux's clock, not
// before. OpenSSL, which also reads the system's time, agrees to resend
// once all but 15 ms of the wait have really passed: the clock then moves
// on with real time until it has.
TEST(Dtls, RetransmitsLostFlights) {
  auto cc = DtlsCertificate::generate();
  auto sc = DtlsCertificate::generate();
  std::atomic<int> seen{0};
  auto lossy = [&](const std::string&) { return seen++ < 1; };
  auto clock = std::make_shared<FakeClock>();
  Link link(*cc, *sc, (*sc)->fingerprint(), (*cc)->fingerprint(), lossy,
            {.clock = clock, .clientRetransmitTimeout = 100ms});
  EXPECT_EQ(link.toServer.load(), 1);
  testing::step(*clock, 99ms, *link.mux);
  EXPECT_EQ(link.toServer.load(), 1);
  ASSERT_TRUE(testing::runUntil(*clock, 10s, [&] { return link.toServer >= 2; }, *link.mux));
  ASSERT_TRUE(waitFor([&] { return link.clientUp && link.serverUp; }, 10s));
}

// A handshake that hears nothing back gives up at its deadline (20 s),
// whatever its retransmissions.
TEST(Dtls, HandshakeGivesUpAtItsDeadline) {
  auto cc = DtlsCertificate::generate();
  auto sc = DtlsCertificate::generate();
  auto clock = std::make_shared<FakeClock>();
  Link link(*cc, *sc, (*sc)->fingerprint(), (*cc)->fingerprint(), [](const std::string&) { return true; },
            {.clock = clock});
  auto took = testing::stepUntil(*clock, 100ms, 30s, [&] { return link.clientEnded == 1; }, *link.mux);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 20s);
  EXPECT_LE(*took, 20s + 100ms);
  EXPECT_EQ(link.client->state(), DtlsTransport::State::Failed);
  EXPECT_NE(link.clientEndReason.find("timed out"), std::string::npos) << link.clientEndReason;
  EXPECT_FALSE(link.clientUp.load());
}

TEST(Dtls, SharedCertificateIsMadeOnce) {
  auto a = DtlsCertificate::shared();
  auto b = DtlsCertificate::shared();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace ambrel::rtc
