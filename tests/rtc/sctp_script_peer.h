// A scripted SCTP peer for one SctpTransport: it speaks just enough SCTP by
// hand (the handshake, DATA, SACK, stream reset requests and answers) to
// play a remote that does what no browser does: DATA on streams of its
// choosing, opens of any channel type, FORWARD-TSN, requests to add
// streams, reset requests it never answers, and any chunk at all with a
// valid verification tag and checksum.
//
// Threads: the transport's packets arrive on any thread and wait in a
// queue; everything else runs on the thread that drives the peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/sctp/sctp_packet.h"
#include "rtc/sctp/sctp_transport.h"

namespace ambrel::rtc::testing {

class ScriptPeer {
 public:
  // Chunk types and parameters the script uses.
  static constexpr uint8_t kData = 0, kInit = 1, kInitAck = 2, kSack = 3, kCookieEcho = 10, kCookieAck = 11,
                           kReconfig = 130, kForwardTsn = 192;
  static constexpr uint16_t kOutgoingResetParam = 13, kResponseParam = 16, kAddOutgoingParam = 17,
                            kAddIncomingParam = 18;

  // The transport under test, as the DTLS client (its channels even, ours odd)
  // unless `nodeIsClient` is false.
  explicit ScriptPeer(bool nodeIsClient = true, std::chrono::milliseconds resetTimeout = std::chrono::seconds(5),
                      Logger logger = Logger::discard()) {
    SctpTransport::Options o;
    o.dtlsClient = nodeIsClient;
    o.logger = std::move(logger);
    o.remoteResetTimeout = resetTimeout;
    auto t = SctpTransport::create(o, [q = queue_](std::string_view p) { q->push(p); });
    if (t) node = std::move(*t);
  }
  ~ScriptPeer() { node.reset(); }

  std::unique_ptr<SctpTransport> node;

  // The parameters of the node's INIT-ACK: (type, value).
  std::vector<std::pair<uint16_t, std::string>> initAckParams;

  // Our outbound streams, as the INIT offers them.
  uint16_t outStreams = 1024;

  // INIT, INIT-ACK, COOKIE-ECHO, COOKIE-ACK; true once the association is up.
  bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string init;
    put32(init, myTag_);
    put32(init, 1u << 20);  // a_rwnd
    put16(init, outStreams);
    put16(init, 1024);      // inbound streams
    put32(init, myTsn_);
    // Supported extensions: RE-CONFIG (and FORWARD-TSN, for what it is worth).
    std::string ext{char(kReconfig), char(kForwardTsn)};
    init += param(0x8008, ext);
    init += param(0xc000, "");  // Forward-TSN-Supported
    sendPacket(chunk(kInit, 0, init), 0);
    std::optional<std::string> cookie;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cookie && std::chrono::steady_clock::now() < until) {
      for (auto& p : take(until)) {
        forEachChunk(p, [&](uint8_t type, uint8_t, std::string_view v) {
          if (type != kInitAck || v.size() < 16) return;
          peerTag_ = get32(v.data());
          peerCum_ = get32(v.data() + 12) - 1;
          forEachParam(v.substr(16), [&](uint16_t t, std::string_view pv) {
            if (t == 7) cookie = std::string(pv);
            initAckParams.emplace_back(t, std::string(pv));
          });
        });
      }
    }
    if (!cookie) return false;
    sendPacket(chunk(kCookieEcho, 0, *cookie));
    return waitUntil([&] { return node->state() == SctpTransport::State::Connected; }, timeout);
  }

  // One DATA chunk (flags: 1 end, 2 beginning, 4 unordered); the TSN is the
  // next one unless given. Returns the TSN used.
  uint32_t sendData(uint16_t sid, uint32_t ppid, std::string_view payload, uint8_t flags = 3,
                    std::optional<uint16_t> ssn = std::nullopt) {
    const uint32_t tsn = myTsn_++;
    std::string v;
    put32(v, tsn);
    put16(v, sid);
    uint16_t s = ssn ? *ssn : ssn_[sid];
    if (!ssn && (flags & 1) && !(flags & 4)) ++ssn_[sid];  // the message's last piece moves the SSN on
    put16(v, s);
    put32(v, ppid);
    v.append(payload);
    sendPacket(chunk(kData, flags, v));
    return tsn;
  }
  // A TSN left out, as if lost (the next sendData skips it).
  uint32_t skipTsn() { return myTsn_++; }

  // A DATA_CHANNEL_OPEN (RFC 8832) on sid.
  void open(uint16_t sid, std::string_view label, uint8_t channelType = 0, uint32_t reliability = 0) {
    std::string m{char(3), char(channelType)};
    put16(m, 0);
    put32(m, reliability);
    put16(m, uint16_t(label.size()));
    put16(m, 0);
    m.append(label);
    sendData(sid, 50, m);
  }

  // A FORWARD-TSN moving our cumulative TSN to newCum (no stream entries).
  void forwardTsn(uint32_t newCum) {
    std::string v;
    put32(v, newCum);
    sendPacket(chunk(kForwardTsn, 0, v));
  }
  // A RE-CONFIG with one request to add streams (outgoing: ours, the
  // node's incoming; incoming: the node's outgoing).
  void addStreams(bool incoming, uint16_t count) {
    std::string v;
    put32(v, reqSeq_++);
    put16(v, count);
    put16(v, 0);
    sendPacket(chunk(kReconfig, 0, param(incoming ? kAddIncomingParam : kAddOutgoingParam, v)));
  }
  // The next request takes the number of the last one again (that one never
  // reached the node's stack).
  void rewindRequestSeq() { --reqSeq_; }
  // Our outgoing streams reset (empty: all of them).
  void resetStreams(const std::vector<uint16_t>& sids) {
    std::string v;
    put32(v, reqSeq_++);
    put32(v, lastNodeReq_ ? *lastNodeReq_ : 0);
    put32(v, myTsn_ - 1);
    for (uint16_t s : sids) put16(v, s);
    sendPacket(chunk(kReconfig, 0, param(kOutgoingResetParam, v)));
  }

  // Any chunk, wrapped in a packet with our verification tag and a valid
  // checksum.
  void sendChunk(uint8_t type, uint8_t flags, std::string_view value) { sendPacket(chunk(type, flags, value)); }
  void sendRawChunks(std::string_view chunks) { sendPacket(std::string(chunks)); }

  // Reads what the node sent: acknowledges its DATA, and answers its stream
  // reset requests when `answerResets` (an honest peer: success, then our
  // own reset of the same streams), or not at all.
  bool answerResets = true;
  // Streams the node asked to reset, and DCEP messages it sent (by stream).
  std::set<uint16_t> nodeResets;
  std::map<uint16_t, std::vector<std::string>> nodeDcep;
  // The node's answers to our RE-CONFIG requests: result by request number.
  std::map<uint32_t, uint32_t> nodeResponses;
  void poll(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    bool sack = false;
    for (auto& p : take(std::chrono::steady_clock::now() + wait)) {
      forEachChunk(p, [&](uint8_t type, uint8_t, std::string_view v) {
        if (type == kData && v.size() >= 12) {
          const uint32_t tsn = get32(v.data());
          if (tsn == peerCum_ + 1) peerCum_ = tsn;
          if (get32(v.data() + 8) == 50) nodeDcep[get16(v.data() + 4)].emplace_back(v.substr(12));
          sack = true;
        }
        if (type == kReconfig) {
          forEachParam(v, [&](uint16_t t, std::string_view pv) {
            if (t == kResponseParam && pv.size() >= 8) nodeResponses[get32(pv.data())] = get32(pv.data() + 4);
            if (t != kOutgoingResetParam || pv.size() < 12) return;
            const uint32_t seq = get32(pv.data());
            std::vector<uint16_t> sids;
            for (size_t at = 12; at + 2 <= pv.size(); at += 2) sids.push_back(get16(pv.data() + at));
            nodeResets.insert(sids.begin(), sids.end());
            lastNodeReq_ = seq;
            if (!answerResets) return;
            std::string r;
            put32(r, seq);
            put32(r, 1);  // success, performed
            sendPacket(chunk(kReconfig, 0, param(kResponseParam, r)));
            resetStreams(sids);
          });
        }
      });
    }
    if (sack) {
      std::string v;
      put32(v, peerCum_);
      put32(v, 1u << 20);
      put16(v, 0);
      put16(v, 0);
      sendPacket(chunk(kSack, 0, v));
    }
  }
  // Polls until pred holds or the time is up.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      poll(std::chrono::milliseconds(10));
    }
  }

  uint32_t nextTsn() const { return myTsn_; }

  // Packet building blocks.
  static void put16(std::string& s, uint16_t v) { s += {char(v >> 8), char(v)}; }
  static void put32(std::string& s, uint32_t v) { s += {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
  static uint16_t get16(const char* p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }
  static uint32_t get32(const char* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
  static std::string chunk(uint8_t type, uint8_t flags, std::string_view value) {
    std::string c{char(type), char(flags)};
    put16(c, uint16_t(4 + value.size()));
    c.append(value);
    c.append((4 - c.size() % 4) % 4, '\0');
    return c;
  }
  static std::string param(uint16_t type, std::string_view value) {
    std::string c;
    put16(c, type);
    put16(c, uint16_t(4 + value.size()));
    c.append(value);
    c.append((4 - c.size() % 4) % 4, '\0');
    return c;
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> packets;
    void push(std::string_view p) {
      std::lock_guard l(mu);
      packets.emplace_back(p);
      cv.notify_all();
    }
  };

  std::vector<std::string> take(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(queue_->mu);
    queue_->cv.wait_until(l, until, [&] { return !queue_->packets.empty(); });
    std::vector<std::string> out(queue_->packets.begin(), queue_->packets.end());
    queue_->packets.clear();
    return out;
  }

  void sendPacket(const std::string& chunks, std::optional<uint32_t> tag = std::nullopt) {
    std::string p;
    put16(p, 5000);
    put16(p, 5000);
    put32(p, tag ? *tag : peerTag_);
    put32(p, 0);
    p += chunks;
    const uint32_t c = sctp::crc32c(p.data(), p.size());
    for (int i = 0; i < 4; ++i) p[8 + i] = char(c >> (8 * i));
    node->receive(p);
  }

  template <class Fn>
  static void forEachChunk(std::string_view p, Fn fn) {
    size_t at = 12;
    while (at + 4 <= p.size()) {
      const size_t len = get16(p.data() + at + 2);
      if (len < 4 || at + len > p.size()) return;
      fn(uint8_t(p[at]), uint8_t(p[at + 1]), p.substr(at + 4, len - 4));
      at += (len + 3) & ~size_t{3};
    }
  }
  template <class Fn>
  static void forEachParam(std::string_view v, Fn fn) {
    size_t at = 0;
    while (at + 4 <= v.size()) {
      const size_t len = get16(v.data() + at + 2);
      if (len < 4 || at + len > v.size()) return;
      fn(get16(v.data() + at), v.substr(at + 4, len - 4));
      at += (len + 3) & ~size_t{3};
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  uint32_t myTag_ = 0x5eed0001;
  uint32_t myTsn_ = 1000;
  uint32_t peerTag_ = 0;
  uint32_t peerCum_ = 0;
  uint32_t reqSeq_ = 1000;  // our RE-CONFIG request sequence starts at our initial TSN
  std::optional<uint32_t> lastNodeReq_;
  std::map<uint16_t, uint16_t> ssn_;
};

}  // namespace ambrel::rtc::testing
