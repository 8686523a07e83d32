// RFC 3339 times: local with offset and fractional seconds for files and the
// settings API, UTC with whole seconds for visitors and the service.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

using SysTime = std::chrono::system_clock::time_point;

// "2026-03-01T12:00:00.123456789+01:00" (trailing zeros of the fraction dropped).
std::string formatRFC3339Local(SysTime t);
// "2026-03-01T11:00:00Z"
std::string formatRFC3339UTC(SysTime t);
// The logger's time: local, milliseconds, "2026-03-01T12:00:00.123+01:00".
std::string formatLogTime(SysTime t);
// strftime in local time ("%Y-%m-%d %H:%M").
std::string formatLocal(SysTime t, const char* strftimeFormat);

// Parses an RFC 3339 time ("Z" or ±hh:mm zone, optional fraction).
Result<SysTime> parseRFC3339(std::string_view s);

}  // namespace ambrel
