// Whole data channel messages from what usrsctp hands over: a large message
// arrives in pieces (the last one marked), and senders of the older form cut
// a message into several SCTP messages themselves (PPIDs 52 and 54, then a
// final 51 or 53; RFC 8831 keeps them acceptable on receipt). Pure: no I/O,
// no locks; its owner serialises the calls (SctpCore, under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ambrel::rtc::sctp {

class MessageAssembler {
 public:
  // Messages larger than maxMessage are refused whole (their bytes dropped);
  // the older form's pieces of all streams together hold at most
  // 2 * maxMessage.
  explicit MessageAssembler(size_t maxMessage) : max_(maxMessage) {}

  struct Whole {
    std::string data;
    bool tooLarge = false;  // over the cap: data is empty
  };
  // One piece of an SCTP message on stream sid; the message once `last`.
  // `first` names the message the piece belongs to (the TSN of its first
  // fragment, the same for every piece of it): a piece of another message
  // while one is unfinished means that one was abandoned, and its pieces are
  // dropped rather than joined to the next message.
  std::optional<Whole> addPiece(uint16_t sid, uint32_t first, std::string_view piece, bool last);

  enum class Kind {
    Text,      // a message for the channel, as text
    Binary,    // a message for the channel, as binary
    Held,      // a piece of the older form: more to come
    TooLarge,  // the older form's pieces went over the cap: dropped
    Unknown,   // a payload protocol of no data channel
  };
  struct Message {
    Kind kind = Kind::Unknown;
    std::string data;
  };
  // One whole SCTP message (not DCEP) of payload protocol ppid on stream sid.
  Message addMessage(uint16_t sid, uint32_t ppid, std::string&& data);

  // Drops what a stream has gathered (its channel closed), or every stream's.
  void forget(uint16_t sid);
  void clear();

 private:
  struct Partial {
    uint32_t first = 0;
    std::string data;
    bool tooLarge = false;
  };
  void dropOlder(uint16_t sid);
  size_t max_;
  size_t olderBytes_ = 0;  // bytes among older_
  std::unordered_map<uint16_t, Partial> pieces_;      // usrsctp's pieces, by stream
  std::unordered_map<uint16_t, std::string> older_;   // the older form's pieces, by stream
};

}  // namespace ambrel::rtc::sctp
