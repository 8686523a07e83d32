/*
 * Answers requests for static files, from the status and headers down to the byte ranges of the
 * body, and runs those answers on a local server. A request to that server passes the Host check,
 * then the homepage notice, then the site handler, which opens the path and hands the open file to
 * the shared file answer. There the preconditions are judged before any range, and the response
 * takes over the file so that its pieces can be read later. Starting the server puts the handler
 * in place only once the listening address is known.
 */
#include "site/preview.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/config.h"
#include "net/content_types.h"
#include "net/local_host.h"

namespace ambrel {

namespace {


HttpResponse plainText(int status, std::string_view msg) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.setText(std::string(msg) + "\n");
  return r;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool isGetOrHead(const HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whole seconds, as HTTP dates carry them.
SysTime truncSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool isZeroTime(SysTime t) { return t.time_since_epoch().count() == 0; }

// None means that the header is absent or can't be used, which lets serveContent go on to the next
// one; False means that the condition was checked and failed.
enum class Cond { None, True, False };

Cond checkIfMatch(const HttpRequest& r) {
  std::string im = r.header("If-Match");
  if (im.empty()) return Cond::None;
  // No entity tags are produced, so only "*" can match.
  for (auto part : split(im, ",")) {
    if (trimSpace(part) == "*") return Cond::True;
  }
  return Cond::False;
}

Cond checkIfUnmodifiedSince(const HttpRequest& r, SysTime mod) {
  std::string ius = r.header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(mod)) return Cond::None;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::None;
  // The header has no fraction of a second, so the file's time is cut down first: a file changed
  // at 12:00:00.7 was announced as 12:00:00 and would otherwise look newer than its own date.
  return truncSeconds(mod) <= *t ? Cond::True : Cond::False;
}

// True differs from None here: it says that the header was present, and serveContent then ignores
// If-Modified-Since.
Cond checkIfNoneMatch(const HttpRequest& r) {
  std::string inm = r.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  for (auto part : split(inm, ",")) {
    if (trimSpace(part) == "*") return Cond::False;
  }
  return Cond::True;  // no entity tag of ours can match
}

Cond checkIfModifiedSince(const HttpRequest& r, SysTime mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ims = r.header("If-Modified-Since");
  if (ims.empty() || isZeroTime(mod)) return Cond::None;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::None;
  return truncSeconds(mod) <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const HttpRequest& r, SysTime mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ir = r.header("If-Range");
  if (ir.empty()) return Cond::None;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) return Cond::False;  // an entity tag: never ours
  auto t = parseHttpDate(ir);
  if (!t || isZeroTime(mod)) return Cond::False;
  // Only the very same second will do. An older or a newer file could hold different content, and
  // joining its bytes to the part a client already has would give a damaged file.
  return truncSeconds(mod) == *t ? Cond::True : Cond::False;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The last position is inclusive: start 0 and length 500 of 1000 bytes give "bytes 0-499/1000".
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

bool parseNonNeg(std::string_view s, int64_t& out) {
  // Digits only, so a sign is refused, and at most 18 of them, since the largest such number still
  // fits in 64 signed bits.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long long v = 0;
  if (!parseInt64(s, v)) return false;
  out = v;
  return true;
}

enum class RangeErr { None, Invalid, NoOverlap };

// Appends the wanted ranges to out in the order asked for. With a size of 1000, "bytes=0-99,-50"
// gives start 0 with length 100 and start 950 with length 50. An empty header gives no ranges and
// no error, which serveContent takes as a request for the whole file.
RangeErr parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeErr::None;
  constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return RangeErr::Invalid;
  bool noOverlap = false;
  for (auto& raw : split(s.substr(b.size()), ",")) {
    std::string_view ra = trimSpace(raw);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeErr::Invalid;
    std::string_view startS = trimSpace(ra.substr(0, dash));
    std::string_view endS = trimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (startS.empty()) {
      int64_t n = 0;
      if (!parseNonNeg(endS, n)) return RangeErr::Invalid;
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!parseNonNeg(startS, i)) return RangeErr::Invalid;
      // A range that begins past the end is dropped; it becomes an error only if no other range is
      // left.
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (endS.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e = 0;
        if (!parseNonNeg(endS, e) || r.start > e) return RangeErr::Invalid;
        // An end past the file is cut to the last byte: 900-1999 of 1000 bytes becomes 900-999,
        // length 100.
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::None;
}

// A static file answer: validators, conditional requests and byte ranges.
HttpResponse serveContent(const HttpRequest& req, File file, std::string ctype) {
  HttpResponse res;
  res.setHeader("Content-Type", ctype);
  res.setHeader("X-Content-Type-Options", "nosniff");
  SysTime mod = file.ModTime;
  if (!isZeroTime(mod)) res.setHeader("Last-Modified", httpDate(mod));

  Cond ch = checkIfMatch(req);
  // The date is consulted only when If-Match is absent. These two come before the cache
  // conditions, so a failed one gives 412 even where a 304 would also apply.
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(req, mod);
  if (ch == Cond::False) {
    res.status = 412;
    res.body.clear();
    return res;
  }
  Cond cn = checkIfNoneMatch(req);
  if (cn == Cond::False) {
    if (isGetOrHead(req)) {
      res.status = 304;
      std::erase_if(res.headers, [](const auto& h) { return equalFold(h.first, "Content-Type"); });
    } else {
      res.status = 412;
    }
    return res;
  }
  if (cn == Cond::None && checkIfModifiedSince(req, mod) == Cond::False) {
    res.status = 304;
    std::erase_if(res.headers, [](const auto& h) { return equalFold(h.first, "Content-Type"); });
    return res;
  }

  std::string rangeReq = req.header("Range");
  // The client's partial copy can't be continued: without the Range header the parser finds no
  // ranges, and the whole file goes out with 200.
  if (checkIfRange(req, mod) == Cond::False) rangeReq.clear();
  int64_t size = file.Size;
  std::vector<ByteRange> ranges;
  RangeErr re = parseRange(rangeReq, size, ranges);
  if (re != RangeErr::None) {
    HttpResponse err = plainText(416, re == RangeErr::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
    if (re == RangeErr::NoOverlap) err.setHeader("Content-Range", fmt::format("bytes */{}", size));
    return err;
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) ranges.clear();  // more bytes asked for than the file holds: send it whole

  // The response shares ownership of the open file, because its body pieces only name offsets in
  // it and are read after this function has returned. The size and time were copied out before
  // this move.
  auto shared = std::make_shared<File>(std::move(file));
  res.file = shared;
  res.setHeader("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    res.status = 200;
    res.body.push_back(BodyPiece{{}, true, 0, size});
  } else if (ranges.size() == 1) {
    res.status = 206;
    res.setHeader("Content-Range", ranges[0].contentRange(size));
    res.body.push_back(BodyPiece{{}, true, ranges[0].start, ranges[0].length});
  } else {
    res.status = 206;
    // Several ranges travel as one multipart body. The file's own type moves into the head of each
    // part, and the response's type names the random boundary that separates them.
    std::string boundary = randomHex(30);
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool firstPart = true;
    for (const auto& r : ranges) {
      // The line break that ends a part's data belongs to the next delimiter, so the first
      // delimiter goes without it.
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                     firstPart ? "" : "\r\n", boundary, r.contentRange(size), ctype);
      firstPart = false;
      res.body.push_back(BodyPiece{std::move(head)});
      res.body.push_back(BodyPiece{{}, true, r.start, r.length});
    }
    res.body.push_back(BodyPiece{fmt::format("\r\n--{}--\r\n", boundary)});
  }
  return res;
}

}  // namespace

HttpResponse serveFileContent(const HttpRequest& req, File file, std::string contentType) {
  return serveContent(req, std::move(file), std::move(contentType));
}

HttpHandler siteHandler(std::shared_ptr<Opener> opener) {
  return [opener = std::move(opener)](const HttpRequest& req) -> HttpResponse {
    if (!isGetOrHead(req)) {
      HttpResponse r = plainText(405, "method not allowed");
      r.setHeader("Allow", "GET, HEAD");
      return r;
    }
    auto f = opener->Open(req.path);
    if (!f) {
      if (isNotFound(f.error())) return plainText(404, "404 page not found");
      return plainText(500, "internal error");
    }
    // The type follows the name of the file that was opened, since a path such as "/" has no
    // extension of its own.
    std::string ctype = contentTypeFor(f->Name);
    return serveContent(req, std::move(*f), std::move(ctype));
  };
}

std::string noIndexNoticePage(const std::string& dir) {
  // The path goes into markup, so it is escaped first. In the page below, doubled braces are fmt's
  // way of writing single ones, and the one plain pair takes this text.
  std::string where = dir.empty() ? std::string("the folder being served") : "<code>" + htmlEscape(dir) + "</code>";
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>No homepage yet</title>
<style>body{{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;max-width:38rem;margin:4rem auto;padding:0 1rem;line-height:1.5;color:#222}}code{{background:#f2f2f2;padding:0 .25em;border-radius:3px;word-break:break-all}}</style>
</head>
<body>
<h1>No homepage yet</h1>
<p>There is no <code>index.html</code> at the top level of {}, so there is no homepage to show.</p>
<p>If your site lives in a subfolder, point Ambrel Node at that subfolder instead: run <code>ambrelnode folder</code> with its path, or choose it on the settings page.</p>
<p>Files the folder does contain are still served at their own paths.</p>
<p>This note is only for you: visitors see a plain &#34;404 page not found&#34; here instead.</p>
</body>
</html>
)",
                     where);
}

HttpHandler previewHandler(std::shared_ptr<Opener> opener) {
  HttpHandler site = siteHandler(opener);
  return [opener = std::move(opener), site = std::move(site)](const HttpRequest& req) -> HttpResponse {
    if (isGetOrHead(req) && req.path == "/") {
      auto f = opener->Open("/");
      if (f) {
        // This open only tests whether a homepage exists; the site handler opens it again for the
        // real answer. Failures other than not found also go on to that handler, which turns them
        // into a 500.
        f->close();
      } else if (isNotFound(f.error())) {
        HttpResponse r;
        r.status = 404;
        r.setHeader("Content-Type", "text/html; charset=utf-8");
        r.setHeader("X-Content-Type-Options", "nosniff");
        r.setText(noIndexNoticePage(opener->ServedDir().value_or("")));
        return r;
      }
    }
    return site(req);
  };
}

HttpHandler previewRequestHandler(std::shared_ptr<Opener> opener, std::string listenAddr) {
  HttpHandler inner = previewHandler(std::move(opener));
  return [inner = std::move(inner), listenAddr = std::move(listenAddr)](const HttpRequest& req) -> HttpResponse {
    if (!localHostHeaderOK(req.header("Host"), listenAddr)) return plainText(403, "forbidden");
    return inner(req);
  };
}

Preview::~Preview() { Close(); }

Status Preview::Close() {
  if (!server_) return ok();
  return server_->close();
}

Result<std::unique_ptr<Preview>> StartPreview(const std::string& addr, std::shared_ptr<Opener> opener,
                                              const Logger& log) {
  if (auto st = CheckPreviewAddr(addr); !st) return fail(st.error());
  HttpLimits limits;
  limits.readHeader = std::chrono::seconds(5);
  limits.readRequest = std::chrono::seconds(10);
  limits.write = std::chrono::seconds(30);
  limits.idle = std::chrono::seconds(60);
  // The guard needs the address actually listened on (port 0 picks one), so
  // requests reach the handler through a holder filled right after
  // listening; one arriving before that is refused like a foreign name.
  struct Holder {
    // Points at keep in the same holder, so keep has to be set first and stay unchanged
    // afterwards. The release store pairs with the acquire load: a request thread that sees the
    // pointer also sees the finished handler.
    std::atomic<const HttpHandler*> handler{nullptr};
    HttpHandler keep;
  };
  auto holder = std::make_shared<Holder>();
  auto server = HttpServer::listen(
      addr,
      [holder](const HttpRequest& req) -> HttpResponse {
        const HttpHandler* h = holder->handler.load(std::memory_order_acquire);
        if (!h) return plainText(403, "forbidden");
        return (*h)(req);
      },
      limits, [log](const Error& e) { log.error("preview server stopped", {{"error", e}}); });
  if (!server) return fail(server.error());
  holder->keep = previewRequestHandler(std::move(opener), (*server)->addr());
  holder->handler.store(&holder->keep, std::memory_order_release);
  std::unique_ptr<Preview> p(new Preview());
  p->addr_ = (*server)->addr();
  p->server_ = std::move(*server);
  return p;
}

}  // namespace ambrel
