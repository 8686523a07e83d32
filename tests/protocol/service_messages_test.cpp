#include <gtest/gtest.h>

#include "base/crypto.h"
#include "protocol/service_messages.h"
#include "protocol/signing.h"

namespace ambrel::protocol {
namespace {

SignalMessage signal(std::string type, std::string visit = "", std::string sdp = "") {
  SignalMessage m;
  m.v = 1;
  m.type = std::move(type);
  m.visit = std::move(visit);
  m.sdp = std::move(sdp);
  return m;
}

TEST(ValidNodeID, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"abcd2345", true},  {"00000000", true},   {"zyxwvuts", true},  {"hjkmnpqr", true},
      {"ABCD2345", false}, {"abcd234", false},   {"abcd23456", false}, {"abcdi234", false},
      {"abcdl234", false}, {"abcdo234", false},  {"", false},          {"abcd 234", false},
      {"abcd-234", false}, {"abcdé23", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidNodeID(c.id), c.valid) << c.id;
}

TEST(SignalMessage, EncodeOmitsEmptyMembersInDeclaredOrder) {
  SignalMessage m;
  m.v = 1;
  m.type = kVisitAnswer;
  m.visit = "0123456789abcdef";
  m.sdp = "v=0\r\n";
  m.sig = "c2ln";
  EXPECT_EQ(*m.Encode(), R"({"v":1,"type":"visit-answer","visit":"0123456789abcdef","sdp":"v=0\r\n","sig":"c2ln"})");

  SignalMessage busy = signal(kVisitBusy);
  EXPECT_EQ(*busy.Encode(), R"({"v":1,"type":"visit-busy"})");

  SignalMessage all{1, "t", "a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(*all.Encode(),
            R"({"v":1,"type":"t","visit":"a","sdp":"b","sig":"c","last_seen":"d","addr":"e","nonce":"f","from":"g","email":"h"})");
}

TEST(SignalMessage, EscapesHtmlCharactersAndRoundTrips) {
  SignalMessage m = signal(kVisitOffer, "0123456789abcdef", "a=<x>&y\u2028z");
  auto enc = *m.Encode();
  EXPECT_NE(enc.find(R"(a=\u003cx\u003e\u0026y\u2028z)"), std::string::npos) << enc;
  EXPECT_EQ(enc.find('<'), std::string::npos);
  auto dec = DecodeSignalMessage(enc);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->sdp, m.sdp);
  EXPECT_EQ(dec->visit, m.visit);
  EXPECT_EQ(dec->v, 1);
}

TEST(SignalMessage, InvalidUtf8IsWrittenAsReplacementCharacter) {
  SignalMessage m = signal("x");
  m.from = std::string("a\xff") + "b";
  EXPECT_EQ(*m.Encode(), "{\"v\":1,\"type\":\"x\",\"from\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(SignalMessage, SizeLimitIsCheckedBeforeParsing) {
  // A valid message padded to exactly the limit parses; one byte more is refused
  // with "message too large", even when the extra byte would be a syntax error.
  std::string head = R"({"v":1,"type":"visit-offer","sdp":")";
  std::string tail = R"("})";
  std::string atLimit = head + std::string(kSignalMessageLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(atLimit.size(), 16384u);
  auto ok = DecodeSignalMessage(atLimit);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->type, "visit-offer");

  auto tooBig = DecodeSignalMessage(atLimit + " ");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "message too large");
  auto garbage = DecodeSignalMessage(std::string(16385, '{'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "message too large");

  std::string p(kPresenceMessageLimit + 1, ' ');
  auto pres = DecodePresenceMessage(p);
  ASSERT_FALSE(pres);
  EXPECT_EQ(pres.error().message(), "message too large");
}

TEST(SignalMessage, LenientDecoding) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    int64_t v;
    std::string type;
    std::string visit;
  };
  const Case cases[] = {
      {"case-insensitive names", R"({"V":1,"TYPE":"visit-offer","Visit":"ab"})", true, 1, "visit-offer", "ab"},
      {"unknown members ignored", R"({"v":1,"type":"x","extra":{"deep":[1,2]}})", true, 1, "x", ""},
      {"last value wins", R"({"v":1,"type":"a","type":"b"})", true, 1, "b", ""},
      {"last case variant wins", R"({"v":1,"type":"a","Type":"b"})", true, 1, "b", ""},
      {"missing members are zero", R"({})", true, 0, "", ""},
      {"null member leaves zero", R"({"v":null,"type":"x"})", true, 0, "x", ""},
      {"wrong type for v", R"({"v":"1","type":"x"})", false, 0, "", ""},
      {"float for v", R"({"v":1.5,"type":"x"})", false, 0, "", ""},
      {"wrong type for type", R"({"v":1,"type":7})", false, 0, "", ""},
      {"wrong type for visit", R"({"v":1,"type":"x","visit":["a"]})", false, 0, "", ""},
      {"not JSON", R"(hello)", false, 0, "", ""},
      {"truncated", R"({"v":1,"type":"x")", false, 0, "", ""},
      {"array at top", R"([1,2])", false, 0, "", ""},
      {"string at top", R"("x")", false, 0, "", ""},
      {"empty", "", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeSignalMessage(c.input);
    EXPECT_EQ(bool(m), c.ok) << c.name;
    if (m && c.ok) {
      EXPECT_EQ(m->v, c.v) << c.name;
      EXPECT_EQ(m->type, c.type) << c.name;
      EXPECT_EQ(m->visit, c.visit) << c.name;
    }
  }
}

TEST(PresenceMessage, EncodeAndDecode) {
  PresenceMessage auth{"auth", "", "c2ln"};
  EXPECT_EQ(*auth.Encode(), R"({"type":"auth","signature":"c2ln"})");
  PresenceMessage ok{"ok", "", ""};
  EXPECT_EQ(*ok.Encode(), R"({"type":"ok"})");

  auto m = DecodePresenceMessage(R"({"Type":"challenge","challenge":"YWJj","extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "challenge");
  EXPECT_EQ(m->challenge, "YWJj");
  EXPECT_FALSE(DecodePresenceMessage(R"({"type":"challenge","challenge":32})"));
}

TEST(HttpBodies, Encode) {
  RegisterRequest reg{"cGs=", "c2ln"};
  EXPECT_EQ(*reg.Encode(), R"({"public_key":"cGs=","signature":"c2ln"})");
  OfflineRequest removal{"", "2026-03-01T12:00:00Z", "c2ln"};
  EXPECT_EQ(*removal.Encode(), R"({"ts":"2026-03-01T12:00:00Z","signature":"c2ln"})");
  OfflineRequest store{"PGh0bWw+", "2026-03-01T12:00:00Z", "c2ln"};
  EXPECT_EQ(*store.Encode(), R"({"content":"PGh0bWw+","ts":"2026-03-01T12:00:00Z","signature":"c2ln"})");
  NodeStatus st;
  st.id = "abcd2345";
  st.last_seen = "2026-03-01T12:00:00Z";
  EXPECT_EQ(*st.Encode(), R"({"id":"abcd2345","online":false,"last_seen":"2026-03-01T12:00:00Z"})");
}

TEST(HttpBodies, NodeStatusDecodingKeepsWhatWasDecoded) {
  auto st = DecodeNodeStatus(R"({"id":"abcd2345","online":true,"address":"https://abcd2345.example/","suspended":false})", 4096);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->online);
  EXPECT_EQ(st->address, "https://abcd2345.example/");

  NodeStatus partial;
  auto bad = DecodeNodeStatus(R"({"id":"abcd2345","online":"yes","address":"https://x/"})", 4096, &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(partial.id, "abcd2345");
  EXPECT_EQ(partial.address, "https://x/");
}

TEST(HttpBodies, AuthKeySet) {
  std::string key(32, '\x07');
  AuthKeySet set;
  set.v = 1;
  set.keys.push_back(AuthKeyPub{AuthKeyID(key), base64Encode(key)});
  auto enc = *set.Encode();
  auto dec = DecodeAuthKeySet(enc, 65536);
  ASSERT_TRUE(dec);
  ASSERT_EQ(dec->keys.size(), 1u);
  EXPECT_EQ(dec->keys[0].id.size(), 12u);
  EXPECT_EQ(dec->keys[0].key, base64Encode(key));
  EXPECT_FALSE(DecodeAuthKeySet(R"({"v":1,"keys":{}})", 65536));
  EXPECT_FALSE(DecodeAuthKeySet(R"({"v":1,"keys":[{"id":5}]})", 65536));
}

TEST(Signing, Strings) {
  std::string pub(32, '\x01');
  auto reg = RegisterSigningBytes(pub);
  EXPECT_EQ(reg.size(), 51u);
  EXPECT_EQ(reg.substr(0, 19), "ambrel-register-v1:");
  EXPECT_EQ(reg.substr(19), pub);

  std::string challenge(32, '\x02');
  auto pres = PresenceSigningBytes(challenge, "abcd2345");
  EXPECT_EQ(pres.size(), 19u + 32u + 8u);
  EXPECT_EQ(pres, "ambrel-presence-v1:" + challenge + "abcd2345");

  auto ans = AnswerSigningBytes("offer", "answer");
  EXPECT_EQ(ans.size(), 146u);
  EXPECT_EQ(ans, "ambrel answer v1\n" + sha256Hex("offer") + "\n" + sha256Hex("answer"));
  EXPECT_EQ(AnswerSigningBytes("", "").size(), 146u);

  EXPECT_EQ(OfflineSigningBytes("PUT", "abcd2345", "2026-03-01T12:00:00Z", "<p>hi</p>"),
            "ambrel-offline-v1:PUT:abcd2345:2026-03-01T12:00:00Z:" + sha256Hex("<p>hi</p>"));
  // Removal signs the digest of no bytes.
  EXPECT_EQ(OfflineSigningBytes("DELETE", "abcd2345", "2026-03-01T12:00:00Z", ""),
            "ambrel-offline-v1:DELETE:abcd2345:2026-03-01T12:00:00Z:"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ambrel::protocol
