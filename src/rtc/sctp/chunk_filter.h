// What of an incoming SCTP packet reaches usrsctp. Every data channel we
// serve is reliable and we never let a remote grow our outgoing stream
// table, so two things a remote may send are taken out before usrsctp sees
// them:
//  - FORWARD-TSN and I-FORWARD-TSN chunks (partial reliability): abandoning
//    a message half delivered gives usrsctp's reader no sign of it, and the
//    next message of the stream would be joined to the abandoned prefix;
//  - "Add Incoming Streams" requests inside RE-CONFIG chunks: granted, they
//    make us keep an outgoing stream table of up to 65,535 entries. Requests
//    to add the remote's outgoing streams (our incoming ones) pass.
// A packet with a chunk or parameter whose length runs past its end is
// dropped whole once its checksum holds (usrsctp would act on the chunks
// before it); one whose checksum fails is passed untouched, for usrsctp to
// drop. A packet changed here carries a fresh checksum.
// Pure: no state, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrel::rtc::sctp {

struct ChunkFilterReport {
  unsigned forwardTsn = 0;  // FORWARD-TSN / I-FORWARD-TSN chunks taken out
  unsigned addStreams = 0;  // "Add Incoming Streams" requests taken out
  bool malformed = false;   // a valid checksum over a broken chunk layout: dropped
  bool any() const { return forwardTsn || addStreams || malformed; }
};

// The packet as usrsctp should see it: `packet` itself when nothing is taken
// out, the rewritten packet (in `scratch`) when something is, and an empty
// view when nothing is left to hand over.
std::string_view filterIncoming(std::string_view packet, std::string& scratch, ChunkFilterReport& report);

}  // namespace ambrel::rtc::sctp
