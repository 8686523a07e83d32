/*
 * Formats system-clock times as text and parses RFC 3339 text back into a time. The formatters
 * first call split, which yields calendar fields, nanoseconds and the zone offset; dateTime and
 * zone then write the common pieces. parseRFC3339 goes the other way: it checks the fields, builds
 * the time and subtracts the offset to reach UTC.
 */
#include "base/timefmt.h"

#include <ctime>

#include "base/strings.h"

namespace ambrel {

namespace {

struct Parts {
  std::tm tm{};
  long long nanos = 0;  // within the second
  long offsetSeconds = 0;
};

Parts split(SysTime t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long frac = ns % 1000000000LL;
  // Division rounds toward zero, so times before 1970 need a step down to keep the fraction
  // positive: half a second before the epoch becomes secs -1 and frac 500000000.
  if (frac < 0) { frac += 1000000000LL; secs -= 1; }
  std::time_t tt = static_cast<std::time_t>(secs);
  Parts p;
  if (local) {
    localtime_r(&tt, &p.tm);
    p.offsetSeconds = p.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &p.tm);
  }
  p.nanos = frac;
  return p;
}

std::string dateTime(const std::tm& tm) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string zone(long off) {
  // A local zone that is level with UTC is written as Z too.
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so both parts come out positive: -19800 gives 5 and 30,
  // hence "-05:30".
  if (off < 0) off = -off;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

}  // namespace

std::string formatRFC3339Local(SysTime t) {
  Parts p = split(t, true);
  std::string out = dateTime(p.tm);
  // The zero check also guarantees that the trimming loop stops at a digit: 500000000 becomes
  // ".500000000" and then ".5".
  if (p.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", p.nanos);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + zone(p.offsetSeconds);
}

// The fraction of the second is dropped, not rounded.
std::string formatRFC3339UTC(SysTime t) {
  Parts p = split(t, false);
  return dateTime(p.tm) + "Z";
}

std::string formatLogTime(SysTime t) {
  Parts p = split(t, true);
  char buf[8];
  // Cuts to milliseconds; rounding up could give 1000, which would need a carry into the seconds.
  std::snprintf(buf, sizeof buf, ".%03lld", p.nanos / 1000000);
  return dateTime(p.tm) + buf + zone(p.offsetSeconds);
}

std::string formatLocal(SysTime t, const char* fmt) {
  Parts p = split(t, true);
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, fmt, &p.tm);
  return std::string(buf, n);
}

Result<SysTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + quote(s) + " as RFC 3339: invalid syntax", ErrorKind::Invalid); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // Nineteen characters of date and time plus at least a zone letter. This also makes the fixed
  // indexes below valid.
  if (s.size() < 20) return bad();
  if (!num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D)) return bad();
  if (s[10] != 'T' && s[10] != 't') return bad();
  if (!num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) return bad();
  // Second 60 is let through for leap seconds; the addition below carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".25" adds 200000000 and 50000000. After nine digits scale is 0, and further digits are
      // accepted but ignored.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    // "+02:00" gives 7200, which is subtracted below, so 12:00+02:00 is 10:00 UTC.
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Days in month check.
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // The table allows 29 for February, so other years are refused separately: 2023-02-29 fails. M
  // was checked above and is a valid index.
  if (D > mdays[M - 1] || (M == 2 && D == 29 && !leap)) return bad();
  using namespace std::chrono;
  auto days = sys_days(year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)});
  auto tp = time_point_cast<nanoseconds>(days) + hours{h} + minutes{m} + seconds{sec} + nanoseconds{nanos} -
            seconds{off};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace ambrel
