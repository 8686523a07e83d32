/*
 * Parses a remote session description and writes our own offers and answers, which carry one data
 * channel section. Parsing first walks the lines and collects attributes per level, then picks one
 * data section and checks and resolves the values that belong to it, several of them falling back
 * to the session level. Writing an answer needs the parsed offer, because its sections are
 * mirrored in order; offers and answers share the same section writer. Input that is refused comes
 * back as an Invalid error, with no partial description.
 */
#include "rtc/sdp/sdp.h"

#include <fmt/format.h>

#include <charconv>

#include "base/crypto.h"
#include "base/strings.h"

namespace ambrel::rtc {

namespace {

constexpr size_t kMaxSdpSize = 256 * 1024;
// Counted per level: the session part and a media section may hold this many apiece.
constexpr size_t kMaxCandidates = 256;
constexpr size_t kMaxSections = 64;

// Splits at runs of spaces and tabs, so no field is ever empty. The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only when the whole text is one number that fits T: "50x", "+5", an empty string and an
// overflowing value all fail. After a failure `out` may still have been written ("50x" leaves 50),
// so it must not be used then.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool isIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool validIceString(std::string_view s, size_t minLen) {
  if (s.size() < minLen || s.size() > 256) return false;
  for (char c : s) {
    if (!isIceChar(c)) return false;
  }
  return true;
}

// Expects the name in lower case. 0 means a hash we do not know, which parseSdp() skips rather
// than refuses.
size_t digestSize(std::string_view alg) {
  if (alg == "sha-1") return 20;
  if (alg == "sha-224") return 28;
  if (alg == "sha-256") return 32;
  if (alg == "sha-384") return 48;
  if (alg == "sha-512") return 64;
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AB:CD:…" to bytes.
std::optional<std::string> parseColonHex(std::string_view s) {
  // n bytes take 3n - 1 characters: "AB:CD" has 5, and 5 + 1 divides by 3. This also refuses empty
  // text and guarantees that s[i + 1] exists in the loop below.
  if ((s.size() + 1) % 3 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (i + 2 < s.size() && s[i + 2] != ':') return std::nullopt;
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

Error invalid(std::string msg) { return Error("sdp: " + std::move(msg), ErrorKind::Invalid); }

// The attributes we read, per level.
struct Attrs {
  // Optional, so that an absent attribute can be told from an empty one. When a line is repeated
  // within a level, the last one wins.
  std::optional<std::string> ufrag, pwd, setup, sctpPort, maxMessageSize, mid;
  std::vector<std::string> fingerprints;
  std::vector<std::string> candidates;
  std::vector<std::string> sctpmaps;
  bool endOfCandidates = false;
};

// An older-form data section: "m=application <port> DTLS/SCTP <sctp port>"
// whose a=sctpmap names webrtc-datachannel. Returns false when the section is
// not one (some other SCTP application); an error when it is, but malformed.
Result<bool> readSctpmap(const MediaSection& s, unsigned port, const Attrs& at, uint16_t& sctpPort) {
  if (s.media != "application" || s.proto != "DTLS/SCTP" || port == 0) return false;
  std::optional<std::string_view> map;
  for (const auto& line : at.sctpmaps) {
    auto f = fields(line);
    // Checked before the name is looked at, so a malformed line for some other application is an
    // error too.
    if (f.size() < 2 || f.size() > 3) return fail(invalid("malformed a=sctpmap"));
    if (f[1] != "webrtc-datachannel") continue;
    if (map) return fail(invalid("more than one a=sctpmap for webrtc-datachannel"));
    map = line;
  }
  if (!map) return false;
  auto f = fields(*map);
  unsigned mapPort = 0;
  if (!parseNumber(f[0], mapPort) || mapPort == 0 || mapPort > 65535) return fail(invalid("bad port in a=sctpmap"));
  // The stream count may be left out; when present it is checked but not kept.
  if (f.size() == 3) {
    unsigned streams = 0;
    if (!parseNumber(f[2], streams) || streams == 0 || streams > 65535)
      return fail(invalid("bad stream count in a=sctpmap"));
  }
  unsigned fmtPort = 0;
  // The whole format list must be one number: "5000 5001" fails because of the space.
  if (!parseNumber(std::string_view(s.formats), fmtPort) || fmtPort == 0 || fmtPort > 65535)
    return fail(invalid("bad SCTP port " + quote(s.formats) + " in the DTLS/SCTP m= line"));
  // "m=application 9 DTLS/SCTP 5000" with "a=sctpmap:5000 webrtc-datachannel 1024" passes and
  // yields 5000; the 9 is the m= line's transport port and plays no part here.
  if (fmtPort != mapPort) return fail(invalid("a=sctpmap does not name the m= line's SCTP port"));
  sctpPort = uint16_t(fmtPort);
  return true;
}

}  // namespace

std::string IceCandidate::toSdp() const {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority,
                              address, port, type);
  // A related port is written only along with a related address.
  if (!relatedAddress.empty()) s += fmt::format(" raddr {} rport {}", relatedAddress, relatedPort);
  return s;
}

// Takes a candidate with or without the leading "a=". parseSdp() passes lines already stripped of
// it.
Result<IceCandidate> parseCandidate(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) return fail(invalid("candidate does not begin with \"candidate:\""));
  text.remove_prefix(10);
  auto f = fields(text);
  // The first eight fields have fixed places: foundation, component, transport, priority, address,
  // port, the word "typ" and the type.
  if (f.size() < 8 || f[6] != "typ") return fail(invalid("malformed candidate " + quote(text)));
  IceCandidate c;
  c.foundation = std::string(f[0]);
  if (c.foundation.empty() || c.foundation.size() > 32) return fail(invalid("bad candidate foundation"));
  if (!parseNumber(f[1], c.component) || c.component < 1 || c.component > 256)
    return fail(invalid("bad candidate component"));
  // Lower case, so that the "udp" filter in parseSdp() also matches "UDP".
  c.transport = toLower(f[2]);
  if (!parseNumber(f[3], c.priority)) return fail(invalid("bad candidate priority"));
  c.address = std::string(f[4]);
  if (c.address.empty() || c.address.size() > 255) return fail(invalid("bad candidate address"));
  unsigned port = 0;
  if (!parseNumber(f[5], port) || port > 65535) return fail(invalid("bad candidate port"));
  c.port = uint16_t(port);
  c.type = std::string(f[7]);
  // What follows the type comes in pairs of name and value. Unknown names are skipped with their
  // value, and a last name without a value is ignored.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      c.relatedAddress = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      unsigned rp = 0;
      if (!parseNumber(f[i + 1], rp) || rp > 65535) return fail(invalid("bad candidate rport"));
      c.relatedPort = uint16_t(rp);
    }
  }
  return c;
}

std::string Fingerprint::toSdp() const {
  std::string hex;
  static const char* digits = "0123456789ABCDEF";
  for (size_t i = 0; i < digest.size(); i++) {
    if (i) hex.push_back(':');
    // The cast matters where char is signed: a byte such as 0xAB would otherwise be negative and
    // index outside the digits.
    hex.push_back(digits[uint8_t(digest[i]) >> 4]);
    hex.push_back(digits[uint8_t(digest[i]) & 0xf]);
  }
  return algorithm + " " + hex;
}

std::string_view toString(SetupRole r) {
  switch (r) {
    case SetupRole::ActPass: return "actpass";
    case SetupRole::Active: return "active";
    case SetupRole::Passive: return "passive";
  }
  return "actpass";
}

Result<SessionDescription> parseSdp(std::string_view text) {
  if (text.size() > kMaxSdpSize) return fail(invalid("description too large"));
  SessionDescription d;
  Attrs session;
  std::vector<Attrs> media;
  std::vector<std::vector<std::string>> bundleGroups;
  // Kept in step with d.sections and media: the same index means the same m= line in all three.
  std::vector<unsigned> ports;  // of each m= line

  size_t lineNo = 0;
  size_t pos = 0;
  bool sawVersion = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still read, and the position then moves to the end to stop
    // the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineNo++;
    // Skipped only after counting, so line numbers in errors match the text received.
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return fail(invalid(fmt::format("malformed line {}", lineNo)));
    char kind = line[0];
    std::string_view value = line.substr(2);
    // The first line that is not empty must be exactly v=0. A later v= line is ignored like the
    // other kinds we do not read.
    if (!sawVersion) {
      if (kind != 'v' || value != "0") return fail(invalid("description does not begin with v=0"));
      sawVersion = true;
      continue;
    }
    if (kind == 'm') {
      if (d.sections.size() >= kMaxSections) return fail(invalid("too many media sections"));
      auto f = fields(value);
      if (f.size() < 4) return fail(invalid(fmt::format("malformed m= line {}", lineNo)));
      MediaSection s;
      s.media = std::string(f[0]);
      unsigned port = 0;
      // The port may carry a count, as in "9/2"; only the part before the slash is read.
      std::string_view portText = f[1].substr(0, f[1].find('/'));
      if (!parseNumber(portText, port) || port > 65535) return fail(invalid(fmt::format("bad port on line {}", lineNo)));
      s.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); i++) {
        if (i > 3) s.formats += ' ';
        s.formats += f[i];
      }
      // Matching the end of the protocol accepts UDP/DTLS/SCTP, TCP/DTLS/SCTP and plain DTLS/SCTP.
      // Port 0 marks a section as refused, so it is never chosen.
      s.isData = s.media == "application" && s.proto.ends_with("DTLS/SCTP") && s.formats == "webrtc-datachannel" &&
                 port != 0;
      d.sections.push_back(std::move(s));
      ports.push_back(port);
      media.emplace_back();
      continue;
    }
    if (kind != 'a') continue;
    // Attributes before the first m= line belong to the session, later ones to the section most
    // recently begun.
    Attrs& at = media.empty() ? session : media.back();
    std::string_view name = value;
    std::string_view arg;
    if (auto colon = value.find(':'); colon != std::string_view::npos) {
      name = value.substr(0, colon);
      arg = value.substr(colon + 1);
    }
    if (name == "ice-ufrag") {
      at.ufrag = std::string(trimSpace(arg));
    } else if (name == "ice-pwd") {
      at.pwd = std::string(trimSpace(arg));
    } else if (name == "fingerprint") {
      at.fingerprints.emplace_back(trimSpace(arg));
    } else if (name == "setup") {
      at.setup = std::string(trimSpace(arg));
    } else if (name == "sctpmap") {
      if (at.sctpmaps.size() >= 16) return fail(invalid("too many a=sctpmap lines"));
      at.sctpmaps.emplace_back(trimSpace(arg));
    } else if (name == "sctp-port") {
      at.sctpPort = std::string(trimSpace(arg));
    } else if (name == "max-message-size") {
      at.maxMessageSize = std::string(trimSpace(arg));
    } else if (name == "mid") {
      at.mid = std::string(trimSpace(arg));
    } else if (name == "candidate") {
      if (at.candidates.size() >= kMaxCandidates) return fail(invalid("too many candidates"));
      // The whole value is stored, name included, because parseCandidate() expects the
      // "candidate:" prefix.
      at.candidates.emplace_back(value);
    } else if (name == "end-of-candidates") {
      at.endOfCandidates = true;
    } else if (name == "ice-lite" && media.empty()) {
      d.iceLite = true;
    } else if (name == "group" && media.empty()) {
      auto f = fields(arg);
      if (!f.empty() && f[0] == "BUNDLE") {
        std::vector<std::string> mids;
        for (size_t i = 1; i < f.size(); i++) mids.emplace_back(f[i]);
        bundleGroups.push_back(std::move(mids));
      }
    }
  }
  if (!sawVersion) return fail(invalid("empty description"));

  // The first usable data channel section is ours.
  size_t idx = d.sections.size();
  uint16_t legacyPort = 0;
  for (size_t i = 0; i < d.sections.size(); i++) {
    if (d.sections[i].isData) {
      idx = i;
      break;
    }
    // Runs only for sections before the chosen one. There a malformed older-form section fails the
    // whole description, while one that merely belongs to another application is passed over.
    auto legacy = readSctpmap(d.sections[i], ports[i], media[i], legacyPort);
    if (!legacy) return fail(legacy.error());
    if (*legacy) {
      d.sections[i].isData = true;
      d.sections[i].sctpmap = true;
      idx = i;
      break;
    }
  }
  // An index equal to the number of sections means the search found none.
  if (idx == d.sections.size()) return fail(invalid("no data channel section (m=application … webrtc-datachannel)"));
  for (size_t i = 0; i < d.sections.size(); i++) {
    // Exactly one section stays marked as data, even when the offer holds several usable ones. The
    // mids of all sections are kept, because writeAnswer() repeats them.
    if (i != idx) d.sections[i].isData = false;
    if (media[i].mid) d.sections[i].mid = *media[i].mid;
  }
  d.dataSection = idx;
  const Attrs& m = media[idx];
  d.mid = d.sections[idx].mid;
  if (d.mid.size() > 32) return fail(invalid("mid too long"));
  for (const auto& g : bundleGroups) {
    for (const auto& mid : g) {
      // Without a mid our section cannot be named in a group, so it never counts as bundled.
      if (!d.mid.empty() && mid == d.mid) d.bundled = true;
    }
  }

  // The section's own value wins over the session's; the result is empty when neither level has
  // one.
  auto pick = [&](const std::optional<std::string>& media, const std::optional<std::string>& sess) {
    return media ? media : sess;
  };
  auto ufrag = pick(m.ufrag, session.ufrag);
  auto pwd = pick(m.pwd, session.pwd);
  if (!ufrag || !pwd) return fail(invalid("missing ICE credentials (a=ice-ufrag, a=ice-pwd)"));
  // These characters carry 6 bits apiece, so the minimum lengths of 4 and 22 leave room for the 24
  // and 128 random bits ICE asks for.
  if (!validIceString(*ufrag, 4)) return fail(invalid("bad a=ice-ufrag"));
  if (!validIceString(*pwd, 22)) return fail(invalid("bad a=ice-pwd"));
  d.iceUfrag = *ufrag;
  d.icePwd = *pwd;

  // Media-level fingerprints win over session-level ones; the strongest hash we
  // know is used.
  const auto& fps = m.fingerprints.empty() ? session.fingerprints : m.fingerprints;
  for (const auto& fp : fps) {
    auto f = fields(fp);
    if (f.size() != 2) return fail(invalid("malformed a=fingerprint"));
    std::string alg = toLower(f[0]);
    size_t n = digestSize(alg);
    // An unknown hash is passed over, but a known one with a bad digest fails the description,
    // even if another fingerprint would do.
    if (n == 0) continue;
    auto digest = parseColonHex(f[1]);
    if (!digest || digest->size() != n) return fail(invalid("malformed a=fingerprint"));
    // Digest length stands for strength. With sha-1 (20 bytes) and then sha-256 (32 bytes) the
    // second replaces the first; between equal lengths the first one stays.
    if (d.fingerprint.digest.size() < n) d.fingerprint = Fingerprint{alg, *digest};
  }
  if (d.fingerprint.digest.empty()) return fail(invalid("no usable a=fingerprint"));

  // When neither level has the attribute, d.setup keeps its default.
  if (auto setup = pick(m.setup, session.setup)) {
    if (*setup == "actpass") d.setup = SetupRole::ActPass;
    else if (*setup == "active") d.setup = SetupRole::Active;
    else if (*setup == "passive") d.setup = SetupRole::Passive;
    else return fail(invalid("unsupported a=setup:" + *setup));
  }

  if (d.sections[idx].sctpmap) {
    // The older form names the port in the m= line; a=sctp-port belongs to
    // the current form and is not read here.
    d.sctpPort = legacyPort;
  } else if (m.sctpPort) {
    unsigned p = 0;
    if (!parseNumber(*m.sctpPort, p) || p == 0 || p > 65535) return fail(invalid("bad a=sctp-port"));
    d.sctpPort = uint16_t(p);
  }
  if (m.maxMessageSize) {
    uint64_t v = 0;
    // 0 is accepted and passed on unchanged; giving it a meaning is left to the user of the value.
    if (!parseNumber(*m.maxMessageSize, v)) return fail(invalid("bad a=max-message-size"));
    d.maxMessageSize = v;
  }

  // The session's candidates are used only when the section has none; the two lists are not
  // merged.
  const auto& cands = m.candidates.empty() ? session.candidates : m.candidates;
  for (const auto& line : cands) {
    auto c = parseCandidate(line);
    if (!c) return fail(c.error());
    // Other transports and components are dropped quietly, but only after parsing, so a malformed
    // TCP candidate still fails the description.
    if (c->transport != "udp" || c->component != 1) continue;
    d.candidates.push_back(std::move(*c));
  }
  d.endOfCandidates = m.endOfCandidates || session.endOfCandidates;
  return d;
}

namespace {

// The address in the o= line is a placeholder; the addresses to connect to travel in the candidate
// lines.
void writeSessionHeader(std::string& s, const LocalDescription& local) {
  s += fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", local.sessionId);
}

void writeDataSection(std::string& s, const LocalDescription& local, std::string_view mid, bool sctpmap) {
  if (sctpmap) {
    s += fmt::format("m=application 9 DTLS/SCTP {}\r\nc=IN IP4 0.0.0.0\r\n", local.sctpPort);
  } else {
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  }
  if (!mid.empty()) s += fmt::format("a=mid:{}\r\n", mid);
  s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", local.iceUfrag, local.icePwd);
  s += fmt::format("a=fingerprint:{}\r\n", local.fingerprint.toSdp());
  s += fmt::format("a=setup:{}\r\n", toString(local.setup));
  if (sctpmap) {
    // Repeats the port written in the m= line above; the two must agree, as readSctpmap() demands
    // of the remote.
    s += fmt::format("a=sctpmap:{} webrtc-datachannel {}\r\n", local.sctpPort, local.sctpStreams);
  } else {
    s += fmt::format("a=sctp-port:{}\r\n", local.sctpPort);
  }
  s += fmt::format("a=max-message-size:{}\r\n", local.maxMessageSize);
  for (const auto& c : local.candidates) s += "a=" + c.toSdp() + "\r\n";
  if (local.endOfCandidates) s += "a=end-of-candidates\r\n";
}

}  // namespace

// Needs an offer that came from parseSdp(), so that dataSection is a valid index. An answer must
// have one m= line per offered section, in the same order, so refused sections are written as
// well.
std::string writeAnswer(const SessionDescription& offer, const LocalDescription& local) {
  std::string s;
  s.reserve(1024);
  writeSessionHeader(s, local);
  // Names our mid alone, since the other sections are refused and cannot be part of the bundle.
  if (offer.bundled) s += fmt::format("a=group:BUNDLE {}\r\n", offer.mid);
  for (size_t i = 0; i < offer.sections.size(); i++) {
    const auto& sec = offer.sections[i];
    if (i == offer.dataSection) {
      writeDataSection(s, local, sec.mid, sec.sctpmap);
      continue;
    }
    // Port 0 refuses the section; its media, protocol and formats are echoed from the offer.
    s += fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", sec.media, sec.proto, sec.formats);
    if (!sec.mid.empty()) s += fmt::format("a=mid:{}\r\n", sec.mid);
  }
  return s;
}

std::string writeOffer(const LocalDescription& local) {
  std::string s;
  writeSessionHeader(s, local);
  s += "a=group:BUNDLE 0\r\n";
  // The mid must match the "0" named in the BUNDLE line just written.
  writeDataSection(s, local, "0", false);
  return s;
}

namespace {
std::string randomIceString(size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw = randomBytes(n);
  std::string out(n, 'A');
  // The alphabet has 64 characters and a byte 256 values, so keeping the low 6 bits maps exactly
  // four byte values to each character and favours none.
  for (size_t i = 0; i < n; i++) out[i] = alphabet[uint8_t(raw[i]) & 63];
  return out;
}
}  // namespace

// 8 characters give 48 random bits and 24 give 144, both above the minimums validIceString() is
// asked to enforce on the remote's.
std::string randomIceUfrag() { return randomIceString(8); }
std::string randomIcePwd() { return randomIceString(24); }

}  // namespace ambrel::rtc
