/*
 * Checks a visitor's address in one pass over its bytes and a look at the domain's dots, without
 * allocating or normalising anything.
 */
#include "protocol/visitor_email.h"

namespace ambrel {

bool ValidVisitorEmail(std::string_view e) {
  if (e.empty() || e.size() > 254) return false;
  size_t at = e.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == e.size()) return false;
  if (e.find('@', at + 1) != std::string_view::npos) return false;
  // Unsigned, so bytes from 0x80 up pass instead of comparing as negative and below the space.
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '<' || c == '>' || c == '"' || c == ',' || c == ';') return false;
  }
  std::string_view domain = e.substr(at + 1);
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
  return domain.find("..") == std::string_view::npos;
}

}  // namespace ambrel
