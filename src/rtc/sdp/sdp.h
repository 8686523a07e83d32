// The part of SDP (RFC 8866, 8839, 8841, 8122) a data-channel-only peer needs:
// reading an offer or answer and writing ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel::rtc {

struct IceCandidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // lower case: "udp", "tcp"
  uint32_t priority = 0;
  std::string address;  // numeric IP, or a host name such as an mDNS "….local"
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string relatedAddress;
  uint16_t relatedPort = 0;

  // "candidate:…" without the "a=" prefix.
  std::string toSdp() const;
};

// Reads one candidate attribute value ("candidate:…", with or without "a=").
Result<IceCandidate> parseCandidate(std::string_view text);

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string digest;     // raw bytes
  // "sha-256 AB:CD:…"
  std::string toSdp() const;
};

enum class SetupRole { ActPass, Active, Passive };
std::string_view toString(SetupRole r);

// One m= section as read, kept so an answer can mirror the offer's sections.
struct MediaSection {
  std::string media;  // "application", "audio", …
  std::string proto;
  std::string formats;
  std::string mid;
  bool isData = false;  // the SCTP data channel section we use
  // The older form of a data channel section: "m=application <port>
  // DTLS/SCTP <sctp port>" with "a=sctpmap:<sctp port> webrtc-datachannel
  // <streams>" instead of "UDP/DTLS/SCTP webrtc-datachannel" and
  // a=sctp-port. An answer uses the form of the offer.
  bool sctpmap = false;
};

struct SessionDescription {
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  SetupRole setup = SetupRole::ActPass;
  bool iceLite = false;
  std::vector<IceCandidate> candidates;  // of the data section, UDP component 1 only
  bool endOfCandidates = false;
  std::vector<MediaSection> sections;
  size_t dataSection = 0;  // index into sections
  std::string mid;         // of the data section (may be empty)
  bool bundled = false;    // the data section's mid is in a BUNDLE group
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 65536;  // 0 = no limit; 65536 when not given
};

// Parses an offer or answer. Errors (never a crash) for anything malformed or
// missing: no data channel section, no ICE credentials, no usable fingerprint.
// Candidates other than UDP component 1 are left out.
Result<SessionDescription> parseSdp(std::string_view text);

// What we put in our own description.
struct LocalDescription {
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  SetupRole setup = SetupRole::Active;
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;
  // Incoming streams we announce in an a=sctpmap line (older form only).
  uint16_t sctpStreams = 1024;
  std::vector<IceCandidate> candidates;
  bool endOfCandidates = false;
  uint64_t sessionId = 0;
};

// Our answer to a parsed offer: the offer's sections in order, the data
// section accepted (in the offer's form, older or current), every other
// section rejected (port 0).
std::string writeAnswer(const SessionDescription& offer, const LocalDescription& local);
// An offer with one data channel section (mid "0").
std::string writeOffer(const LocalDescription& local);

// Random ICE credentials of the sizes RFC 8839 asks for.
std::string randomIceUfrag();
std::string randomIcePwd();

}  // namespace ambrel::rtc
