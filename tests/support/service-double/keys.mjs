// Ed25519 with raw 32-byte keys, SHA-256 and the exact byte strings the node
// signs. Every signature that reaches the double is checked with these.
import crypto from 'node:crypto';

export function publicKeyFromRaw(raw) {
  if (!Buffer.isBuffer(raw) || raw.length !== 32) throw new Error('public key must be 32 bytes');
  return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
}

export function verifyEd25519(rawPublicKey, message, signature) {
  try {
    if (!Buffer.isBuffer(signature) || signature.length !== 64) return false;
    return crypto.verify(null, message, publicKeyFromRaw(rawPublicKey), signature);
  } catch {
    return false;
  }
}

// A fresh key pair as raw bytes, plus a signing function.
export function generateKeyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return { publicKey: raw, sign: (msg) => crypto.sign(null, msg, privateKey), privateKey };
}

// A signer from the node's 64-byte private key (seed || public key).
export function signerFromPrivate64(priv64) {
  const seed = priv64.subarray(0, 32);
  const pub = priv64.subarray(32, 64);
  const key = crypto.createPrivateKey({
    key: { kty: 'OKP', crv: 'Ed25519', d: seed.toString('base64url'), x: pub.toString('base64url') },
    format: 'jwk',
  });
  return { publicKey: Buffer.from(pub), sign: (msg) => crypto.sign(null, msg, key) };
}

export const sha256Hex = (data) => crypto.createHash('sha256').update(data).digest('hex');

export const registerSigningBytes = (pub) => Buffer.concat([Buffer.from('ambrel-register-v1:'), pub]);
export const presenceSigningBytes = (challenge, nodeId) =>
  Buffer.concat([Buffer.from('ambrel-presence-v1:'), challenge, Buffer.from(nodeId, 'ascii')]);
export const answerSigningBytes = (offerSdp, answerSdp) =>
  Buffer.from(`ambrel answer v1\n${sha256Hex(Buffer.from(offerSdp, 'utf8'))}\n${sha256Hex(Buffer.from(answerSdp, 'utf8'))}`);
export const offlineSigningBytes = (method, nodeId, ts, page) =>
  Buffer.from(`ambrel-offline-v1:${method}:${nodeId}:${ts}:${sha256Hex(page)}`);

// Strict standard base64 with padding; null when it is not.
export function decodeStdBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const buf = Buffer.from(text, 'base64');
  return buf.toString('base64') === text ? buf : null;
}

// The ID of a sign-in key: URL-safe base64 (no padding) of the first 9 bytes of its SHA-256.
export const authKeyId = (raw32) => crypto.createHash('sha256').update(raw32).digest().subarray(0, 9).toString('base64url');
