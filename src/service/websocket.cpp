/*
 * Wraps Beast's asynchronous WebSocket client in blocking calls. Each connection has its own
 * io_context run by one thread; callers post work to it and sleep on a Waiter until a handler
 * completes it. Dialling resolves the host, connects, does the TLS handshake for wss and then
 * upgrades. Text, pings and the close frame pass through one queue, so a single write is in flight
 * at a time. A read has to be pending for pongs to be seen, and drop() ends the connection and
 * releases those who wait on it.
 */
#include "service/websocket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "net/url.h"

namespace ambrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Fills in what the URL leaves out: wss without a port or path gives port "443" and target "/".
// Path "/a" with query "x=1" gives "/a?x=1"; a fragment is not sent.
Result<WsUrl> parseWsUrl(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return fail(fmt::format("invalid WebSocket URL {}{}", quote(url), why), ErrorKind::Invalid);
  };
  auto p = parseURL(url);
  if (!p || !p->hasAuthority) return invalid("");
  WsUrl u;
  if (p->scheme == "ws") {
    u.tls = false;
  } else if (p->scheme == "wss") {
    u.tls = true;
  } else {
    return fail(fmt::format("invalid WebSocket URL scheme {}", quote(p->scheme)), ErrorKind::Invalid);
  }
  if (!p->userinfo.empty() || p->host.find('@') != std::string::npos)
    return invalid(": user information is not supported");
  u.host = p->hostname();
  u.port = p->port();
  if (u.host.empty()) return invalid(": no host");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  long long port = 0;
  // The range is tested on the number while the text is what gets kept; "0" and "65536" are
  // refused.
  if (!parseInt64(u.port, port) || port < 1 || port > 65535) return invalid(": bad port");
  u.target = p->path.empty() ? "/" : p->path;
  if (!p->rawQuery.empty()) u.target += "?" + p->rawQuery;
  return u;
}

namespace {

// One blocking call's result, completed on the I/O thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  error_code ec;
  std::string text;  // a read's data or a failure text
  bool binary = false;

  // The first completion wins and later ones are ignored, so a timeout, a cancellation and a
  // finished handshake can all complete the same Waiter. A default error_code means success.
  void complete(error_code e, std::string t = {}, bool bin = false) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      ec = e;
      text = std::move(t);
      binary = bin;
    }
    cv.notify_all();
  }
  // Waits until completed, the timeout passes, or the token stops; true when completed.
  bool waitFor(Clock::duration timeout, std::stop_token st = {}) {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so a completion that came before this call is not
    // missed.
    return cv.wait_for(lk, st, timeout, [&] { return done; });
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

enum class OpKind { Text, Ping, Close };
// One entry of the write queue; it owns its bytes because the text write only refers to them.
struct WriteOp {
  OpKind kind;
  std::string data;
  uint16_t code = 0;
  std::shared_ptr<Waiter> waiter;
};

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Stream>
class Conn final : public WebSocket {
 public:
  template <class... Args>
  Conn(const WebSocketOptions& opts, std::shared_ptr<void> keep, Args&&... args)
      : opts_(opts),
        keep_(std::move(keep)),
        work_(asio::make_work_guard(ioc_)),
        ws_(ioc_, std::forward<Args>(args)...),
        resolver_(ioc_),
        dialTimer_(ioc_) {
    // Started in the constructor body, when all members are initialised. The work guard keeps
    // run() from returning while nothing is pending.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Must not run on the I/O thread, since a thread cannot join itself.
  ~Conn() override {
    drop();
    // Nobody waits on this connection any more: leave whatever is still
    // pending (a stream timer, say) without running it.
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until the opening succeeds, fails, times out or ctx ends, whichever completes the
  // Waiter first.
  Status dial(const ContextPtr& ctx, const WsUrl& u) {
    auto w = std::make_shared<Waiter>();
    asio::post(ioc_, [this, w, u] {
      dialTimer_.expires_after(opts_.openTimeout);
      dialTimer_.async_wait([this, w](error_code ec) {
        // done is read without its lock here and in the other dial handlers; this works because
        // the dial's Waiter is completed only on the I/O thread.
        if (ec || w->done) return;
        timedOut_ = true;
        abortDial();
        w->complete(asio::error::timed_out);
      });
      start(w, u);
    });
    std::unique_ptr<Context::Callback> onCancel;
    if (ctx) {
      onCancel = ctx->onDone([this, w] {
        // ctx may end on another thread, so the abort is posted to the thread that owns the
        // stream.
        asio::post(ioc_, [this, w] {
          if (w->done) return;
          abortDial();
          w->complete(asio::error::operation_aborted);
        });
      });
    }
    w->wait();
    onCancel.reset();
    // A round trip through the I/O thread: after it the timer is cancelled, and a timer handler
    // that still runs finds the dial done.
    auto stopped = std::make_shared<Waiter>();
    asio::post(ioc_, [this, stopped] {
      dialTimer_.cancel();
      stopped->complete({});
    });
    stopped->wait();
    if (!w->ec) {
      // Until this is set enqueue refuses every write.
      open_ = true;
      return ok();
    }
    drop();
    // Aborting makes the pending step fail too, so the cause is looked up in this order: the end
    // of ctx, the timeout, then the step's own text.
    if (ctx && ctx->done()) return fail(ctx->err());
    if (timedOut_) return fail(fmt::format("opening handshake timed out after {}",
                                          formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.openTimeout))),
                              ErrorKind::Timeout);
    return fail(w->text.empty() ? w->ec.message() : w->text, ErrorKind::Unavailable);
  }

  // Has no timeout: it ends with a message, an error or drop(). Beast allows one outstanding read,
  // so the next call must wait until this one has returned.
  Result<WebSocketMessage> read() override {
    auto w = std::make_shared<Waiter>();
    asio::post(ioc_, [this, w] {
      if (dropped_) {
        w->complete(asio::error::not_connected, "connection closed");
        return;
      }
      auto buf = std::make_shared<beast::flat_buffer>();
      ws_.async_read(*buf, [this, w, buf](error_code ec, size_t) {
        if (ec) {
          // No pong can come any more: a ping waiting for one ends now
          // rather than when its wait runs out.
          {
            // Set under the lock so that a ping between testing its condition and falling asleep
            // cannot miss the notification.
            std::lock_guard lk(pongMu_);
            readFailed_ = true;
          }
          pongCv_.notify_all();
          w->complete(ec, describeReadError(ec));
          return;
        }
        w->complete({}, beast::buffers_to_string(buf->data()), !ws_.got_text());
      });
    });
    w->wait();
    if (w->ec) {
      ErrorKind kind = w->ec == websocket::error::closed ? ErrorKind::Closed : ErrorKind::Other;
      if (w->ec == websocket::error::message_too_big) kind = ErrorKind::TooLarge;
      return fail(w->text, kind);
    }
    return WebSocketMessage{std::move(w->text), w->binary};
  }

  Status writeText(std::string_view data, Clock::duration timeout) override {
    auto w = enqueue(OpKind::Text, std::string(data));
    // The timeout includes time spent in the queue. A frame may be half sent when it passes, so
    // the connection cannot be used further and is dropped.
    if (!w->waitFor(timeout)) {
      drop();
      return fail(fmt::format("write timed out after {}", formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))),
                  ErrorKind::Timeout);
    }
    if (w->ec) return fail(w->text.empty() ? w->ec.message() : w->text, ErrorKind::Closed);
    return ok();
  }

  Status ping(const ContextPtr& ctx, Clock::duration timeout) override {
    uint64_t seq;
    {
      std::lock_guard lk(pongMu_);
      seq = ++pingSeq_;
    }
    std::string payload = std::to_string(seq);
    // One deadline covers both stages: with a timeout of 10 seconds and 4 spent on sending, 6
    // remain for the pong.
    auto deadline = Clock::now() + timeout;
    auto w = enqueue(OpKind::Ping, payload);
    std::stop_token st = ctx ? ctx->token() : std::stop_token{};
    if (!w->waitFor(timeout, st)) {
      if (ctx && ctx->done()) return fail(ctx->err());
      drop();
      return fail("ping timed out", ErrorKind::Timeout);
    }
    if (w->ec) return fail(w->text.empty() ? w->ec.message() : w->text, ErrorKind::Closed);
    std::unique_lock lk(pongMu_);
    // A pong for a later ping also satisfies this one: lastPong_ 4 answers ping 3.
    bool got = pongCv_.wait_until(lk, st, deadline, [&] { return lastPong_ >= seq || dropped_ || readFailed_; });
    // Tested before the failure flags, so a ping that was answered just before the connection
    // ended still succeeds.
    if (got && lastPong_ >= seq) return ok();
    if (ctx && ctx->done()) return fail(ctx->err());
    if (dropped_ || readFailed_) return fail("connection closed", ErrorKind::Closed);
    return fail(fmt::format("no pong within {}", formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))),
                ErrorKind::Timeout);
  }

  void startClose(uint16_t code, std::string_view reason) override { (void)beginClose(code, reason); }

  Status close(uint16_t code, std::string_view reason) override {
    auto w = beginClose(code, reason);
    // Waits one second longer than the closeWait set on the stream, so that Beast's own timeout
    // can report first.
    bool done = w->waitFor(opts_.closeWait + std::chrono::seconds(1));
    drop();
    if (!done) return fail("close timed out", ErrorKind::Timeout);
    if (w->ec) return fail(w->text.empty() ? w->ec.message() : w->text, ErrorKind::Closed);
    return ok();
  }

  void drop() override {
    // Only the first call does the work; later ones return at once, even if the first is still
    // waiting.
    if (dropRequested_.exchange(true)) return;
    auto w = std::make_shared<Waiter>();
    asio::post(ioc_, [this, w] {
      dropNow();
      w->complete({});
    });
    // On the I/O thread waiting would block the very thread that has to run dropNow.
    if (std::this_thread::get_id() != thread_.get_id()) w->wait();
  }

  int peerCloseCode() const override { return peerCode_.load(); }

 private:
  void start(const std::shared_ptr<Waiter>& w, const WsUrl& u) {
    resolver_.async_resolve(u.host, u.port, [this, w, u](error_code ec, tcp::resolver::results_type results) {
      // The timer or a cancellation may have finished the dial while this handler was queued; each
      // step checks this so that it does not continue on an aborted connection.
      if (w->done) return;
      if (ec) return w->complete(ec, fmt::format("dial: lookup {}: {}", u.host, ec.message()));
      beast::get_lowest_layer(ws_).async_connect(results, [this, w, u](error_code ec, const tcp::endpoint&) {
        if (w->done) return;
        if (ec) return w->complete(ec, fmt::format("dial tcp {}:{}: {}", u.host, u.port, ec.message()));
        tlsHandshake(w, u);
      });
    });
  }

  void tlsHandshake(const std::shared_ptr<Waiter>& w, const WsUrl& u);

  void upgrade(const std::shared_ptr<Waiter>& w, const WsUrl& u) {
    // The opening handshake is bounded by the dial timer alone (openTimeout);
    // once open, the handshake timeout bounds the wait for the peer's close.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(opts_.readLimit);
    // The upgrade request carries only what the protocol needs.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws_.auto_fragment(false);
    // Beast calls this only while a read is in progress, which is why ping() depends on a reader.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        uint64_t n = 0;
        for (char c : payload) {
          if (c < '0' || c > '9') return;
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        {
          std::lock_guard lk(pongMu_);
          // Accepts only numbers that were sent and are above the last one: after five pings a
          // pong of "9" or an empty one changes nothing.
          if (n > lastPong_ && n <= pingSeq_) lastPong_ = n;
        }
        pongCv_.notify_all();
      }
    });
    // An IPv6 address gets its brackets back and a default port is left out: "::1" with port 8080
    // gives "[::1]:8080", while wss on 443 gives the bare host.
    std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!((u.tls && u.port == "443") || (!u.tls && u.port == "80"))) hostHeader += ":" + u.port;
    ws_.async_handshake(hostHeader, u.target, [this, w](error_code ec) {
      if (w->done) return;
      if (ec) return w->complete(ec, fmt::format("WebSocket handshake: {}", ec.message()));
      websocket::stream_base::timeout open{};
      open.handshake_timeout = opts_.closeWait;
      // With no idle timeout and no automatic pings, a silent peer is noticed only through ping().
      open.idle_timeout = websocket::stream_base::none();
      open.keep_alive_pings = false;
      ws_.set_option(open);
      w->complete({});
    });
  }

  void abortDial() {
    // Either the lookup or a socket operation may be pending, so both are ended.
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // On the I/O thread.
  void dropNow() {
    dropped_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    resolver_.cancel();
    // Releases writers whose entries will not be sent, and the one whose write is in flight.
    for (auto& op : queue_) op.waiter->complete(asio::error::not_connected, "connection closed");
    queue_.clear();
    { std::lock_guard lk(pongMu_); }
    // dropped_ is not guarded by pongMu_; taking the lock for a moment first means that a ping
    // which saw it false is asleep by now and gets this notification.
    pongCv_.notify_all();
  }

  // The one closing handshake of this connection; a second request joins it.
  std::shared_ptr<Waiter> beginClose(uint16_t code, std::string_view reason) {
    std::lock_guard lk(closeMu_);
    // The Waiter is kept after completion, so a close() after startClose() gets that handshake's
    // result and its own code and reason are not used.
    if (!closeWaiter_) closeWaiter_ = enqueue(OpKind::Close, std::string(reason), code);
    return closeWaiter_;
  }

  std::shared_ptr<Waiter> enqueue(OpKind kind, std::string data, uint16_t code = 0) {
    auto w = std::make_shared<Waiter>();
    asio::post(ioc_, [this, w, kind, data = std::move(data), code]() mutable {
      // Tested on the I/O thread, in the same order as the writes, so nothing is queued once the
      // close frame has begun.
      if (dropped_ || !open_ || closing_) {
        w->complete(asio::error::not_connected, "connection closed");
        return;
      }
      queue_.push_back(WriteOp{kind, std::move(data), code, w});
      if (!writing_) writeNext();
    });
    return w;
  }

  void writeNext() {
    if (queue_.empty() || dropped_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The reference stays valid while more entries are pushed, because a deque does not move its
    // elements when it grows at the end.
    auto& op = queue_.front();
    auto done = [this](error_code ec, auto...) {
      // dropNow may have emptied the queue during this write and has then completed its Waiter
      // already.
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      auto w = queue_.front().waiter;
      queue_.pop_front();
      w->complete(ec, ec ? ec.message() : std::string());
      if (ec) {
        writing_ = false;
        return;
      }
      writeNext();
    };
    switch (op.kind) {
      case OpKind::Text:
        ws_.text(true);
        ws_.async_write(asio::buffer(op.data), done);
        break;
      case OpKind::Ping:
        ws_.async_ping(websocket::ping_data(op.data.c_str()), [done](error_code ec) { done(ec); });
        break;
      case OpKind::Close: {
        // Set when the close reaches the front, so text queued before it still goes out first.
        closing_ = true;
        websocket::close_reason cr;
        cr.code = op.code;
        cr.reason = op.data;
        ws_.async_close(cr, [done](error_code ec) { done(ec); });
        break;
      }
    }
  }

  std::string describeReadError(error_code ec) {
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      // Stored before the read's Waiter is completed, so peerCloseCode() is already set when
      // read() returns the error.
      peerCode_ = static_cast<int>(r.code);
      return fmt::format("received close frame: status = {} and reason = {}", static_cast<int>(r.code),
                         quote(std::string(r.reason.data(), r.reason.size())));
    }
    if (ec == websocket::error::message_too_big) return "read limited at " + std::to_string(opts_.readLimit) + " bytes";
    // Tested before the remaining errors, because closing the socket locally makes a pending read
    // fail with an error that would hide the cause.
    if (dropped_) return "connection closed";
    if (ec == asio::error::eof) return "unexpected EOF";
    return ec.message();
  }

  WebSocketOptions opts_;
  // Declared before ws_ and therefore destroyed after it.
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context)
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<Stream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  std::atomic<bool> timedOut_{false};
  std::thread thread_;

  // I/O-thread state.
  std::deque<WriteOp> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> open_{false};
  // Set by whichever thread asks first; dropped_ follows on the I/O thread once the socket is
  // being closed.
  std::atomic<bool> dropRequested_{false};
  std::atomic<int> peerCode_{0};

  std::mutex closeMu_;
  std::shared_ptr<Waiter> closeWaiter_;
  // Guards pingSeq_, lastPong_ and readFailed_.
  std::mutex pongMu_;
  std::condition_variable_any pongCv_;
  uint64_t pingSeq_ = 0;
  uint64_t lastPong_ = 0;
  bool readFailed_ = false;  // under pongMu_: the connection's read side has ended
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
void Conn<PlainStream>::tlsHandshake(const std::shared_ptr<Waiter>& w, const WsUrl& u) {
  upgrade(w, u);
}

template <>
void Conn<TlsStream>::tlsHandshake(const std::shared_ptr<Waiter>& w, const WsUrl& u) {
  SSL* ssl = ws_.next_layer().native_handle();
  // A host name is sent to the server and matched against its certificate; an IP address is only
  // matched, since the server name extension carries names, not addresses.
  if (!isIpLiteral(u.host)) {
    SSL_set_tlsext_host_name(ssl, u.host.c_str());
    SSL_set1_host(ssl, u.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
  }
  ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, w, u](error_code ec) {
    if (w->done) return;
    if (ec) return w->complete(ec, fmt::format("tls: {}", ec.message()));
    upgrade(w, u);
  });
}

// A fresh context per connection, so the trusted certificates are read from
// the system store (or SSL_CERT_FILE / SSL_CERT_DIR) as they are now.
std::shared_ptr<asio::ssl::context> tlsContext() {
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  c->set_default_verify_paths();
  // Makes a certificate that does not verify, or does not match the host set above, fail the
  // handshake.
  c->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  return c;
}

}  // namespace

Result<std::shared_ptr<WebSocket>> WebSocket::Dial(const ContextPtr& ctx, const std::string& url,
                                                   const WebSocketOptions& opts) {
  auto u = parseWsUrl(url);
  if (!u) return fail(u.error());
  if (u->tls) {
    auto tls = tlsContext();
    // The context is passed twice: as the pointer that keeps it alive and as the argument that
    // builds the stream.
    auto c = std::make_shared<Conn<TlsStream>>(opts, tls, *tls);
    if (auto st = c->dial(ctx, *u); !st) return fail(st.error());
    return std::shared_ptr<WebSocket>(c);
  }
  auto c = std::make_shared<Conn<PlainStream>>(opts, nullptr);
  if (auto st = c->dial(ctx, *u); !st) return fail(st.error());
  return std::shared_ptr<WebSocket>(c);
}

}  // namespace ambrel
