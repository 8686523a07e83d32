// What a visit needs of a WebRTC data channel, kept small so the channel
// code is tested with recording fakes and the WebRTC stack plugs in through
// a thin adapter.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

// The sending side used by the fetch channel and the channel server.
class FetchDataChannel {
 public:
  virtual ~FetchDataChannel() = default;
  virtual Status sendText(std::string_view data) = 0;
  virtual Status sendBinary(std::string_view data) = 0;
  // Bytes queued for sending and not yet handed to the network.
  virtual size_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(size_t bytes) = 0;
  // Called (on the stack's thread) when the buffered amount falls below the threshold.
  virtual void onBufferedAmountLow(std::function<void()> cb) = 0;
  // Closing twice is harmless.
  virtual void close() = 0;
};

// A whole data channel as channel handlers get it.
class VisitChannel : public FetchDataChannel {
 public:
  virtual std::string label() const = 0;
  // Each message with a text-or-binary flag, on the stack's thread.
  virtual void onMessage(std::function<void(std::string_view data, bool binary)> cb) = 0;
  // Once, when the channel has closed (by either side).
  virtual void onClose(std::function<void()> cb) = 0;
};

using VisitChannelPtr = std::shared_ptr<VisitChannel>;

}  // namespace ambrel
