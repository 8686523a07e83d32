// libFuzzer target: an established association (SctpTransport against a
// scripted remote, with two channels open) fed arbitrary chunk sequences,
// each packet under a valid verification tag and checksum, through
// usrsctp's AF_CONN input. Nothing may crash or leak, and no channel ever
// delivers a message above our limit.
//
// Input: a sequence of records, each one packet: a length byte n, then n
// bytes of chunks (the chunk headers are the fuzzer's, lengths included).
// A record whose first byte has the top bit set is sent as DATA instead: a
// whole message on one of the channels.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rtc/sctp/sctp_transport.h"
#include "sctp_script_peer.h"

namespace {

using ambrel::rtc::DataChannel;
using ambrel::rtc::SctpTransport;
using ambrel::rtc::testing::ScriptPeer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  ScriptPeer peer(true, 200ms);
  auto bad = std::make_shared<std::atomic<bool>>(false);
  peer.node->onDataChannel([bad](std::shared_ptr<DataChannel> ch) {
    ch->onMessage([bad](std::string m, bool) {
      if (m.size() > SctpTransport::kLocalMaxMessageSize) bad->store(true);
    });
  });
  if (!peer.connect(2s)) return 0;
  peer.open(1, "a");
  peer.open(3, "b", 0x80);
  peer.poll();
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at++];
    const size_t len = std::min(n & 0x7f, size - at);
    std::string rec(reinterpret_cast<const char*>(data) + at, len);
    at += len;
    if (n & 0x80) {
      const uint16_t sid = (len & 1) ? 3 : 1;
      peer.sendData(sid, 51, len > 8 ? std::string(3000, 'w') : std::string("m"), (len & 1) ? 7 : 3);
    } else {
      peer.sendRawChunks(rec);
    }
    peer.poll();
  }
  peer.node->close();
  if (bad->load()) std::abort();
  return 0;
}
