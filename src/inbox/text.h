// Text rules of the Inbox: clipping to a number of characters, the visitor
// e-mail rule, and the Unicode character classes used for names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

// Control characters (below U+0020 and U+007F) become spaces; a text longer
// than n characters keeps its first n-1 and ends with "…". Invalid UTF-8
// bytes count as one character each and are kept as they are.
std::string clipRunes(std::string_view s, size_t n);

// Decodes UTF-8 into code points; an invalid byte gives U+FFFD.
std::vector<uint32_t> decodeRunes(std::string_view s);
size_t runeCount(std::string_view s);

// Unicode letters (L*) and decimal digits (Nd).
bool isLetterOrDigit(uint32_t cp);

}  // namespace ambrel
