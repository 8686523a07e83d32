// The page snippet rewriter on arbitrary bytes: found tags lie in order inside
// the page; removal only ever takes bytes away; insertion into a page without
// a tag followed by removal gives the page back (with at most the line ending
// that insertion added after a last unterminated line) and leaves no floating
// tag behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "site/page_snippets.h"

namespace {

using ambrel::PageSnippetStatus;
using ambrel::SnippetRewriter;

const SnippetRewriter& chat() {
  static SnippetRewriter rw(ambrel::chatSnippet("https://ambrel.example", "abcd2345"));
  return rw;
}
const SnippetRewriter& account() {
  static SnippetRewriter rw(ambrel::accountSnippet());
  return rw;
}

#define check(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// Whether `small` is `big` with some bytes taken out.
bool subsequence(std::string_view small, std::string_view big) {
  size_t j = 0;
  for (size_t i = 0; i < big.size() && j < small.size(); ++i) {
    if (big[i] == small[j]) ++j;
  }
  return j == small.size();
}

void exercise(const SnippetRewriter& rw, std::string_view page) {
  auto tags = rw.tags(page);
  size_t prev = 0;
  for (const auto& t : tags) {
    check(t.begin >= prev && t.begin < t.end && t.end <= page.size());
    prev = t.end;
  }
  PageSnippetStatus st;
  rw.count(page, st);
  check(st.Pages == 1 && st.With == (tags.empty() ? 0 : 1));

  if (auto rem = rw.removed(page)) {
    check(rem->size() < page.size());
    check(subsequence(*rem, page));
  }

  auto ins = rw.inserted(page);
  if (!tags.empty()) {
    check(!ins.has_value());
    return;
  }
  check(ins.has_value());
  check(ins->size() > page.size());
  const std::string& tag = rw.snippet().Tag;
  auto after = rw.tags(*ins);
  check(!after.empty());
  bool clean = after.size() == 1 && std::string_view(*ins).substr(after[0].begin, after[0].end - after[0].begin) == tag;
  auto rem = rw.removed(*ins);
  if (rem) check(subsequence(*rem, *ins));
  // A tag inserted right after the owner's own unclosed script tag is read
  // together with it as one tag (which may then carry the owner's display
  // attribute); only a tag that stands alone comes back out whole.
  if (!clean) return;
  check(rem.has_value());
  std::string eol = page.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  bool same = *rem == page || (!page.empty() && page.back() != '\n' && *rem == std::string(page) + eol);
  check(same);
  PageSnippetStatus back;
  rw.count(*rem, back);
  check(back.Floating == 0 && back.With == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string_view page(reinterpret_cast<const char*>(data), size);
  SnippetRewriter::isPage(page);
  exercise(chat(), page);
  exercise(account(), page);
  return 0;
}
