#include "inbox/text.h"

#include <glib.h>

namespace ambrel {

namespace {

// One code point at s[i]; len is its byte length (1 for an invalid byte).
uint32_t nextRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t need;
  uint32_t cp;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

}  // namespace

std::vector<uint32_t> decodeRunes(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out.push_back(nextRune(s, i, len));
    i += len;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t len;
    nextRune(s, i, len);
    i += len;
  }
  return n;
}

std::string clipRunes(std::string_view s, size_t n) {
  // Finds where the text ends after n characters (or after n-1, where a
  // longer one is cut), then copies the bytes at once. Control characters
  // are single bytes in UTF-8, so they are replaced in the copy.
  if (n == 0) return std::string();
  size_t count = 0;
  size_t i = 0;
  size_t cut = 0;
  bool controls = false;
  while (i < s.size()) {
    if (count == n - 1) cut = i;
    if (count == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0x80)
      nextRune(s, i, len);
    else if (c < 0x20 || c == 0x7F)
      controls = true;
    i += len;
    count++;
  }
  bool clipped = i < s.size();
  std::string out(s.substr(0, clipped ? cut : s.size()));
  if (controls) {
    for (char& ch : out)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
  }
  if (clipped) out += "…";
  return out;
}

bool isLetterOrDigit(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  if (cp == 0xFFFD) return false;
  auto t = g_unichar_type(static_cast<gunichar>(cp));
  switch (t) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace ambrel
