// DTLS 1.2 for one peer connection, on OpenSSL with a memory BIO for what
// arrives and a BIO of our own that sends records out through the ICE
// transport, each in its own datagram or, on paths that allow it, several
// sent together in one. The certificate is an ECDSA P-256 one made fresh for each
// run of the process and shared by every connection; the peer's certificate
// must match the fingerprint of its description.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "rtc/sdp.h"
#include "rtc/udp_mux.h"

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

  struct Callbacks {
    std::function<void()> onConnected;
    // One decrypted application record.
    std::function<void(std::string_view)> onData;
    // Closed by the peer (close_notify), or failed (handshake, fingerprint).
    std::function<void(State, const std::string& reason)> onEnd;
  };

  // sendDatagram carries each outgoing record (ICE's send); may be called
  // from any thread, under this transport's lock.
  DtlsTransport(std::shared_ptr<DtlsCertificate> cert, std::shared_ptr<UdpMux> mux, bool client,
                Fingerprint remote, std::function<void(std::string_view)> sendDatagram, Logger log);
  ~DtlsTransport();

  // Loop thread.
  void setCallbacks(Callbacks cb) { cb_ = std::move(cb); }
  void start();
  void handleDatagram(std::string_view data);
  // Sends close_notify (once) and stops.
  void close();

  // Any thread.
  // With more, the record may wait for the ones that follow it to share
  // their datagram (see setDatagramLimit) until flush().
  Status send(std::string_view data, bool more = false);
  void flush();
  // Records sent together share a datagram of up to this many bytes; 0 (the
  // default) sends each in its own. Only for paths whose MTU is known to
  // take it, to peers that read every record of a datagram (RFC 6347
  // allows several; browsers read them all).
  void setDatagramLimit(size_t bytes);
  State state() const { return state_.load(); }
  bool isClient() const { return client_; }
  // What a record adds to the data it carries under the cipher suite agreed
  // (header, explicit nonce, tag or MAC, padding). Once connected.
  size_t recordOverhead();

  std::chrono::milliseconds handshakeTimeout{20000};

 private:
  friend class DtlsCertificate;
  static int verifyCallback(X509_STORE_CTX* store, void* arg) noexcept;
  static int bioWrite(BIO* bio, const char* data, int len) noexcept;
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr) noexcept;
  void scheduleTimerLocked();
  void onTimer();
  void failWith(const std::string& reason);
  void finishHandshake();
  // Sends the records held for one datagram, if any. Under mu_.
  void sendHeldLocked();

  std::shared_ptr<DtlsCertificate> cert_;
  std::shared_ptr<UdpMux> mux_;
  const bool client_;
  Fingerprint remote_;
  std::function<void(std::string_view)> sendDatagram_;
  Logger log_;
  Callbacks cb_;

  std::mutex mu_;  // the SSL object and its BIOs
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  std::atomic<State> state_{State::New};
  bool fingerprintOk_ = false;
  UdpMux::TimerId timer_ = 0;
  UdpMux::TimerId deadlineTimer_ = 0;
  size_t datagramLimit_ = 0;
  bool gathering_ = false;  // inside send(…, more = true)
  std::string gathered_;    // records waiting to go out in one datagram
};

}  // namespace ambrel::rtc
