/*
 * Builds the four byte strings that get signed, from the caller's arguments alone. Each kind opens
 * with its own prefix, so a signature made for one purpose cannot match the bytes of another.
 */
#include "protocol/signing.h"

#include "base/crypto.h"

namespace ambrel::protocol {

std::string RegisterSigningBytes(std::string_view publicKey32) {
  std::string out = "ambrel-register-v1:";
  out.append(publicKey32);
  return out;
}

std::string PresenceSigningBytes(std::string_view challenge32, std::string_view nodeID) {
  std::string out = "ambrel-presence-v1:";
  // Nothing separates the two parts, so the boundary is fixed only by the challenge being exactly
  // 32 bytes, which the caller must ensure.
  out.append(challenge32);
  out.append(nodeID);
  return out;
}

std::string AnswerSigningBytes(std::string_view offerSDP, std::string_view answerSDP) {
  std::string out = "ambrel answer v1\n";
  out += sha256Hex(offerSDP);
  out += '\n';
  out += sha256Hex(answerSDP);
  return out;
}

std::string OfflineSigningBytes(std::string_view method, std::string_view nodeID, std::string_view ts,
                                std::string_view page) {
  std::string out = "ambrel-offline-v1:";
  out.append(method);
  out += ':';
  out.append(nodeID);
  out += ':';
  out.append(ts);
  out += ':';
  out += sha256Hex(page);
  return out;
}

}  // namespace ambrel::protocol
