// Messages exchanged with the service: the presence handshake, the signalling
// messages that follow it, and the bodies of the HTTP API. Every message is
// encoded by the wire JSON rules (member order as declared, members marked
// "omitted when empty" left out) and decoded leniently with a size limit
// checked before parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel::protocol {

inline constexpr int kVersion = 1;

// Decode limits in bytes.
inline constexpr size_t kPresenceMessageLimit = 4096;
inline constexpr size_t kSignalMessageLimit = 16384;

// The error a decoder gives for input over its limit, without parsing it.
Error messageTooLarge();

// Exactly 8 characters of "0123456789abcdefghjkmnpqrstuvwxyz".
bool ValidNodeID(std::string_view id);

// Presence handshake: "challenge" (service to node), "auth" (node to
// service), "ok" (service to node).
struct PresenceMessage {
  std::string type;
  std::string challenge;  // omitted when empty
  std::string signature;  // omitted when empty

  Result<std::string> Encode() const;
};
Result<PresenceMessage> DecodePresenceMessage(std::string_view data);

// Signal message types.
inline constexpr const char* kVisitOffer = "visit-offer";
inline constexpr const char* kVisitAnswer = "visit-answer";
inline constexpr const char* kVisitBusy = "visit-busy";
inline constexpr const char* kAuthCheck = "auth-check";
inline constexpr const char* kAuthAllow = "auth-allow";
inline constexpr const char* kAuthDeny = "auth-deny";
inline constexpr const char* kProbe = "probe";
inline constexpr const char* kProbeSent = "probe-sent";

// Everything on the presence connection after the handshake.
struct SignalMessage {
  int64_t v = 0;
  std::string type;
  std::string visit;      // omitted when empty
  std::string sdp;        // omitted when empty
  std::string sig;        // omitted when empty
  std::string last_seen;  // omitted when empty
  std::string addr;       // omitted when empty
  std::string nonce;      // omitted when empty
  std::string from;       // omitted when empty
  std::string email;      // omitted when empty

  Result<std::string> Encode() const;
};
Result<SignalMessage> DecodeSignalMessage(std::string_view data);

// POST /v1/nodes
struct RegisterRequest {
  std::string public_key;  // standard base64 of the 32-byte key
  std::string signature;   // standard base64 of the registration signature

  Result<std::string> Encode() const;
};
Result<RegisterRequest> DecodeRegisterRequest(std::string_view data, size_t limit);

struct RegisterResponse {
  std::string id;
  Result<std::string> Encode() const;
};
Result<RegisterResponse> DecodeRegisterResponse(std::string_view data, size_t limit);

// GET /v1/nodes/<id>
struct NodeStatus {
  std::string id;
  bool online = false;
  std::string last_seen;   // RFC 3339
  std::string public_key;  // omitted when empty
  std::string address;     // omitted when empty
  bool suspended = false;  // omitted when false

  Result<std::string> Encode() const;
};
// On a decoding error the partial result is available through `partial`
// (whatever was decoded before the failure).
Result<NodeStatus> DecodeNodeStatus(std::string_view data, size_t limit, NodeStatus* partial = nullptr);

// GET /v1/release
struct ReleaseInfo {
  std::string latest;
  std::string url;
  Result<std::string> Encode() const;
};
Result<ReleaseInfo> DecodeReleaseInfo(std::string_view data, size_t limit, ReleaseInfo* partial = nullptr);

// PUT / DELETE /v1/nodes/<id>/offline
struct OfflineRequest {
  std::string content;  // omitted when empty; standard base64 of the page
  std::string ts;       // RFC 3339 UTC, whole seconds
  std::string signature;

  Result<std::string> Encode() const;
};
Result<OfflineRequest> DecodeOfflineRequest(std::string_view data, size_t limit);

// GET /auth/key
struct AuthKeyPub {
  std::string id;   // URL-safe base64 (no padding) of the first 9 bytes of SHA-256 of the key
  std::string key;  // standard base64 of the 32-byte Ed25519 key
};
struct AuthKeySet {
  int64_t v = 0;
  std::vector<AuthKeyPub> keys;
  Result<std::string> Encode() const;
};
Result<AuthKeySet> DecodeAuthKeySet(std::string_view data, size_t limit);
// The key ID of a 32-byte sign-in key.
std::string AuthKeyID(std::string_view key32);

}  // namespace ambrel::protocol
