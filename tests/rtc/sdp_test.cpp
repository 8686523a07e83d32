/*
 * Tests for reading and writing the SDP text that sets up a WebRTC data channel. Two builders
 * produce valid offers, one in the current form with a=sctp-port and one in the older form with
 * a=sctpmap, and most cases are made by editing a piece of that text with replace(). Parsing tests
 * check the resulting fields, or for a refused offer the error kind and a fragment of its message.
 * Writing tests pass a fixed local description to writeAnswer or writeOffer, then feed the text
 * back through parseSdp, so reader and writer are held to the same format.
 */
#include "rtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace ambrel::rtc {
namespace {

// Hash name, one space, then 32 colon-separated hex pairs, which is the length of a SHA-256
// digest. Both offer builders embed this text and several cases edit pieces of it ("sha-256 ",
// "D2:FA", ":E6:0F"), so changing the value means changing those cases too.
const char* kFp =
    "sha-256 D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F";

// A valid offer in the current form: the SCTP port has its own a=sctp-port line and the m= line
// ends in webrtc-datachannel. The text ends inside the data section, so extra is read as more
// attributes of that section unless it opens a new m= line. It has to be whole lines ending in
// CRLF.
std::string chromeOffer(const std::string& extra = "") {
  return std::string("v=0\r\n"
                     "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                     "s=-\r\n"
                     "t=0 0\r\n"
                     "a=group:BUNDLE 0\r\n"
                     "a=extmap-allow-mixed\r\n"
                     "a=msid-semantic: WMS\r\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                     "c=IN IP4 0.0.0.0\r\n"
                     "a=candidate:2437072876 1 udp 2113937151 3c7a3f2e-1b2c-4d5e-8f90-123456789abc.local 54321 typ "
                     "host generation 0 network-cost 999\r\n"
                     "a=candidate:842163049 1 udp 1677729535 198.51.100.7 61000 typ srflx raddr 0.0.0.0 rport 0 "
                     "generation 0 network-cost 999\r\n"
                     "a=candidate:1 1 tcp 1518280447 198.18.0.1 9 typ host tcptype active\r\n"
                     "a=ice-ufrag:EsAw\r\n"
                     "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
                     "a=ice-options:trickle\r\n"
                     "a=fingerprint:") +
         kFp +
         "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n" +
         extra;
}

// Takes s by value, so the caller's base offer stays intact for the next case. It changes the
// first match and no later one; text that occurs twice needs a longer pattern or a nested call.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  // Catches a pattern that no longer matches after a builder is edited; without this the case
  // would quietly run on the unmodified offer. It is EXPECT because gtest's ASSERT macros return
  // without a value and cannot be used in a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws out_of_range for a position of npos, so a missed pattern returns s
  // unchanged after the failure above has been recorded.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Reads the current form field by field. The ASSERT lines stop the test before a failed result is
// dereferenced or a missing candidate is indexed.
TEST(SdpParse, ChromeOffer) {
  auto d = parseSdp(chromeOffer());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->iceUfrag, "EsAw");
  EXPECT_EQ(d->icePwd, "P2uYro0UCOQ4zxjKXaWCBui1");
  EXPECT_EQ(d->fingerprint.algorithm, "sha-256");
  EXPECT_EQ(d->fingerprint.digest.size(), 32u);
  // Round trip of the digest: toSdp has to print the same upper-case, colon-separated hex that was
  // read.
  EXPECT_EQ(d->fingerprint.toSdp(), kFp);
  EXPECT_EQ(d->setup, SetupRole::ActPass);
  EXPECT_EQ(d->mid, "0");
  // The offer lists mid 0 in its BUNDLE group and gives its data section a=mid:0, which is what
  // makes it bundled.
  EXPECT_TRUE(d->bundled);
  EXPECT_EQ(d->sctpPort, 5000);
  EXPECT_EQ(d->maxMessageSize, 262144u);
  // The offer has three candidate lines. An unsupported transport is skipped rather than refused,
  // and the two UDP ones keep their order, which the index checks below rely on.
  ASSERT_EQ(d->candidates.size(), 2u);  // the TCP one is left out
  EXPECT_EQ(d->candidates[0].address, "3c7a3f2e-1b2c-4d5e-8f90-123456789abc.local");
  EXPECT_EQ(d->candidates[0].port, 54321);
  EXPECT_EQ(d->candidates[0].type, "host");
  EXPECT_EQ(d->candidates[1].type, "srflx");
  EXPECT_EQ(d->candidates[1].relatedAddress, "0.0.0.0");
  EXPECT_EQ(d->candidates[1].priority, 1677729535u);
}

TEST(SdpParse, LineEndingsDefaultsAndSessionLevel) {
  // LF-only lines, session-level ICE credentials and fingerprint, no
  // sctp-port or max-message-size (their defaults apply), no mid.
  std::string o = std::string("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-ufrag:abcd\n"
                              "a=ice-pwd:0123456789012345678901\na=fingerprint:") +
                  kFp + "\na=setup:passive\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\n";
  auto d = parseSdp(o);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->iceUfrag, "abcd");
  EXPECT_EQ(d->setup, SetupRole::Passive);
  EXPECT_EQ(d->sctpPort, 5000);
  // 64 * 1024, the size assumed when the offer names none. The current-form builder states 262144,
  // so that offer cannot show this default.
  EXPECT_EQ(d->maxMessageSize, 65536u);
  EXPECT_EQ(d->mid, "");
  // There is neither a BUNDLE group nor a mid in this offer.
  EXPECT_FALSE(d->bundled);
  EXPECT_TRUE(d->candidates.empty());
}

// Damages a valid offer in one place per case and checks that the parser refuses it for the
// expected reason. A port of 0 on the m= line means the section is rejected, so that case counts
// as having no data channel, while 99999 is a bad port because it exceeds 65535.
TEST(SdpParse, RefusesMalformedOffers) {
  const std::string good = chromeOffer();
  // want is a fragment of the error message, and it separates close cases. An md5 fingerprint is
  // passed over, which leaves "no usable a=fingerprint", while a sha-256 one with 31 bytes is
  // "malformed". The bad ufrag E"Aw is still four characters long, like EsAw, so its length cannot
  // be the reason for refusal. The oversized input adds 307200 characters that would also be a
  // malformed line, so the size check has to come before line parsing.
  struct Case {
    const char* name;
    std::string sdp;
    const char* want;
  } cases[] = {
      {"empty", "", "empty description"},
      {"no version", replace(good, "v=0\r\n", ""), "v=0"},
      {"garbage line", good + "hello\r\n", "malformed line"},
      {"upper-case type", good + "A=b\r\n", "malformed line"},
      {"no data section", replace(good, "webrtc-datachannel", "109"), "no data channel section"},
      {"audio only", replace(good, "m=application 9 UDP/DTLS/SCTP", "m=audio 9 UDP/TLS/RTP/SAVPF"), "no data channel"},
      {"rejected data section", replace(good, "m=application 9 ", "m=application 0 "), "no data channel"},
      {"short m line", replace(good, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9"),
       "malformed m= line"},
      {"bad m port", replace(good, "m=application 9 ", "m=application 99999 "), "bad port"},
      {"no ufrag", replace(good, "a=ice-ufrag:EsAw\r\n", ""), "missing ICE credentials"},
      {"no pwd", replace(good, "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n", ""), "missing ICE credentials"},
      {"short pwd", replace(good, "P2uYro0UCOQ4zxjKXaWCBui1", "short"), "bad a=ice-pwd"},
      {"bad ufrag chars", replace(good, "EsAw", "E\"Aw"), "bad a=ice-ufrag"},
      {"no fingerprint", replace(good, std::string("a=fingerprint:") + kFp + "\r\n", ""), "no usable a=fingerprint"},
      {"unknown hash only", replace(good, "sha-256 ", "md5 "), "no usable a=fingerprint"},
      {"short digest", replace(good, ":E6:0F\r\n", ":E6\r\n"), "malformed a=fingerprint"},
      {"bad hex", replace(good, "D2:FA", "D2:FG"), "malformed a=fingerprint"},
      {"fingerprint without digest", replace(good, kFp, "sha-256"), "malformed a=fingerprint"},
      {"holdconn", replace(good, "a=setup:actpass", "a=setup:holdconn"), "a=setup"},
      {"sctp port zero", replace(good, "a=sctp-port:5000", "a=sctp-port:0"), "a=sctp-port"},
      {"sctp port text", replace(good, "a=sctp-port:5000", "a=sctp-port:x"), "a=sctp-port"},
      {"max message size negative", replace(good, "max-message-size:262144", "max-message-size:-1"),
       "a=max-message-size"},
      {"broken candidate", replace(good, "54321 typ host", "54321 host"), "malformed candidate"},
      {"candidate port", replace(good, "198.51.100.7 61000", "198.51.100.7 70000"), "candidate port"},
      {"candidate priority", replace(good, "udp 1677729535", "udp x"), "candidate priority"},
      {"too large", good + std::string(300 * 1024, 'x'), "too large"},
  };
  // A failed ASSERT leaves the whole test, not just this round, so cases after the first wrongly
  // accepted one do not run.
  for (const auto& c : cases) {
    auto d = parseSdp(c.sdp);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().kind(), ErrorKind::Invalid) << c.name;
    // Every refusal here has the same kind, so the message is what shows that the intended check
    // fired and not some other one.
    EXPECT_NE(d.error().message().find(c.want), std::string::npos) << c.name << ": " << d.error().message();
  }
}

// An offer in the older data channel form, as aiortc writes it.
std::string sctpmapOffer(const std::string& extra = "") {
  // In this form the last field of the m= line, 5000, is the SCTP port, and 52069 is the transport
  // port. The a=sctpmap line must repeat 5000 and name webrtc-datachannel for the section to count
  // as a data channel, which is why cases that move the port edit both places.
  return std::string("v=0\r\n"
                     "o=- 4006335161 4006335161 IN IP4 0.0.0.0\r\n"
                     "s=-\r\n"
                     "t=0 0\r\n"
                     "a=group:BUNDLE 0\r\n"
                     "a=msid-semantic:WMS *\r\n"
                     "m=application 52069 DTLS/SCTP 5000\r\n"
                     "c=IN IP4 198.18.0.2\r\n"
                     "a=mid:0\r\n"
                     "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
                     "a=max-message-size:65536\r\n"
                     "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 198.18.0.2 52069 typ host\r\n"
                     "a=end-of-candidates\r\n"
                     "a=ice-ufrag:PARQ\r\n"
                     "a=ice-pwd:dgcHH9vzFkwGOGufap3zR3\r\n"
                     "a=fingerprint:") +
         kFp + "\r\na=setup:actpass\r\n" + extra;
}

// Variations the parser has to accept. In the case with two SCTP applications, the first section
// maps port 6000 to t38, so a result of 5000 shows that the section was chosen by its protocol
// name and not by its position.
TEST(SdpParse, OlderSctpmapForm) {
  struct Case {
    const char* name;
    std::string sdp;
    uint16_t port;
    uint64_t maxMessageSize;
  } cases[] = {
      {"as aiortc writes it", sctpmapOffer(), 5000, 65536},
      {"another port", replace(replace(sctpmapOffer(), "DTLS/SCTP 5000", "DTLS/SCTP 5001"), "sctpmap:5000", "sctpmap:5001"),
       5001, 65536},
      // Without a=max-message-size the remote takes 64 KiB.
      {"no max-message-size", replace(sctpmapOffer(), "a=max-message-size:65536\r\n", ""), 5000, 65536},
      {"larger max-message-size", replace(sctpmapOffer(), "max-message-size:65536", "max-message-size:262144"), 5000,
       262144},
      {"no stream count", replace(sctpmapOffer(), "webrtc-datachannel 65535", "webrtc-datachannel"), 5000, 65536},
      // The port is the m= line's; an a=sctp-port of the current form is not read here.
      {"stray sctp-port", sctpmapOffer("a=sctp-port:6000\r\n"), 5000, 65536},
      // Another SCTP application first: the data channel section is the second.
      {"other sctp application first",
       replace(sctpmapOffer(), "m=application 52069 DTLS/SCTP 5000\r\n",
               "m=application 9 DTLS/SCTP 6000\r\na=sctpmap:6000 t38 1\r\nm=application 52069 DTLS/SCTP 5000\r\n"),
       5000, 65536},
  };
  for (const auto& c : cases) {
    auto d = parseSdp(c.sdp);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->sctpPort, c.port) << c.name;
    EXPECT_EQ(d->maxMessageSize, c.maxMessageSize) << c.name;
    // dataSection is an index into sections, so its range is checked before it is used on the next
    // line.
    ASSERT_LT(d->dataSection, d->sections.size()) << c.name;
    EXPECT_TRUE(d->sections[d->dataSection].sctpmap) << c.name;
    EXPECT_EQ(d->iceUfrag, "PARQ") << c.name;
    EXPECT_EQ(d->setup, SetupRole::ActPass) << c.name;
  }
  // The current form is not marked as the older one.
  auto current = parseSdp(chromeOffer());
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->sections[current->dataSection].sctpmap);
}

// The same method as for the current form, applied to the rules of a=sctpmap. Changing the port in
// the map alone gives the mismatch error. Cases for a port of x, 0 or 70000 change the m= line as
// well, so the two still agree and the value itself is what gets refused.
TEST(SdpParse, RefusesMalformedSctpmapOffers) {
  const std::string good = sctpmapOffer();
  struct Case {
    const char* name;
    std::string sdp;
    const char* want;
  } cases[] = {
      {"no sctpmap", replace(good, "a=sctpmap:5000 webrtc-datachannel 65535\r\n", ""), "no data channel section"},
      {"sctpmap of another protocol", replace(good, "webrtc-datachannel 65535", "t38 1"), "no data channel section"},
      {"rejected section", replace(good, "m=application 52069 ", "m=application 0 "), "no data channel section"},
      {"port mismatch", replace(good, "a=sctpmap:5000", "a=sctpmap:5001"), "does not name the m= line's SCTP port"},
      {"port not a number", replace(replace(good, "DTLS/SCTP 5000", "DTLS/SCTP x"), "sctpmap:5000", "sctpmap:x"),
       "bad port in a=sctpmap"},
      {"m line port not a number", replace(good, "DTLS/SCTP 5000", "DTLS/SCTP x5000"), "bad SCTP port"},
      {"two formats", replace(good, "DTLS/SCTP 5000", "DTLS/SCTP 5000 5001"), "bad SCTP port"},
      {"port zero", replace(replace(good, "DTLS/SCTP 5000", "DTLS/SCTP 0"), "sctpmap:5000", "sctpmap:0"),
       "bad port in a=sctpmap"},
      {"port too large", replace(replace(good, "DTLS/SCTP 5000", "DTLS/SCTP 70000"), "sctpmap:5000", "sctpmap:70000"),
       "bad port in a=sctpmap"},
      {"bad stream count", replace(good, "webrtc-datachannel 65535", "webrtc-datachannel lots"), "bad stream count"},
      {"zero streams", replace(good, "webrtc-datachannel 65535", "webrtc-datachannel 0"), "bad stream count"},
      {"sctpmap without protocol", replace(good, "a=sctpmap:5000 webrtc-datachannel 65535", "a=sctpmap:5000"),
       "malformed a=sctpmap"},
      {"sctpmap with extra fields", replace(good, "webrtc-datachannel 65535", "webrtc-datachannel 65535 x"),
       "malformed a=sctpmap"},
      {"two data channel maps", replace(good, "a=sctpmap:5000 webrtc-datachannel 65535\r\n",
                                        "a=sctpmap:5000 webrtc-datachannel 65535\r\na=sctpmap:5000 webrtc-datachannel 1\r\n"),
       "more than one a=sctpmap"},
      {"bad max-message-size", replace(good, "max-message-size:65536", "max-message-size:big"), "a=max-message-size"},
      {"no fingerprint", replace(good, std::string("a=fingerprint:") + kFp + "\r\n", ""), "no usable a=fingerprint"},
  };
  for (const auto& c : cases) {
    auto d = parseSdp(c.sdp);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().kind(), ErrorKind::Invalid) << c.name;
    EXPECT_NE(d.error().message().find(c.want), std::string::npos) << c.name << ": " << d.error().message();
  }
}

// The three accepted roles; holdconn is covered among the refusals above.
TEST(SdpParse, SetupValues) {
  struct Case {
    const char* value;
    SetupRole want;
  } cases[] = {{"actpass", SetupRole::ActPass}, {"active", SetupRole::Active}, {"passive", SetupRole::Passive}};
  for (const auto& c : cases) {
    auto d = parseSdp(replace(chromeOffer(), "a=setup:actpass", std::string("a=setup:") + c.value));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->setup, c.want) << c.value;
  }
}

// With several fingerprints in one section, the stronger hash is kept.
TEST(SdpParse, StrongestFingerprintWins) {
  std::string sha1 = "sha-1 01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14";
  // The 20-byte sha-1 line goes in after the sha-256 one, so a parser that simply kept the last
  // fingerprint would fail here.
  auto d = parseSdp(replace(chromeOffer(), "a=setup:actpass", "a=fingerprint:" + sha1 + "\r\na=setup:actpass"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fingerprint.algorithm, "sha-256");
}

// Our side of the exchange, with fixed values so that tests can search for exact text. The ufrag
// has 4 characters and the password 24, which meets the ICE minimums of 4 and 22, since the
// written text is parsed again.
LocalDescription local() {
  LocalDescription l;
  l.iceUfrag = "Ab3d";
  l.icePwd = "0123456789abcdefghijklmn";
  // Taken from the sample offer, so our digest equals the one in offers made by either builder.
  // The answer test relies on this when it compares the two.
  l.fingerprint = parseSdp(chromeOffer())->fingerprint;
  l.setup = SetupRole::Active;
  l.sessionId = 42;
  l.candidates.push_back(*parseCandidate("candidate:1 1 udp 2130706431 198.18.0.1 40000 typ host"));
  l.candidates.push_back(
      *parseCandidate("candidate:2 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 198.18.0.1 rport 40000"));
  l.endOfCandidates = true;
  return l;
}

// Answers an offer that has an audio section besides the data channel: the data channel is
// accepted, the audio refused, and the result must parse again.
TEST(SdpWrite, AnswerMirrorsOfferAndParses) {
  auto offer = parseSdp(
      replace(chromeOffer(), "a=group:BUNDLE 0", "a=group:BUNDLE 0 a1") +
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a1\r\n");
  ASSERT_TRUE(offer) << offer.error().message();
  std::string answer = writeAnswer(*offer, local());
  // The offer grouped "0 a1". The line end in the search text proves that a1, the mid of the
  // refused audio section, has been dropped from the group.
  EXPECT_NE(answer.find("a=group:BUNDLE 0\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=candidate:2 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 198.18.0.1 rport 40000\r\n"),
            std::string::npos);
  // Port 0 refuses the section, while its protocol and format list are repeated from the offer.
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  // SDP pairs the sections of an answer with those of the offer by position, so a refused section
  // stays in its place instead of being removed.
  EXPECT_LT(answer.find("m=application"), answer.find("m=audio"));

  auto back = parseSdp(answer);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->iceUfrag, "Ab3d");
  EXPECT_EQ(back->setup, SetupRole::Active);
  EXPECT_EQ(back->fingerprint.digest, offer->fingerprint.digest);
  EXPECT_EQ(back->candidates.size(), 2u);
  EXPECT_TRUE(back->endOfCandidates);
  // The refused audio section is still listed after parsing, beside the data section.
  EXPECT_EQ(back->sections.size(), 2u);
}

// An answer has to use the same data channel form as the offer it replies to.
TEST(SdpWrite, AnswerUsesTheFormOfTheOffer) {
  // mline and has must appear in the answer, and hasNot must not. In the older form the port moves
  // from 52069 to 9 and the stream count from 65535 to 1024, so those values are the writer's own
  // and not copied from the offer.
  struct Case {
    const char* name;
    std::string offer;
    const char* mline;
    const char* has;
    const char* hasNot;
  } cases[] = {
      {"older form", sctpmapOffer(), "m=application 9 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel 1024\r\n",
       "a=sctp-port"},
      {"current form", chromeOffer(), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n",
       "a=sctpmap"},
  };
  for (const auto& c : cases) {
    auto offer = parseSdp(c.offer);
    ASSERT_TRUE(offer) << c.name << ": " << offer.error().message();
    std::string answer = writeAnswer(*offer, local());
    EXPECT_NE(answer.find(c.mline), std::string::npos) << c.name << "\n" << answer;
    EXPECT_NE(answer.find(c.has), std::string::npos) << c.name << "\n" << answer;
    EXPECT_EQ(answer.find(c.hasNot), std::string::npos) << c.name << "\n" << answer;
    // The older-form offer states 65536, so finding 262144 in both answers shows that the offer's
    // limit is not echoed.
    EXPECT_NE(answer.find("a=max-message-size:262144\r\n"), std::string::npos) << c.name;
    EXPECT_NE(answer.find("a=group:BUNDLE 0\r\n"), std::string::npos) << c.name;
    // Our own reader takes our answer back, in the same form.
    auto back = parseSdp(answer);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(back->sections[back->dataSection].sctpmap, offer->sections[offer->dataSection].sctpmap) << c.name;
    EXPECT_EQ(back->sctpPort, 5000) << c.name;
    EXPECT_EQ(back->maxMessageSize, 262144u) << c.name;
  }
  // An older-form offer with another SCTP application before the data
  // channel: that one is rejected in its own form, ours accepted.
  auto two = parseSdp(replace(sctpmapOffer(), "m=application 52069 DTLS/SCTP 5000\r\n",
                              "m=application 9 DTLS/SCTP 6000\r\na=sctpmap:6000 t38 1\r\nm=application 52069 DTLS/SCTP 5000\r\n"));
  ASSERT_TRUE(two) << two.error().message();
  std::string answer = writeAnswer(*two, local());
  // The t38 section comes first with port 0 and keeps its own format, 6000, and the accepted
  // section follows, as in the offer.
  EXPECT_LT(answer.find("m=application 0 DTLS/SCTP 6000\r\n"), answer.find("m=application 9 DTLS/SCTP 5000\r\n"))
      << answer;
}

TEST(SdpWrite, OfferParses) {
  auto l = local();
  // actpass leaves the choice of DTLS role to the answering side; local() is set up for an answer,
  // where the role is already decided.
  l.setup = SetupRole::ActPass;
  auto d = parseSdp(writeOffer(l));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->setup, SetupRole::ActPass);
  // local() sets neither a mid nor a group, so both this value and the BUNDLE line come from
  // writeOffer.
  EXPECT_EQ(d->mid, "0");
  EXPECT_TRUE(d->bundled);
}

TEST(SdpIce, RandomCredentialsAreValid) {
  // Output differs from call to call, so repeated rounds give a character or length that the
  // parser refuses more chances to show up.
  for (int i = 0; i < 20; i++) {
    auto l = local();
    l.iceUfrag = randomIceUfrag();
    l.icePwd = randomIcePwd();
    EXPECT_TRUE(parseSdp(writeOffer(l))) << l.iceUfrag << " " << l.icePwd;
  }
  // Two calls in a row must differ, which catches a generator that returns a constant.
  EXPECT_NE(randomIcePwd(), randomIcePwd());
}

}  // namespace
}  // namespace ambrel::rtc
