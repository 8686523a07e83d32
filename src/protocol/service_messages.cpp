/*
 * Turns the service's messages into JSON text and back. Every decoder first calls parseObject,
 * which bounds the size and settles the top-level type, then reads members through a Reader and
 * asks it once, at the end, whether one of them failed. Decoders check shape only: versions, type
 * names, ids and signatures are passed on as they came. Member names are written out separately in
 * each Encode and its decoder, so both must change together.
 */
#include "protocol/service_messages.h"

#include "base/crypto.h"
#include "base/json.h"

namespace ambrel::protocol {

namespace {

using json::Json;

// Collects the first error of a series of member reads, the way a lenient
// decoder keeps going after a member of the wrong type.
class Reader {
 public:
  // Keeps a reference to the object, not a copy, so the Json has to outlive the Reader; the
  // decoders hold it in a local declared before the Reader.
  explicit Reader(const Json& obj) : obj_(obj) {}
  template <class T>
  void read(std::string_view name, T& out) {
    auto st = json::get(obj_, name, out);
    // An empty message stands for "no error yet", so an error counts only if it carries text.
    // Later failures do not replace the first.
    if (!st && first_.message().empty()) first_ = st.error();
  }
  bool failed() const { return !first_.message().empty(); }
  const Error& error() const { return first_; }

 private:
  const Json& obj_;
  Error first_;
};

// Parses after the size check; the top level must be an object (or null,
// which leaves every member at its zero value).
Result<Json> parseObject(std::string_view data, size_t limit) {
  // Tested ahead of json::decode so that an oversized message gets the TooLarge error and is not
  // parsed at all.
  if (data.size() > limit) return fail(messageTooLarge());
  auto v = json::decode(data, limit);
  if (!v) return fail(v.error());
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    // Null and object are ruled out above, so whatever is not an array, string or bool here is a
    // number.
    const char* kind = v->is_array() ? "array" : v->is_string() ? "string" : v->is_boolean() ? "bool" : "number";
    return fail(std::string("json: cannot unmarshal ") + kind + " into a message object", ErrorKind::Invalid);
  }
  return v;
}

}  // namespace

// Its kind, TooLarge, is what separates a size refusal from malformed content, which parseObject
// reports as Invalid when the top level has the wrong type.
Error messageTooLarge() { return Error("message too large", ErrorKind::TooLarge); }

// The alphabet has no i, l or o and no upper case: "k7m2p9xa" passes, while "K7m2p9xa" and
// "hello123" fail. Ids are not folded to lower case first.
bool ValidNodeID(std::string_view id) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstuvwxyz";
  if (id.size() != 8) return false;
  for (char c : id) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> PresenceMessage::Encode() const {
  Json j = Json::object();
  j["type"] = type;
  json::putNonEmpty(j, "challenge", challenge);
  json::putNonEmpty(j, "signature", signature);
  return json::encode(j);
}

// The type is not compared with known names, so the caller has to handle an unexpected one.
Result<PresenceMessage> DecodePresenceMessage(std::string_view data) {
  auto j = parseObject(data, kPresenceMessageLimit);
  if (!j) return fail(j.error());
  PresenceMessage m;
  Reader r(*j);
  r.read("type", m.type);
  r.read("challenge", m.challenge);
  r.read("signature", m.signature);
  if (r.failed()) return fail(r.error());
  return m;
}

Result<std::string> SignalMessage::Encode() const {
  Json j = Json::object();
  // v and type are set outright, whatever they hold; the members below go through putNonEmpty.
  j["v"] = v;
  j["type"] = type;
  json::putNonEmpty(j, "visit", visit);
  json::putNonEmpty(j, "sdp", sdp);
  json::putNonEmpty(j, "sig", sig);
  json::putNonEmpty(j, "last_seen", last_seen);
  json::putNonEmpty(j, "addr", addr);
  json::putNonEmpty(j, "nonce", nonce);
  json::putNonEmpty(j, "from", from);
  json::putNonEmpty(j, "email", email);
  return json::encode(j);
}

// A v other than the expected one is not an error here; the caller sees the number as sent.
Result<SignalMessage> DecodeSignalMessage(std::string_view data) {
  auto j = parseObject(data, kSignalMessageLimit);
  if (!j) return fail(j.error());
  SignalMessage m;
  Reader r(*j);
  r.read("v", m.v);
  r.read("type", m.type);
  r.read("visit", m.visit);
  r.read("sdp", m.sdp);
  r.read("sig", m.sig);
  r.read("last_seen", m.last_seen);
  r.read("addr", m.addr);
  r.read("nonce", m.nonce);
  r.read("from", m.from);
  r.read("email", m.email);
  if (r.failed()) return fail(r.error());
  return m;
}

Result<std::string> RegisterRequest::Encode() const {
  Json j = Json::object();
  j["public_key"] = public_key;
  j["signature"] = signature;
  return json::encode(j);
}

// The limit comes from the caller, while presence and signal messages have fixed ones.
Result<RegisterRequest> DecodeRegisterRequest(std::string_view data, size_t limit) {
  auto j = parseObject(data, limit);
  if (!j) return fail(j.error());
  RegisterRequest m;
  Reader r(*j);
  r.read("public_key", m.public_key);
  r.read("signature", m.signature);
  if (r.failed()) return fail(r.error());
  return m;
}

Result<std::string> RegisterResponse::Encode() const {
  Json j = Json::object();
  j["id"] = id;
  return json::encode(j);
}

Result<RegisterResponse> DecodeRegisterResponse(std::string_view data, size_t limit) {
  auto j = parseObject(data, limit);
  if (!j) return fail(j.error());
  RegisterResponse m;
  Reader r(*j);
  r.read("id", m.id);
  if (r.failed()) return fail(r.error());
  return m;
}

// id, online and last_seen are set even at their zero values, so a reader finds "online":false
// spelled out for an offline node.
Result<std::string> NodeStatus::Encode() const {
  Json j = Json::object();
  j["id"] = id;
  j["online"] = online;
  j["last_seen"] = last_seen;
  json::putNonEmpty(j, "public_key", public_key);
  json::putNonEmpty(j, "address", address);
  json::putTrue(j, "suspended", suspended);
  return json::encode(j);
}

// partial may be null. When parseObject fails, *partial is left untouched; when only a member
// fails, it holds whatever could be read, so a wrongly typed online still leaves the id usable
// although the call returns an error.
Result<NodeStatus> DecodeNodeStatus(std::string_view data, size_t limit, NodeStatus* partial) {
  auto j = parseObject(data, limit);
  if (!j) return fail(j.error());
  NodeStatus m;
  Reader r(*j);
  r.read("id", m.id);
  r.read("online", m.online);
  r.read("last_seen", m.last_seen);
  r.read("public_key", m.public_key);
  r.read("address", m.address);
  r.read("suspended", m.suspended);
  // This has to come before the failure test, which would otherwise return without filling it.
  if (partial) *partial = m;
  if (r.failed()) return fail(r.error());
  return m;
}

Result<std::string> ReleaseInfo::Encode() const {
  Json j = Json::object();
  j["latest"] = latest;
  j["url"] = url;
  return json::encode(j);
}

// Fills *partial under the same rules as DecodeNodeStatus: a bad url does not lose a latest that
// was read.
Result<ReleaseInfo> DecodeReleaseInfo(std::string_view data, size_t limit, ReleaseInfo* partial) {
  auto j = parseObject(data, limit);
  if (!j) return fail(j.error());
  ReleaseInfo m;
  Reader r(*j);
  r.read("latest", m.latest);
  r.read("url", m.url);
  if (partial) *partial = m;
  if (r.failed()) return fail(r.error());
  return m;
}

// The signature is a plain member here; it is neither made nor checked in this pair of functions.
Result<std::string> OfflineRequest::Encode() const {
  Json j = Json::object();
  json::putNonEmpty(j, "content", content);
  j["ts"] = ts;
  j["signature"] = signature;
  return json::encode(j);
}

Result<OfflineRequest> DecodeOfflineRequest(std::string_view data, size_t limit) {
  auto j = parseObject(data, limit);
  if (!j) return fail(j.error());
  OfflineRequest m;
  Reader r(*j);
  r.read("content", m.content);
  r.read("ts", m.ts);
  r.read("signature", m.signature);
  if (r.failed()) return fail(r.error());
  return m;
}

// An empty set is written with "keys":[], since the list is assigned even when the loop adds
// nothing.
Result<std::string> AuthKeySet::Encode() const {
  Json j = Json::object();
  j["v"] = v;
  Json list = Json::array();
  for (const auto& k : keys) {
    Json e = Json::object();
    e["id"] = k.id;
    e["key"] = k.key;
    list.push_back(std::move(e));
  }
  j["keys"] = std::move(list);
  return json::encode(j);
}

// Fails as a whole: one bad element makes the call return an error and no keys, even though the
// loop goes on to the end of the list.
Result<AuthKeySet> DecodeAuthKeySet(std::string_view data, size_t limit) {
  auto j = parseObject(data, limit);
  if (!j) return fail(j.error());
  AuthKeySet m;
  Reader r(*j);
  r.read("v", m.v);
  // Errors can now come from several readers, so the first one moves to a local. A bad v therefore
  // takes precedence over any fault in the list.
  Error first = r.error();
  const Json* keys = json::member(*j, "keys");
  // A missing or null list is no error and leaves the set empty.
  if (keys && !keys->is_null()) {
    if (!keys->is_array()) {
      if (first.message().empty()) first = json::typeError(*keys, "keys", "[]AuthKeyPub");
    } else {
      for (const auto& e : *keys) {
        AuthKeyPub k;
        // A null element becomes an entry with default members, whereas any other non-object adds
        // no entry and records an error: [null, 5] gives one entry and a failure.
        if (e.is_null()) {
          m.keys.push_back(k);
          continue;
        }
        if (!e.is_object()) {
          if (first.message().empty()) first = json::typeError(e, "keys", "AuthKeyPub");
          continue;
        }
        // Each element has its own Reader, and only the first failure across all of them is kept.
        Reader kr(e);
        kr.read("id", k.id);
        kr.read("key", k.key);
        if (kr.failed() && first.message().empty()) first = kr.error();
        m.keys.push_back(std::move(k));
      }
    }
  }
  if (!first.message().empty()) return fail(first);
  return m;
}

// Uses the first 9 bytes of the digest: 72 bits make exactly 12 base64url characters, with no bits
// left over. The length of the key is not checked, so the caller must pass the raw 32 bytes and
// not their encoded form.
std::string AuthKeyID(std::string_view key32) {
  auto d = sha256(key32);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 9));
}

}  // namespace ambrel::protocol
