/*
 * Puts the rtc library's peer connection and data channel behind the visit's interfaces and builds
 * the engine on top of them. NewWebRTC opens one UDP mux and fills a WebRTCStack with functions
 * over it; the factory among them makes a connection on that mux for each set of settings it is
 * called with. Callbacks travel the other way: each adapter wraps the visit's function in a lambda
 * that converts the library's types. The mux is owned jointly by the factory and the port and
 * close functions, so it lives as long as any of them does.
 */
#include "visits/rtc_stack.h"

#include "identity/identity.h"
#include "site/site.h"
#include "visits/site_opener.h"

namespace ambrel {

void RtcVisitChannel::onMessage(std::function<void(std::string_view, bool)> cb) {
  if (!cb) {
    // Null is passed on as null; a lambda wrapped around an empty std::function would throw
    // std::bad_function_call at the first message.
    dc_->onMessage(nullptr);
    return;
  }
  // cb gets a view into data, which lasts only for the call, so a receiver that keeps the message
  // must copy it.
  dc_->onMessage([cb = std::move(cb)](std::string data, bool binary) { cb(data, binary); });
}

void RtcVisitPeer::onIceStateChange(std::function<void(const std::string&)> cb) {
  pc_->onIceConnectionStateChange([cb = std::move(cb)](rtc::IceConnectionState s) {
    if (cb) cb(rtc::iceConnectionStateName(s));
  });
}

void RtcVisitPeer::onStateChange(std::function<void(PeerState)> cb) {
  pc_->onConnectionStateChange([cb = std::move(cb)](rtc::PeerConnectionState s) {
    if (!cb) return;
    switch (s) {
      case rtc::PeerConnectionState::New: cb(PeerState::New); break;
      case rtc::PeerConnectionState::Connecting: cb(PeerState::Connecting); break;
      case rtc::PeerConnectionState::Connected: cb(PeerState::Connected); break;
      case rtc::PeerConnectionState::Disconnected: cb(PeerState::Disconnected); break;
      case rtc::PeerConnectionState::Failed: cb(PeerState::Failed); break;
      case rtc::PeerConnectionState::Closed: cb(PeerState::Closed); break;
    }
  });
}

void RtcVisitPeer::onDataChannel(std::function<void(VisitChannelPtr)> cb) {
  pc_->onDataChannel([cb = std::move(cb)](std::shared_ptr<rtc::DataChannel> dc) {
    if (!dc) return;
    if (cb) cb(std::make_shared<RtcVisitChannel>(std::move(dc)));
  });
}

std::optional<std::string> RtcVisitPeer::localDescription() const {
  std::string sdp = pc_->localDescription();
  // An empty description becomes nullopt, which runVisit treats as unusable and gives up the
  // visit.
  if (sdp.empty()) return std::nullopt;
  return sdp;
}

std::string RtcVisitPeer::selectedRemoteIP() const {
  auto addr = pc_->selectedRemoteAddress();
  return addr ? addr->ip() : std::string();
}

PeerFactory rtcPeerFactory(std::shared_ptr<rtc::UdpMux> mux, Logger log, std::vector<std::string> hostAddresses,
                           std::shared_ptr<rtc::ReflexiveAddressCache> reflexive) {
  // A fresh configuration is filled on each call, so a changed external address reaches later
  // connections and leaves existing ones alone.
  return [mux = std::move(mux), log = std::move(log), hosts = std::move(hostAddresses),
          reflexive = std::move(reflexive)](const PeerSettings& s) -> Result<std::shared_ptr<VisitPeer>> {
    rtc::Configuration cfg;
    cfg.stunServers = s.stunURLs;
    cfg.reflexive = reflexive;
    cfg.externalIp = s.externalIP;
    cfg.log = log;
    cfg.hostAddresses = hosts;
    cfg.keepaliveInterval = std::chrono::milliseconds(2000);
    cfg.disconnectedTimeout = std::chrono::milliseconds(5000);
    cfg.failedTimeout = std::chrono::milliseconds(30000);
    auto pc = rtc::PeerConnection::create(mux, std::move(cfg));
    if (!pc) return fail(pc.error());
    return std::shared_ptr<VisitPeer>(std::make_shared<RtcVisitPeer>(std::move(*pc)));
  };
}

Result<std::unique_ptr<WebRTC>> NewWebRTC(std::shared_ptr<Opener> opener, const Identity* id,
                                          std::vector<std::string> stun, int port, Logger log,
                                          WebRTCOptions options, std::shared_ptr<const WithheldFolders> withheld) {
  rtc::UdpMux::Options mo;
  // A port outside 1 to 65535 becomes 0; a bare cast would wrap it, turning 70000 into 4464.
  mo.port = static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0);
  mo.log = log;
  auto mux = rtc::UdpMux::open(mo);
  // The second attempt makes sense only when a certain port was asked for; a failure with port 0
  // is returned as it is.
  if (!mux && mo.port != 0) {
    log.info("remembered UDP port taken, picking a new one", {{"port", port}});
    mo.port = 0;
    mux = rtc::UdpMux::open(mo);
  }
  if (!mux) return fail(mux.error());
  std::shared_ptr<rtc::UdpMux> m = *mux;

  WebRTCStack stack;
  std::shared_ptr<rtc::ReflexiveAddressCache> reflexive;
  if (!stun.empty()) {
    rtc::ReflexiveCacheOptions ro;
    ro.stunServers = stun;
    ro.hostAddresses = options.hostAddresses;
    ro.log = log;
    reflexive = rtc::ReflexiveAddressCache::create(m, std::move(ro));
  }
  stack.newPeer = rtcPeerFactory(m, log, options.hostAddresses, std::move(reflexive));
  // Asks the mux rather than mo.port, which is 0 when any free port was requested.
  stack.port = [m] { return static_cast<int>(m->port()); };
  stack.close = [m] { m->close(); };
  stack.mux = m;

  SignFn sign;
  if (id) sign = [id](std::string_view msg) { return id->Sign(msg); };
  // stun and log are given away only here, after the cache and the factory have taken their
  // copies.
  return std::make_unique<WebRTC>(std::make_shared<SiteFetchOpener>(std::move(opener), std::move(withheld)), std::move(sign),
                                  std::move(stun), std::move(stack), std::move(log), options);
}

}  // namespace ambrel
