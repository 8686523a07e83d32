/*
 * Runs a small HTTP/1.x server on non-blocking sockets. An accept loop on its own thread starts
 * one thread per connection; that thread buffers bytes until a head is complete, parses it, reads
 * a bounded body, calls the handler and writes the answer, then loops while the connection may be
 * kept. Socket reads and writes wait by polling against a deadline. The connection list and its
 * flags are shared under one mutex, and a served connection's descriptor is closed only after its
 * thread is joined. Shutdown marks the server closed, cuts the connections, wakes the accept loop
 * and joins the threads.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/address.h"
#include "net/url.h"

namespace ambrel {

// ---- small helpers ----

std::string HttpRequest::header(std::string_view name) const {
  // The first match wins when a header is repeated. An absent header and one with an empty value
  // both give "", so callers that must tell them apart use hasHeader.
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

int64_t HttpResponse::contentLength() const {
  int64_t n = 0;
  // A file piece counts with its declared length without touching the file; writeResponse must
  // then deliver just that many bytes or drop the connection.
  for (const auto& p : body) n += p.fromFile ? p.length : static_cast<int64_t>(p.text.size());
  return n;
}


namespace {

// Every status line carries a phrase, even for codes we do not name.
std::string_view statusPhrase(int status) {
  auto t = httpStatusText(status);
  return t.empty() ? std::string_view("Status") : t;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so a zero byte has to be excluded on its own.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

std::string httpDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> parseHttpDate(std::string_view s) {
  // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94
  // 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994".
  struct tm tm {};
  char wd[16] = {}, mon[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  std::string str(s);
  bool parsed = false;
  // sscanf returns 7 even when the text after the last number fails to match, so %n settles it:
  // used stays 0 unless "GMT" was reached, and it must equal the whole length to rule out trailing
  // text. The size of 29 further insists on the full width of the fixed format.
  if (std::sscanf(str.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wd, &day, mon, &year, &h, &m, &sec, &used) == 7 &&
      static_cast<size_t>(used) == str.size() && str.size() == 29) {
    parsed = true;
  } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wd, &day, mon, &year, &h, &m, &sec,
                         &used) == 7 &&
             static_cast<size_t>(used) == str.size()) {
    // Two-digit years pivot at 70: 94 becomes 1994 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
    parsed = true;
  } else if (std::sscanf(str.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &m, &sec, &year, &used) == 7 &&
             static_cast<size_t>(used) == str.size()) {
    parsed = true;
  }
  if (!parsed) return std::nullopt;
  int mi = monthIndex(mon);
  if (mi < 0 || day < 1 || day > 31 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60 || year < 1)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mi;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t tt = ::timegm(&tm);
  // A date the clock type cannot hold (before 1678 or after 2262 with
  // nanosecond ticks) counts as absent.
  using Secs = std::chrono::seconds;
  // The limits are cast to whole seconds and pulled in by one, so that from_time_t cannot overflow
  // the clock's tick count at either end.
  constexpr auto lo = std::chrono::duration_cast<Secs>(SysTime::duration::min()).count() + 1;
  constexpr auto hi = std::chrono::duration_cast<Secs>(SysTime::duration::max()).count() - 1;
  if (tt < lo || tt > hi) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt);
}


// ---- request head ----

ParsedHead parseRequestHead(std::string_view head) {
  ParsedHead out;
  auto bad = [&](std::string text = "Bad Request") {
    out.errorStatus = 400;
    out.errorText = std::move(text);
    return out;
  };
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  if (lines.empty()) return bad();
  HttpRequest req;
  std::string_view rl = lines[0];
  size_t sp1 = rl.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  // Only the first two spaces split the line, so an extra one ends up in the version and fails
  // there: "GET /a b HTTP/1.1" yields the version "b HTTP/1.1" and a 400.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return bad("malformed HTTP request");
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (method.empty()) return bad("malformed HTTP request");
  for (unsigned char c : method)
    if (!isTokenChar(c)) return bad("invalid method");
  if (target.empty()) return bad("malformed HTTP request");
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return bad("invalid request URI");
  if (version == "HTTP/1.1") {
    req.versionMinor = 1;
  } else if (version == "HTTP/1.0") {
    req.versionMinor = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(version[5])) &&
             std::isdigit(static_cast<unsigned char>(version[7]))) {
    out.errorStatus = 505;
    out.errorText = "HTTP Version Not Supported";
    return out;
  } else {
    return bad("malformed HTTP version");
  }
  req.method = std::string(method);
  req.target = std::string(target);

  std::string_view pathPart;
  if (target[0] == '/') {
    pathPart = target;
  } else if (target == "*") {
    pathPart = "*";
  } else {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && (equalFold(target.substr(0, scheme), "http") ||
                                             equalFold(target.substr(0, scheme), "https"))) {
      std::string_view rest = target.substr(scheme + 3);
      size_t slash = rest.find_first_of("/?");
      pathPart = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!pathPart.empty() && pathPart[0] == '?') {
        req.rawQuery = std::string(pathPart.substr(1));
        pathPart = "/";
      }
    } else if (method == "CONNECT") {
      pathPart = "";
    } else {
      return bad("invalid request URI");
    }
  }
  size_t q = pathPart.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  // Decoding comes after the query is split off, so an escaped question mark stays in the path:
  // "/a%3Fb?c=1" gives the path "/a?b" and the raw query "c=1".
  auto decoded = percentDecode(pathPart, Plus::Kept);
  if (!decoded) return bad("invalid URL escape");
  req.path = std::move(*decoded);

  std::string contentLength;
  int hosts = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') return bad("malformed MIME header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed MIME header line");
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!isTokenChar(c)) return bad("invalid header name");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return bad("invalid header value");
    if (equalFold(name, "Content-Length")) {
      // Eighteen digits stay below the int64 maximum of about 9.2e18, so serveConn can convert the
      // value without an overflow check.
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string_view::npos)
        return bad("bad Content-Length");
      // Repeats are allowed only when their text is identical; "5" and "05" conflict. Two lengths
      // would leave the end of the body, and so the start of the next request, ambiguous.
      if (!contentLength.empty() && contentLength != value) return bad("bad Content-Length");
      contentLength = std::string(value);
    }
    if (equalFold(name, "Host")) ++hosts;
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  if (req.versionMinor == 1 && hosts == 0) return bad("missing required Host header");
  if (hosts > 1) return bad("too many Host headers");
  out.request = std::move(req);
  return out;
}

// ---- the server ----

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Rounds down, so less than a millisecond left counts as expired. The cap keeps the count inside
// the int that poll takes.
int remainingMs(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until fd is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, SteadyTime deadline) {
  while (true) {
    // A signal restarts the wait with the time left recomputed from the deadline, so interruptions
    // do not extend it.
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    struct pollfd p {fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads what is available (at least one byte). 1: got bytes; 0: the peer
// closed; -1: deadline or error.
int readSome(int fd, std::string& buf, SteadyTime deadline) {
  char tmp[16384];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // The socket is tried first and the deadline is consulted only when nothing is waiting, so
    // bytes already received are returned even when the deadline has passed.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitReady(fd, POLLIN, deadline)) return -1;
  }
}

// Sends all n bytes, resuming after partial sends, or returns false with an unknown part
// delivered, after which the connection cannot carry another answer. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE, which by default would end the process.
bool sendAll(int fd, const char* p, size_t n, SteadyTime deadline) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The end of the request head ("\r\n\r\n" or "\n\n"); npos when not yet there.
// `bodyStart` receives the offset after the blank line.
size_t findHeadEnd(const std::string& buf, size_t& bodyStart) {
  // Each newline is tested for an empty line right after it. In "GET / HTTP/1.1\r\nHost:
  // a\r\n\r\n" the newline at 24 matches, so 24 is returned and bodyStart is 27; the '\r' at 23
  // stays in the head for parseRequestHead to strip.
  for (size_t i = buf.find('\n'); i != std::string::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') {
      bodyStart = i + 2;
      return i;
    }
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      bodyStart = i + 3;
      return i;
    }
  }
  return std::string::npos;
}

std::string errnoTextOf(int e) { return errnoText(e); }

}  // namespace

// State behind HttpServer, shared by the accept thread, the connection threads and the caller of
// close(). It owns the listening and wake descriptors and must outlive those threads, which
// close() ensures by joining them.
struct HttpServer::Impl {
  // One accepted connection. The list and the thread's closure each hold a reference. Once the
  // thread runs, fd is closed only by reapLocked or close(), after the join, so a shutdown from
  // another thread cannot hit a reused descriptor number.
  struct Conn {
    int fd = -1;
    std::string remote;
    std::thread thread;
    std::atomic<bool> done{false};
    bool trusted = false;  // guarded by mu: one of its requests was trusted
    bool evicted = false;  // guarded by mu: shut down to make room
  };

  int listenFd = -1;
  // An eventfd written by close() to end the accept loop's poll early; it is never read, so it
  // stays readable.
  int wakeFd = -1;
  std::string addr;
  HttpHandler handler;
  HttpLimits limits;
  HttpServerEvents events;

  std::thread acceptThread;
  std::mutex mu;
  bool closed = false;
  std::list<std::shared_ptr<Conn>> conns;  // guarded by mu, oldest first
  bool refusing = false;                   // accept loop only: a thread failure was told

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Needs mu held. Joining under the lock cannot deadlock, because the body sets done only after
  // serveConn has returned and takes no lock after that.
  void reapLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void acceptLoop() {
    while (true) {
      struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // The one-second timeout makes the loop reap finished connections even when no client
      // arrives.
      int r = ::poll(p, 2, 1000);
      {
        std::lock_guard lock(mu);
        if (closed) return;
        reapLocked();
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        if (events.onServeError) events.onServeError(errnoError(errno, "poll"));
        return;
      }
      if (r == 0 || !(p[0].revents & POLLIN)) continue;
      struct sockaddr_storage ss {};
      socklen_t sl = sizeof ss;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory: back off a little, as servers do.
          struct pollfd w {wakeFd, POLLIN, 0};
          ::poll(&w, 1, 50);
          continue;
        }
        if (events.onServeError) events.onServeError(errnoError(e, "accept"));
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->remote = sockaddrText(ss);
      // Filled under the lock and reported after it, so the callback cannot hold up code that
      // needs mu.
      std::optional<Error> refused;
      {
        std::lock_guard lock(mu);
        // closed is tested again because close() may have run since the check above; a connection
        // added after close() took the list would never be shut down or joined.
        if (closed || !makeRoomLocked()) {
          ::close(fd);
          continue;
        }
        conns.push_back(c);
        try {
          auto body = [this, c] {
            serveConn(*c);
            c->done.store(true);
          };
          c->thread = events.startThread ? events.startThread(body) : std::thread(body);
          refusing = false;
        } catch (const std::system_error& e) {
          // No thread for this one: refuse it and go on serving the others.
          conns.pop_back();
          ::close(fd);
          if (!refusing) refused = Error(std::string("could not start a connection thread: ") + e.what());
          refusing = true;
        }
      }
      if (refused && events.onConnectionRefused) events.onConnectionRefused(*refused);
    }
  }

  // Room for one more connection: within maxConnections, and with trust in
  // use within maxUntrusted untrusted ones, by shutting down the oldest
  // untrusted connections (their threads then end on their own). False when
  // every connection is trusted and the server is full.
  bool makeRoomLocked() {
    // Evicted and finished connections do not count, although their threads or descriptors may
    // remain until a later reap.
    int live = 0, untrusted = 0;
    for (const auto& c : conns) {
      if (c->evicted || c->done.load()) continue;
      ++live;
      if (!c->trusted) ++untrusted;
    }
    if (!limits.trusted) return live < limits.maxConnections;
    // Goes from oldest to newest and stops as soon as both limits leave room. With maxConnections
    // 4, maxUntrusted 2, and two trusted and two untrusted connections, one eviction gives
    // untrusted 1 and live 3, and the loop ends.
    for (auto it = conns.begin(); it != conns.end() && (untrusted >= limits.maxUntrusted || live >= limits.maxConnections);
         ++it) {
      Conn& c = **it;
      if (c.evicted || c.done.load() || c.trusted) continue;
      ::shutdown(c.fd, SHUT_RDWR);
      c.evicted = true;
      --untrusted;
      --live;
    }
    // The newcomer starts untrusted. With maxUntrusted 0 the loop evicts every untrusted
    // connection, and the max with 1 still lets this one in, so it can send the request that may
    // earn it trust.
    return live < limits.maxConnections && untrusted < std::max(limits.maxUntrusted, 1);
  }

  // Whether the connection may be kept after this request: always without
  // trust in use; else once a request of it was trusted.
  bool keepsTrust(Conn& c, const HttpRequest& req) {
    if (!limits.trusted) return true;
    {
      std::lock_guard lock(mu);
      if (c.trusted) return true;
    }
    // The callback runs without mu, so a slow one does not hold up the accept loop. The connection
    // may be evicted meanwhile, which is why evicted is checked under the lock before trust is
    // recorded.
    bool t = limits.trusted(req);
    std::lock_guard lock(mu);
    if (t && !c.evicted) c.trusted = true;
    return c.trusted;
  }

  static std::string sockaddrText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    return "";
  }

  // Ends our side and drops what the client still sends for a moment, so the
  // answer already written reaches it instead of being cut by a reset.
  static void lingerClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::string sink;
    size_t total = 0;
    // The byte cap is needed beside the deadline, because readSome does not look at the deadline
    // while data keeps coming; a fast sender is cut off after about 256 KiB.
    while (total < (256u << 10)) {
      sink.clear();
      if (readSome(fd, sink, deadline) <= 0) break;
      total += sink.size();
    }
  }

  void writeSimple(int fd, int status, std::string_view text, SteadyTime deadline) {
    std::string body = fmt::format("{} {}", status, text);
    std::string resp = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
        statusPhrase(status), body);
    if (sendAll(fd, resp.data(), resp.size(), deadline)) lingerClose(fd);
  }

  // Writes one response; false when the connection must be dropped.
  bool writeResponse(int fd, const HttpRequest& req, HttpResponse& res, bool keepAlive) {
    SteadyTime deadline = std::chrono::steady_clock::now() + limits.write;
    bool noBody = req.method == "HEAD" || res.headOnly || res.status == 304 || res.status == 204 ||
                  (res.status >= 100 && res.status < 200);
    std::string out;
    out.reserve(512);
    out += fmt::format("HTTP/1.1 {} {}\r\n", res.status, statusPhrase(res.status));
    for (const auto& [k, v] : res.headers) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "Date: " + httpDate(std::chrono::system_clock::now()) + "\r\n";
    // HEAD and headOnly answers still carry the length of the body they leave out, while 1xx, 204
    // and 304 carry none.
    if (res.status != 304 && res.status != 204 && res.status >= 200)
      out += fmt::format("Content-Length: {}\r\n", res.contentLength());
    if (!keepAlive) {
      out += "Connection: close\r\n";
    } else if (req.versionMinor == 0) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!noBody) {
      constexpr size_t kChunk = 16384;
      for (const auto& piece : res.body) {
        if (!piece.fromFile) {
          out += piece.text;
        } else {
          if (!res.file) return false;
          // Reads go straight into the tail of out, which is then trimmed to what arrived. With
          // full reads a 40000-byte piece takes 16384, 16384 and 7232 bytes; the first two are
          // each sent because out has reached kChunk, and the last can wait for a later send.
          int64_t off = piece.offset, left = piece.length;
          while (left > 0) {
            size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunk));
            size_t base = out.size();
            out.resize(base + want);
            auto n = res.file->readAt(out.data() + base, want, off);
            if (!n || *n == 0) return false;  // the file shrank or failed: the promised length can't be kept
            out.resize(base + *n);
            off += static_cast<int64_t>(*n);
            left -= static_cast<int64_t>(*n);
            if (out.size() >= kChunk) {
              if (!sendAll(fd, out.data(), out.size(), deadline)) return false;
              out.clear();
            }
          }
        }
        if (out.size() >= kChunk) {
          if (!sendAll(fd, out.data(), out.size(), deadline)) return false;
          out.clear();
        }
      }
    }
    if (!out.empty() && !sendAll(fd, out.data(), out.size(), deadline)) return false;
    return true;
  }

  void serveConn(Conn& c) {
    int fd = c.fd;
    std::string buf;
    bool first = true;
    while (true) {
      SteadyTime start = std::chrono::steady_clock::now();
      // Bytes left over from the previous round mean that a pipelined request has begun to arrive,
      // so there is no idle wait.
      if (buf.empty()) {
        // Wait for the next request: the header limit for the first one, the
        // idle limit between kept-alive requests.
        SteadyTime idleDeadline = start + (first ? limits.readHeader : limits.idle);
        if (readSome(fd, buf, idleDeadline) <= 0) return;
        // On a kept connection the header and request limits run from the first bytes of the
        // request, not from the idle wait; on a new one they run from the start.
        if (!first) start = std::chrono::steady_clock::now();
      }
      SteadyTime headerDeadline = start + limits.readHeader;
      SteadyTime requestDeadline = start + limits.readRequest;
      size_t bodyStart = 0;
      size_t headEnd;
      while ((headEnd = findHeadEnd(buf, bodyStart)) == std::string::npos) {
        if (buf.size() > limits.maxHeaderBytes) {
          writeSimple(fd, 431, "Request Header Fields Too Large", start + limits.write);
          return;
        }
        if (readSome(fd, buf, headerDeadline) <= 0) return;
      }
      // A read can bring up to 16 KiB together with the end of the head, so the loop's check alone
      // would let a longer head through.
      if (headEnd > limits.maxHeaderBytes) {
        writeSimple(fd, 431, "Request Header Fields Too Large", start + limits.write);
        return;
      }
      // Leading empty lines before a request line are tolerated.
      size_t lead = 0;
      while (lead < headEnd && (buf[lead] == '\r' || buf[lead] == '\n')) ++lead;
      ParsedHead ph = parseRequestHead(std::string_view(buf).substr(lead, headEnd - lead));
      if (!ph.request) {
        writeSimple(fd, ph.errorStatus, ph.errorStatus == 400 ? "Bad Request" : ph.errorText,
                    std::chrono::steady_clock::now() + limits.write);
        return;
      }
      HttpRequest& req = *ph.request;
      req.remoteAddr = c.remote;

      bool keepAlive = req.versionMinor == 1;
      std::string connHdr = toLower(req.header("Connection"));
      if (connHdr.find("close") != std::string::npos) keepAlive = false;
      if (req.versionMinor == 0 && connHdr.find("keep-alive") != std::string::npos) keepAlive = true;
      // An untrusted connection gets one answer, then is closed.
      if (!keepsTrust(c, req)) keepAlive = false;

      // A body with a Content-Length within the limit is read whole for the
      // handler; any other body is left unread and the connection ends after
      // the answer.
      size_t consumed = bodyStart;
      bool unreadBody = false;
      int64_t limit = limits.maxBody;
      if (limits.bodyLimit) limit = std::min(limit, limits.bodyLimit(req));
      // No transfer coding is decoded, so the end of such a body is unknown and the connection
      // cannot be reused. Without answerOversize the handler still runs, with bodyTooLarge set and
      // the body not read.
      if (req.hasHeader("Transfer-Encoding")) {
        keepAlive = false;
        unreadBody = true;
        req.bodyTooLarge = true;
        if (limits.answerOversize) {
          writeSimple(fd, 411, "Length Required", std::chrono::steady_clock::now() + limits.write);
          return;
        }
      } else if (std::string cl = req.header("Content-Length"); !cl.empty()) {
        long long n = 0;
        // The result needs no check: parseRequestHead has let through only 1 to 18 digits.
        parseInt64(cl, n);
        if (n > limit) {
          keepAlive = false;
          unreadBody = true;
          req.bodyTooLarge = true;
          if (limits.answerOversize) {
            writeSimple(fd, 413, "Request Entity Too Large", std::chrono::steady_clock::now() + limits.write);
            return;
          }
        } else {
          // Part of the body may have arrived with the head. With bodyStart 100, n 20 and 150
          // bytes buffered nothing is read, consumed becomes 120, and the last 30 bytes stay for
          // the next request.
          while (buf.size() - bodyStart < static_cast<size_t>(n)) {
            if (readSome(fd, buf, requestDeadline) <= 0) return;
          }
          consumed = bodyStart + static_cast<size_t>(n);
          req.body.assign(buf, bodyStart, static_cast<size_t>(n));
        }
      }

      HttpResponse res;
      // An exception leaving a thread's function would end the whole process, so whatever the
      // handler throws becomes a plain 500.
      try {
        res = handler(req);
      } catch (...) {
        res = HttpResponse{};
        res.status = 500;
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.setText("internal error\n");
      }
      bool okWrite = writeResponse(fd, req, res, keepAlive);
      if (res.file) res.file->close();
      if (!okWrite) return;
      if (!keepAlive) {
        // Closing a socket with unread input can make TCP reset the connection and destroy the
        // answer on its way; hence the drain.
        if (consumed < buf.size() || unreadBody) lingerClose(fd);
        return;
      }
      buf.erase(0, consumed);
      first = false;
    }
  }
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

const std::string& HttpServer::addr() const { return impl_->addr; }

// A later call returns ok at once. Must not run on the accept thread or a connection thread, for
// example from a handler, because it joins them; it also waits until running handlers return.
Status HttpServer::close() {
  Impl& s = *impl_;
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return ok();
    s.closed = true;
    conns.swap(s.conns);
    // Every connection is cut at once; its thread notices on its next read or write.
    for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  // The lock has to be free by now: the accept loop and keepsTrust both take it before their
  // threads can end.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(s.wakeFd, &one, sizeof one);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  Status result = ok();
  // The listening socket is closed only after the accept thread has ended, since that thread polls
  // it; -1 keeps ~Impl from closing it again.
  if (s.listenFd >= 0) {
    if (::close(s.listenFd) != 0) result = fail(errnoError(errno, "close", s.addr));
    s.listenFd = -1;
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  return result;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr, HttpHandler handler,
                                                       HttpLimits limits,
                                                       std::function<void(const Error&)> onServeError) {
  HttpServerEvents events;
  events.onServeError = std::move(onServeError);
  return listen(addr, std::move(handler), std::move(limits), std::move(events));
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr, HttpHandler handler,
                                                       HttpLimits limits, HttpServerEvents events) {
  auto listenErr = [&](const std::string& op, int e) {
    return Error(fmt::format("listen tcp {}: {}: {}", addr, op, errnoTextOf(e)), kindOfErrno(e));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return fail(Error("listen tcp " + addr + ": " + hp.error().message(), ErrorKind::Invalid));
  long long port = 0;
  // An empty port means 0, which lets the kernel choose a free one; getsockname below finds out
  // which.
  if (hp->port.empty()) {
    port = 0;
  } else if (!parseInt64(hp->port, port) || port < 0 || port > 65535) {
    return fail(Error(fmt::format("listen tcp {}: invalid port {}", addr, quote(hp->port)), ErrorKind::Invalid));
  }
  std::string host = hp->host;
  if (equalFold(host, "localhost")) host = "127.0.0.1";
  struct sockaddr_storage ss {};
  socklen_t sl = 0;
  int family = AF_INET;
  // An empty host, as in ":8080", listens on all IPv4 interfaces, not on IPv6.
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    sl = sizeof *a;
  } else if (struct in_addr v4 {}; ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr = v4;
    a->sin_port = htons(static_cast<uint16_t>(port));
    sl = sizeof *a;
  } else if (struct in6_addr v6 {}; ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = v6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    sl = sizeof *a;
    family = AF_INET6;
  } else {
    return fail(Error(fmt::format("listen tcp {}: the host must be an IP address or localhost", addr),
                      ErrorKind::Invalid));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(listenErr("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    int e = errno;
    ::close(fd);
    return fail(listenErr("bind", e));
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return fail(listenErr("listen", e));
  }
  struct sockaddr_storage got {};
  socklen_t gl = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    int e = errno;
    ::close(fd);
    return fail(listenErr("eventfd", e));
  }
  // From here Impl owns both descriptors and its destructor closes them; before this point each
  // failure path closes fd itself.
  auto impl = std::make_shared<Impl>();
  impl->listenFd = fd;
  impl->wakeFd = wfd;
  impl->addr = Impl::sockaddrText(got);
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->events = std::move(events);
  // Started last, when all fields are set, because the loop reads them without a lock. The raw
  // pointer stays valid since ~HttpServer joins the thread before impl_ is released.
  impl->acceptThread = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace ambrel
