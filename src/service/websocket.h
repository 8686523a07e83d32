// A WebSocket client (ws and wss) for the presence connection: dialling with a
// time limit, a per-message read limit, whole text messages from concurrent
// senders, ping with a pong wait, close with a code and reason, and the peer's
// close code visible. Each connection runs its I/O on a thread of its own;
// every call here is blocking and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

struct WebSocketOptions {
  Clock::duration openTimeout = std::chrono::seconds(15);  // TCP, TLS and the upgrade together
  size_t readLimit = 16384;                                // a longer message fails the connection
  Clock::duration closeWait = std::chrono::seconds(5);     // how long close() waits for the peer
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Opens ws:// or wss:// url. ctx can end the attempt early.
  static Result<std::shared_ptr<WebSocket>> Dial(const ContextPtr& ctx, const std::string& url,
                                                 const WebSocketOptions& opts = {});

  // Reads one whole message. Only one reader at a time. Fails when the
  // connection fails, the peer closes (peerCloseCode() then tells the code),
  // or the connection is dropped.
  virtual Result<WebSocketMessage> read() = 0;

  // Sends one whole text message; concurrent senders' messages never
  // interleave. A message not sent within `timeout` fails and drops the
  // connection (a half-written message cannot be taken back).
  virtual Status writeText(std::string_view data, Clock::duration timeout) = 0;

  // Sends a ping and waits for its pong, at most `timeout` or until ctx ends.
  // Needs a reader running (pongs arrive through reads).
  virtual Status ping(const ContextPtr& ctx, Clock::duration timeout) = 0;

  // The closing handshake: sends code and reason, waits (bounded) for the
  // peer's close, then drops the connection.
  virtual Status close(uint16_t code, std::string_view reason) = 0;
  // Starts the closing handshake without waiting: a pending read ends when
  // the peer's close arrives. A later close() waits for this same handshake.
  virtual void startClose(uint16_t code, std::string_view reason) = 0;

  // Drops the connection without a closing handshake; pending calls fail.
  virtual void drop() = 0;

  // The code of the peer's close frame, 0 when none came.
  virtual int peerCloseCode() const = 0;
};

// Parts of a ws/wss URL.
struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, "/" at least
};
Result<WsUrl> parseWsUrl(std::string_view url);

}  // namespace ambrel
