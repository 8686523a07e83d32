// The engine on our own WebRTC stack: adapters from the stack's peer
// connection and data channel to the visit's small interfaces, and
// NewWebRTC, which binds the shared UDP port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/ice/reflexive_address_cache.h"
#include "rtc/ice/udp_mux.h"
#include "visits/visit.h"
#include "visits/webrtc.h"

namespace ambrel {

class Identity;
class Opener;
class WithheldFolders;

// A data channel of the stack as a VisitChannel.
class RtcVisitChannel : public VisitChannel {
 public:
  explicit RtcVisitChannel(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}
  std::string label() const override { return dc_->label(); }
  Status sendText(std::string_view data) override { return dc_->sendText(data); }
  Status sendBinary(std::string_view data) override { return dc_->sendBinary(data); }
  size_t bufferedAmount() const override { return dc_->bufferedAmount(); }
  void setBufferedAmountLowThreshold(size_t bytes) override { dc_->setBufferedAmountLowThreshold(bytes); }
  void onBufferedAmountLow(std::function<void()> cb) override { dc_->onBufferedAmountLow(std::move(cb)); }
  void onMessage(std::function<void(std::string_view, bool)> cb) override;
  void onClose(std::function<void()> cb) override { dc_->onClose(std::move(cb)); }
  void close() override { dc_->close(); }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

// A peer connection of the stack as a VisitPeer.
class RtcVisitPeer : public VisitPeer {
 public:
  explicit RtcVisitPeer(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  ~RtcVisitPeer() override { pc_->close(); }
  void onIceStateChange(std::function<void(const std::string&)> cb) override;
  void onStateChange(std::function<void(PeerState)> cb) override;
  void onDataChannel(std::function<void(VisitChannelPtr)> cb) override;
  void onGatheringComplete(std::function<void()> cb) override { pc_->onGatheringComplete(std::move(cb)); }
  void onRemoteHeard(std::function<void()> cb) override { pc_->onRemoteHeard(std::move(cb)); }
  Status setRemoteOffer(const std::string& sdp) override { return pc_->setRemoteDescription(sdp); }
  // The stack applies its answer as the local description when making it.
  Result<std::string> createAnswer() override { return pc_->createAnswer(); }
  Status setLocalDescription(const std::string&) override { return ok(); }
  std::optional<std::string> localDescription() const override;
  std::string selectedRemoteIP() const override;
  void close() override { pc_->close(); }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

// Makes the stack's peer connections on the mux: ICE over UDP (IPv4 and
// IPv6), disconnected after 5 s, failed after 30 s, keep-alive every 2 s,
// the STUN servers of the settings and the advertised external address.
// hostAddresses replaces the interfaces' addresses as host candidates (tests).
// reflexive (none: each connection asks the servers itself) is the mux's
// cache of its server-reflexive addresses.
PeerFactory rtcPeerFactory(std::shared_ptr<rtc::UdpMux> mux, Logger log, std::vector<std::string> hostAddresses = {},
                           std::shared_ptr<rtc::ReflexiveAddressCache> reflexive = nullptr);

// Listens on the remembered UDP port (any free port when it is 0 or taken,
// logging "remembered UDP port taken, picking a new one"), starts the port's
// cache of server-reflexive addresses on the STUN list, and makes the
// engine with the public folder's opener, the identity's signing (none
// without an identity) and the STUN list. The identity must outlive the engine.
// Files inside the withheld folders (none when null) are not served.
Result<std::unique_ptr<WebRTC>> NewWebRTC(std::shared_ptr<Opener> opener, const Identity* id,
                                          std::vector<std::string> stun, int port, Logger log,
                                          WebRTCOptions options = {},
                                          std::shared_ptr<const WithheldFolders> withheld = nullptr);

}  // namespace ambrel
