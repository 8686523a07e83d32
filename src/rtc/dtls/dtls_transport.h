// DTLS 1.2 for one peer connection, on OpenSSL with a memory BIO for what
// arrives and a BIO of our own that queues each outgoing record; the queue
// is sent out through the ICE transport, one record a datagram, once the
// SSL object's lock is released. The certificate is an ECDSA P-256 one made
// fresh for each run of the process and shared by every connection; the
// peer's certificate must match the fingerprint of its description.
//
// A layer of the stack (rtc/layer.h): made with ICE's send, receive() takes
// the datagrams ICE hands up, send() makes a record of the layer above's
// bytes, onData() hands that layer each decrypted record.
//
// Threads: send(), state(), isClient() and recordOverhead() from any thread;
// the rest on the mux's loop thread, where every callback runs too (from
// receive(), start(), close() or a timer), never under a lock of ours.
//
// The retransmission and handshake timers run on the mux's clock. OpenSSL
// itself still judges by the system's time whether a flight is due when
// asked; it takes a wait under 15 ms as over at once.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rtc/layer.h"
#include "rtc/sdp/sdp.h"
#include "rtc/ice/udp_mux.h"

namespace ambrel::rtc {

class DtlsCertificate {
 public:
  // The run's certificate, made on first use.
  static Result<std::shared_ptr<DtlsCertificate>> shared();
  static Result<std::shared_ptr<DtlsCertificate>> generate();
  ~DtlsCertificate();

  // sha-256 of the DER certificate, for a=fingerprint.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  SSL_CTX* context() const { return ctx_; }

 private:
  DtlsCertificate() = default;
  SSL_CTX* ctx_ = nullptr;
  Fingerprint fingerprint_;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  enum class State { New, Connecting, Connected, Closed, Failed };

  // sendDown carries each outgoing record (ICE's send). It is called
  // from any thread that drives this transport, never under its lock, and
  // calls of one transport do not overlap; records keep their order. Fails
  // when OpenSSL cannot make the connection's objects.
  static Result<std::shared_ptr<DtlsTransport>> create(std::shared_ptr<DtlsCertificate> cert,
                                                       std::shared_ptr<UdpMux> mux, bool client, Fingerprint remote,
                                                       SendDown sendDown, Logger log);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Connecting at start(), Connected once the handshake is done and the
  // peer's certificate matched, Closed by close() or the peer's
  // close_notify, Failed (handshake, fingerprint, timeout: failureReason()).
  // Any thread.
  void onStateChange(std::function<void(State)> fn) { state_.onChange(std::move(fn)); }
  // One decrypted application record. Set it before start().
  void onData(std::function<void(std::string_view)> fn) { onData_ = std::move(fn); }

  // Loop thread.
  // The first wait before a handshake flight is sent again, doubling from
  // there up to 10 s; OpenSSL's own is a whole second. Set it from the
  // path's round trip before start().
  void setInitialRetransmitTimeout(std::chrono::milliseconds t);
  void start();
  void receive(std::string_view data);
  // Sends close_notify (once, when connected) and stops: Closed.
  void close();
  // Why the transport failed or was closed by the peer; empty otherwise.
  std::string failureReason() const;

  // Any thread.
  Status send(std::string_view data);
  State state() const { return state_.get(); }
  bool isClient() const { return client_; }
  // What a record adds to the data it carries under the cipher suite agreed
  // (header, explicit nonce, tag or MAC, padding). Once connected.
  size_t recordOverhead();

  std::chrono::milliseconds handshakeTimeout{20000};

 private:
  friend class DtlsCertificate;
  DtlsTransport(std::shared_ptr<DtlsCertificate> cert, std::shared_ptr<UdpMux> mux, bool client,
                Fingerprint remote, SendDown sendDown, Logger log);
  Status init();
  static int verifyCallback(X509_STORE_CTX* store, void* arg) noexcept;
  static int bioWrite(BIO* bio, const char* data, int len) noexcept;
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr) noexcept;
  static unsigned int timerCallback(SSL* ssl, unsigned int previousUs) noexcept;
  void scheduleTimerLocked();
  void onTimer();
  void failWith(const std::string& reason);
  void finishHandshake();
  // Sends the queued records; not under mu_. A thread finding another one
  // at it leaves its records to that one, which sends them in order.
  void sendQueued();

  std::shared_ptr<DtlsCertificate> cert_;
  std::shared_ptr<UdpMux> mux_;
  const bool client_;
  Fingerprint remote_;
  SendDown sendDown_;
  Logger log_;
  std::function<void(std::string_view)> onData_;

  // The SSL object and its BIOs, and the fields marked below. Held while
  // OpenSSL runs: a send() on another thread meets the loop thread's
  // handshake or reading.
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  std::string failureReason_;  // under mu_
  LayerState<State> state_{State::New};
  bool fingerprintOk_ = false;
  std::atomic<unsigned int> initialTimeoutUs_{1000000};
  UdpMux::TimerId timer_ = 0;
  UdpMux::TimerId deadlineTimer_ = 0;
  // Under mu_: the wait OpenSSL began in the call running now (0: none).
  unsigned int startedWaitUs_ = 0;
  // Under mu_: records written, waiting to be sent; emptied strings kept
  // for reuse; a thread is sending.
  std::vector<std::string> queued_;
  std::vector<std::string> spare_;
  bool sending_ = false;
};

}  // namespace ambrel::rtc
