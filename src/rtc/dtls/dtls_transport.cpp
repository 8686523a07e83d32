/*
 * Runs a DTLS connection on OpenSSL without giving it a socket: arriving datagrams go into a
 * memory BIO, and records OpenSSL writes are collected in a queue. The calls that can make OpenSSL
 * write take mu_, keep their results in locals, release the lock, and then send the queue before
 * acting on errors, state changes or decrypted data. A mux timer drives retransmission and a
 * second one limits the whole handshake. The peer is accepted solely by comparing its
 * certificate's digest with the expected fingerprint, checked inside the handshake and required
 * again before the state becomes Connected.
 */
#include "rtc/dtls/dtls_transport.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/crypto.h"

namespace ambrel::rtc {

namespace {

// init() gives this to OpenSSL, bioCtrl() repeats it and recordOverhead() subtracts from it, so
// the three must keep using the same value.
constexpr int kMtu = 1200;

// Takes the oldest error from the calling thread's OpenSSL queue and discards the rest, so a later
// failure does not report a stale cause. Call it on the thread where the failure happened.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Names must match exactly, in lower case; for anything else the result is null, which makes
// verifyCallback() refuse the peer.
const EVP_MD* digestByName(std::string_view alg) {
  if (alg == "sha-1") return EVP_sha1();
  if (alg == "sha-224") return EVP_sha224();
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

// One method table serves all transports. It is created without callbacks because they are private
// to DtlsTransport; init() fills them in once.
BIO_METHOD* writeMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ambrel dtls out");
    return m;
  }();
  return method;
}

// The slot in each SSL object where init() stores its transport, so that OpenSSL's static
// callbacks can find their way back to it.
int exIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

// The lock is held while generating, so two first callers get the same certificate. A failure is
// not remembered: the next call tries again.
Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::shared() {
  static std::mutex mu;
  static std::shared_ptr<DtlsCertificate> cert;
  std::lock_guard lock(mu);
  if (!cert) {
    auto c = generate();
    if (!c) return fail(c.error());
    cert = *c;
  }
  return cert;
}

// Makes the key, a self-signed certificate, its fingerprint and the SSL context. After the key
// exists, failures are carried in good rather than returned at once, so the cleanup near the end
// covers them.
Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> out(new DtlsCertificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("dtls: generate key: " + opensslError());
  X509* x = X509_new();
  bool good = x != nullptr;
  if (good) {
    // X.509 versions count from zero, so 2 means v3.
    good = X509_set_version(x, 2) == 1;
    uint64_t serial = 0;
    randomBytes(&serial, sizeof serial);
    // The shift clears the top bit. DER integers are signed, so a serial with that bit set would
    // need a ninth byte.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
    // Starting a day in the past keeps the certificate valid for a peer whose clock runs up to a
    // day behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    std::string cn = "ambrel-" + randomHex(4);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // Issuer equal to subject makes it self-signed. The name belongs to the certificate and is not
    // freed separately.
    X509_set_issuer_name(x, name);
    // Signing comes last because the signature covers the fields set above.
    good = good && X509_set_pubkey(x, key) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (good) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    good = X509_digest(x, EVP_sha256(), md, &n) == 1;
    // The digest is kept as raw bytes, not hex, the form verifyCallback() compares.
    out->fingerprint_ = Fingerprint{"sha-256", std::string(reinterpret_cast<char*>(md), n)};
  }
  SSL_CTX* ctx = good ? SSL_CTX_new(DTLS_method()) : nullptr;
  if (ctx) {
    good = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 && SSL_CTX_use_certificate(ctx, x) == 1 &&
           SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1 &&
           SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA") == 1;
    // As a server, OpenSSL asks for a client certificate only with these flags; without them there
    // would be nothing to check against the fingerprint.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Replaces OpenSSL's own chain check, which a self-signed certificate could not pass.
    SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::verifyCallback, nullptr);
    // No renegotiation: a visitor could otherwise make us redo the handshake's
    // work on demand for the life of the connection.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  } else {
    good = false;
  }
  // Freed on success too, since the context holds its own references to the certificate and key.
  if (x) X509_free(x);
  EVP_PKEY_free(key);
  if (!good) {
    if (ctx) SSL_CTX_free(ctx);
    return fail("dtls: make certificate: " + opensslError());
  }
  out->ctx_ = ctx;
  return out;
}

DtlsCertificate::~DtlsCertificate() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<DtlsCertificate> cert,
                                                             std::shared_ptr<UdpMux> mux, bool client,
                                                             Fingerprint remote,
                                                             SendDown sendDown, Logger log) {
  if (!cert || !cert->context()) return fail("dtls: no certificate", ErrorKind::Invalid);
  if (!mux) return fail("dtls: no socket", ErrorKind::Invalid);
  std::shared_ptr<DtlsTransport> t(
      new DtlsTransport(std::move(cert), std::move(mux), client, std::move(remote), std::move(sendDown), std::move(log)));
  if (auto st = t->init(); !st) return fail(st.error());
  return t;
}

DtlsTransport::DtlsTransport(std::shared_ptr<DtlsCertificate> cert, std::shared_ptr<UdpMux> mux, bool client,
                             Fingerprint remote, SendDown sendDown, Logger log)
    : cert_(std::move(cert)),
      mux_(std::move(mux)),
      client_(client),
      remote_(std::move(remote)),
      sendDown_(std::move(sendDown)),
      log_(std::move(log)) {}

Status DtlsTransport::init() {
  static std::once_flag once;
  // The method table is shared by the process, so its callbacks are set once, before the first BIO
  // is made from it.
  std::call_once(once, [] {
    BIO_METHOD* m = writeMethod();
    if (!m) return;
    BIO_meth_set_write(m, &DtlsTransport::bioWrite);
    BIO_meth_set_ctrl(m, &DtlsTransport::bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) noexcept {
      // OpenSSL refuses to write to a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
  });
  ssl_ = SSL_new(cert_->context());
  in_ = BIO_new(BIO_s_mem());
  BIO* out = writeMethod() ? BIO_new(writeMethod()) : nullptr;
  if (!ssl_ || !in_ || !out) {
    std::string why = opensslError();
    // Until SSL_set_bio() the BIOs are ours to free. The SSL object, if made, is left to the
    // destructor.
    if (in_) BIO_free(in_);
    if (out) BIO_free(out);
    in_ = nullptr;
    state_.set(State::Failed);
    return fail("dtls: new connection: " + why, ErrorKind::Unavailable);
  }
  // An empty memory BIO then reads as "try again" instead of end of file, so waiting for the next
  // datagram shows up as SSL_ERROR_WANT_READ rather than a failure.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_data(out, this);
  // The SSL object owns both BIOs from here; in_ stays usable only until SSL_free().
  SSL_set_bio(ssl_, in_, out);
  SSL_set_ex_data(ssl_, exIndex(), this);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  DTLS_set_timer_cb(ssl_, &DtlsTransport::timerCallback);
  if (client_) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return ok();
}

DtlsTransport::~DtlsTransport() {
  mux_->cancelTimer(timer_);
  mux_->cancelTimer(deadlineTimer_);
  if (ssl_) SSL_free(ssl_);
}

// Runs inside the handshake, under mu_. Returning 1 accepts the peer; an absent certificate, an
// unknown digest name, a failed hash or an exception gives 0. Exceptions are caught because they
// must not pass through OpenSSL's C code.
int DtlsTransport::verifyCallback(X509_STORE_CTX* store, void*) noexcept {
  try {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, exIndex())) : nullptr;
    X509* peer = X509_STORE_CTX_get0_cert(store);
    if (!self || !peer) return 0;
    const EVP_MD* md = digestByName(self->remote_.algorithm);
    if (!md) return 0;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(peer, md, buf, &n) != 1) return 0;
    bool match = constantTimeEqual(std::string_view(reinterpret_cast<char*>(buf), n), self->remote_.digest);
    // Kept for finishHandshake(), which refuses to connect unless this was set; it starts out
    // false.
    self->fingerprintOk_ = match;
    if (!match) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return match ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int DtlsTransport::bioWrite(BIO* bio, const char* data, int len) noexcept {
  try {
    // Under mu_ (OpenSSL runs inside our locked calls); one whole record per call.
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    // With no sendDown_ the record is reported as written but never queued, so sendQueued() does
    // not call an empty function.
    if (!self || len <= 0 || !self->sendDown_) return len;
    std::string record;
    if (!self->spare_.empty()) {
      record = std::move(self->spare_.back());
      self->spare_.pop_back();
    }
    record.assign(data, size_t(len));
    self->queued_.push_back(std::move(record));
    // A queued record counts as written. If sending it fails later, OpenSSL is not told, and it
    // looks like a lost datagram.
    return len;
  } catch (...) {
    return -1;
  }
}

// Chooses OpenSSL's next wait; previousUs is 0 for the first one. Starting from 1 s, the waits run
// 1, 2, 4, 8 and then 10 s, since 16 is capped.
unsigned int DtlsTransport::timerCallback(SSL* ssl, unsigned int previousUs) noexcept {
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, exIndex()));
  const unsigned int initial = self ? self->initialTimeoutUs_.load() : 1000000;
  const unsigned int next = previousUs == 0 ? initial : std::min(previousUs * 2, 10000000u);
  if (self) self->startedWaitUs_ = next;  // under mu_: OpenSSL calls this inside our locked calls
  return next;
}

void DtlsTransport::setInitialRetransmitTimeout(std::chrono::milliseconds t) {
  // Zero or negative becomes 1 ms, and the upper limit is the cap timerCallback() uses. At most
  // 10,000 * 1000 results, which fits an unsigned int.
  const auto ms = std::clamp<int64_t>(t.count(), 1, 10000);
  initialTimeoutUs_ = static_cast<unsigned int>(ms * 1000);
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) noexcept {
  switch (cmd) {
    // Records are already queued by then, so there is nothing to flush, but OpenSSL needs to see
    // success.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

void DtlsTransport::start() {
  // Only the call that moves the state out of New goes on, so a repeated start() does nothing.
  if (!state_.set(State::Connecting, [](State now) { return now == State::New; })) return;
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  // The timer holds a weak pointer, so a pending deadline does not keep the transport alive.
  deadlineTimer_ = mux_->addTimer(handshakeTimeout, [weak] {
    if (auto self = weak.lock()) {
      self->deadlineTimer_ = 0;
      if (self->state_.get() == State::Connecting) self->failWith("handshake timed out");
    }
  });
  // A server has nothing to send first; its handshake runs in receive() when the client's flight
  // arrives.
  if (!client_) return;
  bool done = false;
  std::string err;
  {
    std::lock_guard lock(mu_);
    // Queues the client's first flight. Wanting a read afterwards is the normal result, not an
    // error.
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      done = true;
    } else if (int e = SSL_get_error(ssl_, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      err = opensslError();
    }
    scheduleTimerLocked();
  }
  sendQueued();
  if (!err.empty()) failWith("handshake: " + err);
  else if (done) finishHandshake();
}

void DtlsTransport::scheduleTimerLocked() {
  // Taken and reset together, so a wait begun in this call is not mistaken for a new one next
  // time. A fresh 200000 is used as 200 ms; with 0, OpenSSL's remaining time is used, say 150 ms.
  const unsigned int startedUs = std::exchange(startedWaitUs_, 0);
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  // OpenSSL tells what is left of its wait by the system's time, anything
  // under 15 ms as nothing; a wait it has just begun (a flight sent or sent
  // again) is taken whole. Either way the wait runs on the mux's clock.
  auto after = startedUs != 0 ? std::chrono::microseconds(startedUs)
                              : std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  mux_->cancelTimer(timer_);
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  timer_ = mux_->addTimer(std::chrono::duration_cast<MuxClock::duration>(after), [weak] {
    if (auto self = weak.lock()) {
      // Cleared before onTimer(), which may store the id of a new timer here.
      self->timer_ = 0;
      self->onTimer();
    }
  });
}

void DtlsTransport::onTimer() {
  if (state_.get() != State::Connecting) return;
  std::string err;
  {
    std::lock_guard lock(mu_);
    // Sends the last flight again if it is due and returns 0 if it is not; in that case the timer
    // is set for what remains.
    if (DTLSv1_handle_timeout(ssl_) < 0) err = "retransmission failed: " + opensslError();
    scheduleTimerLocked();
  }
  sendQueued();
  if (!err.empty()) failWith(err);
}

void DtlsTransport::receive(std::string_view data) {
  State st = state_.get();
  if (st == State::Closed || st == State::Failed || st == State::New) {
    // The server side may see the client's first flight before ICE told us
    // to start; take it then.
    if (st != State::New || client_) return;
    // For a server this only changes the state and arms the deadline; the datagram itself is
    // handled below.
    start();
  }
  std::vector<std::string> records;
  bool connectedNow = false;
  bool peerClosed = false;
  std::string err;
  {
    std::lock_guard lock(mu_);
    if (BIO_write(in_, data.data(), int(data.size())) <= 0) return;
    if (!SSL_is_init_finished(ssl_)) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        connectedNow = true;
      } else {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          err = fingerprintOk_ ? opensslError() : "certificate does not match the fingerprint";
          if (fingerprintOk_) err = "handshake: " + err;
        }
        scheduleTimerLocked();
      }
    }
    // Not an else branch: the datagram that completes the handshake may also carry application
    // records.
    if (err.empty() && SSL_is_init_finished(ssl_)) {
      // Larger than the 16384 bytes of plaintext a record can hold, so each read returns a whole
      // record.
      char buf[65536];
      for (;;) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          records.emplace_back(buf, size_t(n));
          continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN) peerClosed = true;
        else if (e != SSL_ERROR_WANT_READ) ERR_clear_error();  // a bad record is dropped
        break;
      }
    }
    // A memory BIO has no datagram boundaries. Dropping leftovers makes the next datagram start at
    // a record header.
    BIO_reset(in_);
  }
  // Comes before failWith(), so an alert OpenSSL wrote about the failure still goes out.
  sendQueued();
  if (!err.empty()) {
    failWith(err);
    return;
  }
  // Must precede the loop, which delivers only while Connected. The loop checks the state for each
  // record because a handler may close the transport.
  if (connectedNow) finishHandshake();
  for (const auto& r : records) {
    if (state_.get() != State::Connected) break;
    if (onData_) onData_(r);
  }
  if (peerClosed) {
    auto c = state_.change(State::Closed, [](State now) { return now == State::Connected; });
    if (c) {
      {
        std::lock_guard lock(mu_);
        // Set before the change is announced, so a state callback can already read the reason.
        failureReason_ = "closed by the peer";
      }
      c();
    }
  }
}

void DtlsTransport::finishHandshake() {
  if (!fingerprintOk_) {
    failWith("peer certificate was not checked");
    return;
  }
  auto c = state_.change(State::Connected, [](State now) { return now == State::Connecting; });
  if (!c) return;
  mux_->cancelTimer(timer_);
  mux_->cancelTimer(deadlineTimer_);
  timer_ = deadlineTimer_ = 0;
  c();
}

void DtlsTransport::failWith(const std::string& reason) {
  // The first ending wins: after Closed or Failed, later calls change neither the state nor the
  // reason. Callers must not hold mu_, which is locked below.
  auto c = state_.change(State::Failed, [](State now) { return now != State::Closed && now != State::Failed; });
  if (!c) return;
  {
    std::lock_guard lock(mu_);
    failureReason_ = reason;
  }
  mux_->cancelTimer(timer_);
  mux_->cancelTimer(deadlineTimer_);
  timer_ = deadlineTimer_ = 0;
  log_.debug("dtls failed", {{"reason", reason}});
  c();
}

void DtlsTransport::close() {
  auto c = state_.change(State::Closed);
  mux_->cancelTimer(timer_);
  mux_->cancelTimer(deadlineTimer_);
  timer_ = deadlineTimer_ = 0;
  // close_notify makes sense only on an established session, so the state before the change
  // decides. The state is already Closed, so a send() that gets mu_ after this is refused.
  if (c && c.from() == State::Connected) {
    {
      std::lock_guard lock(mu_);
      SSL_shutdown(ssl_);
    }
    // Sends the close_notify before the change is announced.
    sendQueued();
  }
  c();
}

std::string DtlsTransport::failureReason() const {
  std::lock_guard lock(mu_);
  return failureReason_;
}

size_t DtlsTransport::recordOverhead() {
  constexpr size_t kWorstCase = 64;  // a CBC suite with SHA-384 and a full block of padding stays under it
  std::lock_guard lock(mu_);
  if (state_.get() != State::Connected) return kWorstCase;
  // The most data a record fitting the link MTU can carry.
  const size_t data = DTLS_get_data_mtu(ssl_);
  // If OpenSSL reports 1163 bytes of data, the overhead is 1200 - 1163 = 37. The range check keeps
  // the unsigned subtraction from wrapping and falls back to 64 when OpenSSL reports 0.
  return data > 0 && data < size_t(kMtu) ? size_t(kMtu) - data : kWorstCase;
}

void DtlsTransport::sendQueued() {
  std::unique_lock lock(mu_);
  if (sending_) return;  // the thread sending now takes ours too, in order
  sending_ = true;
  std::vector<std::string> batch;
  while (!queued_.empty()) {
    // The batch is empty here, so the swap leaves an empty queue that other threads can fill while
    // the lock is released; the loop then picks up what they added.
    batch.swap(queued_);
    lock.unlock();
    for (const auto& r : batch) {
      // An exception escaping here would leave sending_ set, and no later call would send
      // anything.
      try {
        sendDown_(r);
      } catch (const std::exception& e) {
        log_.warn("dtls: sending a record failed", {{"error", e.what()}});
      } catch (...) {
      }
    }
    lock.lock();
    for (auto& r : batch) {
      // Keeps up to 64 strings so bioWrite() can reuse their memory.
      if (spare_.size() < 64) spare_.push_back(std::move(r));
    }
    batch.clear();
  }
  // Cleared under the same hold of the lock that found the queue empty, so a record queued
  // afterwards is sent by its own thread and not left behind.
  sending_ = false;
}

Status DtlsTransport::send(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (state_.get() != State::Connected) return ambrel::fail("dtls: not connected", ErrorKind::Closed);
    if (data.empty()) return ok();  // nothing to carry
    int n = SSL_write(ssl_, data.data(), int(data.size()));
    if (n <= 0) {
      SSL_get_error(ssl_, n);
      return ambrel::fail("dtls: write: " + opensslError());
    }
  }
  sendQueued();
  // Success means the record was made and passed on or left to the thread already sending, not
  // that it arrived.
  return ok();
}

}  // namespace ambrel::rtc
