// Cryptography on OpenSSL 3: Ed25519, ECDSA P-256 verification, SHA-256,
// HMAC, base64 and the system's cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

using Sha256Digest = std::array<uint8_t, 32>;

// 32-byte public key; 64-byte private key = seed || public key.
struct Ed25519KeyPair {
  std::string publicKey;
  std::string privateKey;
};

Result<Ed25519KeyPair> ed25519Generate();
// The key pair whose private key is this 64-byte key (public = its last 32 bytes).
Result<std::string> ed25519Sign(std::string_view privateKey64, std::string_view message);
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64);
// Public key from a 32-byte seed.
Result<std::string> ed25519PublicFromSeed(std::string_view seed32);

// ECDSA P-256 over a SHA-256 digest, with the signature as raw r||s (64 bytes)
// and the key as an uncompressed point (65 bytes) or a DER SubjectPublicKeyInfo.
bool ecdsaP256VerifyDigest(std::string_view publicKey, const Sha256Digest& digest, std::string_view rawSignature64);

Sha256Digest sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

// Fills from the system's cryptographic random source; aborts the process when
// the source fails, since nothing sound can go on without it.
void randomBytes(void* out, size_t n);
std::string randomBytes(size_t n);
std::string randomHex(size_t nBytes);
// Uniform in [0, n).
uint64_t randomUint64(uint64_t n);

std::string base64Encode(std::string_view data);         // standard, padded
std::string base64UrlEncode(std::string_view data);      // URL-safe, no padding
std::string base64UrlEncodePadded(std::string_view data);
// Standard alphabet with padding, strictly.
Result<std::string> base64Decode(std::string_view text);
// URL-safe alphabet; padding optional.
Result<std::string> base64UrlDecode(std::string_view text);

// Equal without an early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ambrel
