/*
 * Joins incoming data into whole messages in two stages, both keyed by stream. addPiece gathers
 * the pieces of one SCTP message in pieces_; addMessage takes a whole one and gathers the older
 * form's parts in older_. olderBytes_ must equal the total size of the strings in older_, so the
 * two change together.
 */
#include "rtc/sctp/message_assembler.h"

#include "rtc/sctp/dcep.h"

namespace ambrel::rtc::sctp {

std::optional<MessageAssembler::Whole> MessageAssembler::addPiece(uint16_t sid, uint32_t first, std::string_view piece,
                                                                  bool last) {
  auto it = pieces_.find(sid);
  if (it != pieces_.end() && it->second.first != first) {
    // The unfinished message was abandoned: never join it to this one.
    pieces_.erase(it);
    it = pieces_.end();
  }
  if (it == pieces_.end() && last) {
    // The usual case: the message in one piece.
    if (piece.size() > max_) return Whole{{}, true};
    return Whole{std::string(piece), false};
  }
  Partial& part = it != pieces_.end() ? it->second : pieces_[sid];
  part.first = first;
  // Once over the cap, the entry stays and later pieces are skipped, so the message is reported as
  // too large once, at its last piece.
  if (!part.tooLarge) {
    if (part.data.size() + piece.size() > max_) {
      part.tooLarge = true;
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(part.data);
    } else {
      part.data.append(piece);
    }
  }
  if (!last) return std::nullopt;
  Whole out{std::move(part.data), part.tooLarge};
  pieces_.erase(sid);
  return out;
}

MessageAssembler::Message MessageAssembler::addMessage(uint16_t sid, uint32_t ppid, std::string&& data) {
  switch (ppid) {
    case dcep::kPpidStringEmpty: return {Kind::Text, {}};
    case dcep::kPpidBinaryEmpty: return {Kind::Binary, {}};
    case dcep::kPpidStringPartial:
    case dcep::kPpidBinaryPartial: {
      std::string& buf = older_[sid];
      // With max_ at 100, two streams holding 90 each leave a third just 20 bytes. A refusal drops
      // this stream's pieces alone, including an entry older_[sid] has just made.
      if (buf.size() + data.size() > max_ || olderBytes_ + data.size() > 2 * max_) {
        dropOlder(sid);
        return {Kind::TooLarge, {}};
      }
      buf.append(data);
      olderBytes_ += data.size();
      return {Kind::Held, {}};
    }
    case dcep::kPpidString:
    case dcep::kPpidBinary: {
      const Kind kind = ppid == dcep::kPpidString ? Kind::Text : Kind::Binary;
      auto it = older_.find(sid);
      if (it == older_.end()) return {kind, std::move(data)};
      // The final piece of the older form: the message is all of them.
      std::string whole = std::move(it->second);
      // Counted from whole, since the moved-from map entry no longer has a dependable size.
      olderBytes_ -= whole.size();
      older_.erase(it);
      if (whole.size() + data.size() > max_) return {Kind::TooLarge, {}};
      whole.append(data);
      return {kind, std::move(whole)};
    }
    default: return {Kind::Unknown, {}};
  }
}

void MessageAssembler::dropOlder(uint16_t sid) {
  auto it = older_.find(sid);
  if (it == older_.end()) return;
  olderBytes_ -= it->second.size();
  older_.erase(it);
}

void MessageAssembler::forget(uint16_t sid) {
  pieces_.erase(sid);
  dropOlder(sid);
}

void MessageAssembler::clear() {
  pieces_.clear();
  older_.clear();
  olderBytes_ = 0;
}

}  // namespace ambrel::rtc::sctp
