// The exact byte strings the node signs with its identity key.
#pragma once

#include <string>
#include <string_view>

namespace ambrel::protocol {

// "ambrel-register-v1:" + the 32 raw public key bytes.
std::string RegisterSigningBytes(std::string_view publicKey32);

// "ambrel-presence-v1:" + the 32 raw challenge bytes + the node ID.
std::string PresenceSigningBytes(std::string_view challenge32, std::string_view nodeID);

// "ambrel answer v1\n" + hex(sha256(offer)) + "\n" + hex(sha256(answer)).
std::string AnswerSigningBytes(std::string_view offerSDP, std::string_view answerSDP);

// "ambrel-offline-v1:" + method + ":" + node ID + ":" + ts + ":" + hex(sha256(page)).
std::string OfflineSigningBytes(std::string_view method, std::string_view nodeID, std::string_view ts,
                                std::string_view page);

}  // namespace ambrel::protocol
