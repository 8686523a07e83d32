// Shortened waiting times of the engine for end-to-end tests, taken from the
// AMBREL_TEST_TIMINGS environment variable, e.g.
//   AMBREL_TEST_TIMINGS=idle=3s,idlecheck=500ms,stall=5s,connect=10s
// Only tests set it. The node's own defaults apply whenever it is unset or
// empty; a value that does not parse stops the run, and one that parses is
// announced with a warning, so it never changes behaviour silently.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "visits/webrtc.h"

namespace ambrel {

inline constexpr const char* kTestTimingsEnv = "AMBREL_TEST_TIMINGS";

// A duration written as Go writes them: one or more decimal numbers, each
// with a unit of ns, us, µs, ms, s, m or h ("500ms", "1.5s", "1m30s").
// Strictly positive and at most one hour.
Result<std::chrono::nanoseconds> parseTestDuration(std::string_view text);

// Applies "key=duration" items separated by commas to base. Keys:
// gather, connect, checks, idle, idlecheck (the visit), stall, recheck (flow control
// of a channel). Unknown or repeated keys, empty items and bad durations are
// errors; so is an empty text.
Result<WebRTCOptions> parseTestTimings(std::string_view text, WebRTCOptions base = {});

// Reads AMBREL_TEST_TIMINGS: nothing when unset or empty; otherwise the
// options with the timings applied, after logging "test timings in effect"
// at Warn with every waiting time. A bad value is an error that names the
// variable.
Result<std::optional<WebRTCOptions>> testTimingsFromEnv(const Logger& log);
// The same for a given value of the variable (null: unset).
Result<std::optional<WebRTCOptions>> testTimingsFrom(const char* value, const Logger& log);

}  // namespace ambrel
