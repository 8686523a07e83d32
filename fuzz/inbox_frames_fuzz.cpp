// Frames of the message channel from arbitrary bytes: the strict decoder of a
// visitor's frames never crashes, and what it accepts survives encoding and
// decoding again unchanged; the lenient decoder of the node's frames (the
// visitor's side) never crashes either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inbox/frames.h"

namespace {

bool sameFiles(const ambrel::VisitorFrame& a, const ambrel::VisitorFrame& b) {
  // No files and an empty list encode alike.
  size_t na = a.files ? a.files->size() : 0, nb = b.files ? b.files->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if ((*a.files)[i].name != (*b.files)[i].name || (*a.files)[i].size != (*b.files)[i].size) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto f = ambrel::DecodeVisitorFrame(in)) {
    auto again = ambrel::DecodeVisitorFrame(ambrel::Encode(*f));
    if (!again) __builtin_trap();
    if (again->v != f->v || again->type != f->type || again->token != f->token || again->name != f->name ||
        again->email != f->email || again->id != f->id || again->text != f->text || !sameFiles(*f, *again))
      __builtin_trap();
  }
  if (auto n = ambrel::decodeNodeFrame(in)) (void)ambrel::Encode(*n);
  return 0;
}
