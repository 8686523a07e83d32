/*
 * Sends HTTP requests with libcurl and gives back the status and a body of limited size, along
 * with helpers that escape URL parts. Do sets up an easy handle but runs it through a multi
 * handle, whose poll can be woken when the context ends. While it runs, onHeader and onBody fill a
 * Transfer on Do's stack. Do then sorts the outcome into a response, a context error, a timeout or
 * a transport error; an HTTP status such as 404 is still a response.
 */
#include "service/http_client.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/http_status.h"
#include "base/strings.h"
#include "net/url.h"

namespace ambrel {

namespace {

void globalInit() {
  // Concurrent first requests wait here until libcurl's global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  size_t maxBody = 0;
  bool bodyCut = false;  // the body reached maxBody and the transfer was ended on purpose
  ClientResponse resp;
};

// Exceptions must not pass through libcurl's C code, so they are caught here. In that case bodyCut
// stays false and Do reports the write error instead of a shortened body.
size_t onBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    // The body never grows past maxBody, so this cannot wrap. With a limit of 10 and 8 bytes held,
    // a chunk of 5 adds 2 and ends the transfer; a body of exactly 10 is not cut.
    size_t room = t->maxBody - t->resp.body.size();
    if (len <= room) {
      t->resp.body.append(data, len);
      return len;
    }
    t->resp.body.append(data, room);
    t->bodyCut = true;
  } catch (...) {
  }
  return 0;  // ends the transfer: the caller reads no more
}

size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found\r\n": keep code and reason; the last status
      // line wins (after 100 Continue).
      line = trimSpace(line);
      auto sp = line.find(' ');
      std::string rest = sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
      long long code = 0;
      std::string_view codeText = std::string_view(rest).substr(0, rest.find(' '));
      if (parseInt64(codeText, code)) {
        t->resp.status = static_cast<int>(code);
        std::string reason = rest.size() > codeText.size() ? std::string(trimSpace(std::string_view(rest).substr(codeText.size()))) : "";
        // HTTP/2 status lines carry no reason phrase, so "HTTP/2 404" gets the standard text for
        // its code.
        if (reason.empty()) reason = httpStatusText(t->resp.status);
        t->resp.statusLine = reason.empty() ? std::string(codeText) : std::string(codeText) + " " + reason;
      }
    }
  } catch (...) {
  }
  // Returned even when the line could not be read, since any other count would make libcurl abort
  // the transfer.
  return len;
}

std::string methodName(const std::string& m) {
  // Error texts name the method the way Go does: "Post", "Get", "Put", "Delete".
  if (m.empty()) return "Get";
  std::string out = toLower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

HttpClient& HttpClient::shared() {
  // Not deleted on purpose, so it can still be used while other static objects are destroyed at
  // exit.
  static HttpClient* c = new HttpClient();
  return *c;
}

Result<ClientResponse> HttpClient::Do(const ContextPtr& ctx, const ClientRequest& req) const {
  globalInit();
  // Starts each error text below, so the URL is redacted before it gets in.
  std::string prefix = fmt::format("{} {}", methodName(req.method), quote(redactURL(req.url)));
  if (ctx && ctx->done()) return fail(ctx->err().wrap(prefix));

  CURL* easy = curl_easy_init();
  if (!easy) return fail(prefix + ": cannot create an HTTP request");
  CURLM* multi = curl_multi_init();
  if (!multi) {
    curl_easy_cleanup(easy);
    return fail(prefix + ": cannot create an HTTP request");
  }

  Transfer t;
  t.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // A header name without a value tells libcurl to leave that header out, so it does not wait for
  // a 100 Continue before sending a body.
  headers = curl_slist_append(headers, "Expect:");

  long long timeoutMs = timeoutMs_.load();
  bool ctxLimited = false;
  if (ctx) {
    if (auto left = ctx->remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      if (ms < timeoutMs) {
        // libcurl takes 0 as no timeout at all, so less than a millisecond left is raised to 1.
        // ctxLimited records that the context set the limit, which decides the error for a timeout
        // below.
        timeoutMs = std::max<long long>(ms, 1);
        ctxLimited = true;
      }
    }
  }

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which would affect the whole process when several threads
  // run.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The star matches every host, so proxies set in the environment are bypassed too.
  if (req.direct) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "ambrelnode/1.14");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (req.method == "GET" || req.method.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      // Changes only the method name; the POSTFIELDS options below still make libcurl send the
      // body as it does for POST.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_multi_add_handle(multi, easy);
  CURLcode code = CURLE_OK;
  bool canceled = false;
  {
    // The end of the context wakes the poll below at once.
    std::unique_ptr<Context::Callback> wake;
    // wake lives in this inner block so that it is destroyed before curl_multi_cleanup frees the
    // handle its callback uses.
    if (ctx) wake = ctx->onDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      // Checked before the context, so a transfer that has just finished is not reported as
      // canceled.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      if (ctx && ctx->done()) {
        canceled = true;
        break;
      }
      // Waits at most a second for socket activity. A wakeup that arrives between the check above
      // and this call is not lost: it makes the poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  // Freed last because the easy handle refers to the list without copying it.
  curl_slist_free_all(headers);

  // A transfer may fail by itself just as the context ends; the context's error is then the one
  // returned. A complete or deliberately cut response is kept.
  if (canceled || (ctx && ctx->done() && code != CURLE_OK && !t.bodyCut)) {
    return fail(ctx->err().wrap(prefix));
  }
  // onBody ended the transfer at the limit, so the caller gets the first maxBody bytes as a
  // success.
  if (code == CURLE_WRITE_ERROR && t.bodyCut) code = CURLE_OK;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // libcurl's timer can fire shortly before the context itself counts as done, so the deadline
    // error is built here and not taken from ctx.
    if (ctxLimited) return fail(Error("context deadline exceeded", ErrorKind::DeadlineExceeded).wrap(prefix));
    return fail(fmt::format("{}: request timed out after {}", prefix,
                            formatDuration(std::chrono::milliseconds(timeoutMs))),
                ErrorKind::Timeout);
  }
  if (code != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(trimSpace(errbuf)) : curl_easy_strerror(code);
    return fail(fmt::format("{}: {}", prefix, why), ErrorKind::Unavailable);
  }
  return std::move(t.resp);
}

std::string trimOneSlash(std::string_view url) {
  // Removes a single slash: "a//" becomes "a/".
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A slash is not in this set, so the text stays one segment: "a/b c" becomes "a%2Fb%20c".
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
        c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep both hex indexes within 0 to 15, also for UTF-8 bytes from 0x80 up.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // As a space becomes a plus, a real plus has to be escaped: "a+b c" gives "a%2Bb+c".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}


}  // namespace ambrel
