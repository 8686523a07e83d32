// Small text helpers shared by every module: Go-style %q quoting, duration
// text, trimming and splitting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

// Double-quoted with Go's escapes (%q): \" \\ \n \t \r \a \b \f \v, \xNN for
// bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable characters.
std::string quote(std::string_view s);

// Duration text as Go prints it: "0s", "250ms", "1.5s", "4s", "1m0s", "2h3m4s".
std::string formatDuration(std::chrono::nanoseconds d);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool validUtf8(std::string_view s);
// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Lower-case hex of bytes.
std::string hexEncode(std::string_view bytes);

// Decimal integer parse of the whole text (optional sign); false when it is not one
// or does not fit.
bool parseInt64(std::string_view s, long long& out);

}  // namespace ambrel
