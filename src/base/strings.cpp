/*
 * Text helpers that keep no state: quoting, duration text, ASCII case changes, splitting, UTF-8
 * checks and repair, hex and integer parsing. quote, validUtf8 and toValidUtf8 all rely on
 * decodeRune, so they agree on which bytes are invalid. The case helpers change only ASCII
 * letters, so their results do not depend on the locale.
 */
#include "base/strings.h"

#include "base/utf8.h"

#include <charconv>
#include <cstdint>

namespace ambrel {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  // The caller must ensure i < s.size(). r may have been written even when the result is 0.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { r = b0; return 1; }
  size_t n;
  char32_t min;
  // min is the smallest code point that needs n bytes. The final check uses it to refuse overlong
  // forms: C0 AF decodes to 0x2F, which is below 0x80.
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// A rough but conservative "printable" test in the spirit of Go's strconv.IsPrint:
// controls, surrogates, the private-use and unassigned planes' edges, and the
// Unicode format/separator characters that hide text are escaped.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                       // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;      // zero-width, marks
  if (r >= 0x2028 && r <= 0x202E) return false;      // separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;
  // The mask drops the plane and the lowest bit, so this catches the last two code points of a
  // plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;          // non-characters
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Only this byte is escaped and decoding resumes at the next one, so a truncated E2 82
      // becomes \xe2\x82.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      // continue goes on with the for loop, not the switch; i has already moved past the
      // character.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(r)) {
      appendUtf8(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed, like Go's fmtFrac.
std::string fracText(uint64_t v, int prec, uint64_t& rest) {
  // Digits come off from the right, and print turns on at the first one that is not zero. With v =
  // 1500 and prec = 3 the two zeros are skipped, 5 is kept, rest is 1 and the result is ".5". A
  // fraction of zero gives empty text without a dot.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  rest = v;
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before the negation avoids overflow for the smallest 64-bit value, whose positive
  // counterpart does not fit in long long.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second a single unit is used, chosen by size: 1500 becomes 1.5 with the microsecond
  // sign, and 250000000 becomes 250ms.
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000ULL) { prec = 0; unit = "ns"; }
    else if (u < 1000000ULL) { prec = 3; unit = "\xC2\xB5s"; }
    else { prec = 6; unit = "ms"; }
    uint64_t rest;
    std::string frac = fracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = fracText(u, 9, rest);
    uint64_t secs = rest;
    // Built from the right: 3661.5 seconds give "1.5s", then "1m1.5s", then "1h1m1.5s". Smaller
    // units stay even when zero, so one hour is "1h0m0s".
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// The result views the storage of s and must not outlive it. Text of blanks only gives an empty
// view.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty pieces are kept: "a,,b" gives three parts, and empty text gives one empty part. An empty
// sep would match at every position without moving start, so it returns the whole text as one
// part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) { out.emplace_back(s); return out; }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) { out.emplace_back(s.substr(start)); break; }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII, the usual case, without decoding
      ++i;
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // Replacement goes byte by byte, so a truncated E2 82 yields two U+FFFD and the output can
    // reach three times the input's size.
    if (n == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// from_chars accepts a minus but no plus, so a leading plus is removed first. Use out only when
// the result is true: "12x" fails, yet out already holds 12.
bool parseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  std::string_view t = s;
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace ambrel
