// Script tags that the owner adds to, or removes from, every page of the
// public folder with one action: the chat widget and the floating sign-in
// button. Pages are found by a walk that never enters hidden folders and never
// follows links; each changed page is replaced by an atomic rename that keeps
// its owner, group, permission bits and extended attributes (its access
// control lists among them), so a visitor fetching it at that moment gets the
// old or the new page whole. The new content and the rename are each flushed
// to disk, so a crash never leaves an empty page behind. A page that changed
// after it was read, or that has other hard links, is left as it is and
// listed with the reason. Every file operation is made relative to a
// directory descriptor held beneath the folder's rooted handle, one name at a
// time and never through a link, so nothing outside the public folder is read
// or written.
//
// Called on the settings server's request threads; calls for different folders
// or for reading only may run at once. Two changes of the same folder at once
// are each safe for the pages (every rename is whole) but may both add a tag.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/site.h"

namespace ambrel {

inline constexpr size_t kMaxSnippetPages = 5000;
inline constexpr size_t kMaxSnippetPageBytes = 4194304;

struct PageSnippet {
  // The complete script tag that insertion adds.
  std::string Tag;
  // The script's file name that identifies the snippet's tags ("chat.js").
  std::string Script;
  // Whether a found tag is the floating variant. Empty: every tag is floating
  // unless it carries a display attribute of inline.
  std::function<bool(std::string_view tag)> Floating;
};

struct PageSnippetStatus {
  int Pages = 0;     // pages looked at
  int With = 0;      // pages carrying at least one tag of the snippet
  int Floating = 0;  // pages carrying at least one floating tag of it
  bool operator==(const PageSnippetStatus&) const = default;
};

struct PageSnippetResult {
  std::vector<std::string> Changed;  // relative paths rewritten, in byte order
  std::vector<std::string> Failed;   // relative paths that could not be rewritten
  std::map<std::string, std::string> Reasons;  // why, for each of Failed
  PageSnippetStatus Status;          // counted after the change
};

// "the folder has too many pages to change at once"
Error errTooManyPages();
bool isTooManyPages(const Error& e);

// A step that tests run between a page's new content reaching the disk and
// the check that the page is unchanged before the rename.
struct PageRewriteHooks {
  std::function<void(const std::string& rel)> beforeReplace;
};

// Counts without changing anything.
Result<PageSnippetStatus> SnippetStatus(const Site& site, const PageSnippet& snippet);
// Adds the tag to every page that carries no tag of the snippet at all.
Result<PageSnippetResult> InsertSnippet(const Site& site, const PageSnippet& snippet,
                                        const PageRewriteHooks* hooks = nullptr);
// Removes every floating tag of the snippet from every page.
Result<PageSnippetResult> RemoveSnippet(const Site& site, const PageSnippet& snippet,
                                        const PageRewriteHooks* hooks = nullptr);

// The relative paths of the candidate pages ("*.html" and "*.htm" regular
// files outside hidden folders, not the top-level offline.html), in byte
// order; fails when the folder itself can't be read or holds more than 5000.
Result<std::vector<std::string>> snippetPages(const Site& site);

// ---- the rewriter: bytes in, bytes out ----

// A found tag of the snippet: its byte range in the page and whether it floats.
struct SnippetTag {
  size_t begin = 0;
  size_t end = 0;
  bool floating = false;
};

// The compiled patterns of one snippet. Safe for concurrent use.
class SnippetRewriter {
 public:
  explicit SnippetRewriter(PageSnippet snippet);
  ~SnippetRewriter();
  SnippetRewriter(const SnippetRewriter&) = delete;
  SnippetRewriter& operator=(const SnippetRewriter&) = delete;

  const PageSnippet& snippet() const { return snippet_; }

  // Whether the content looks like an HTML page (a doctype, <html or <body).
  static bool isPage(std::string_view content);
  // The snippet's tags in the page, in order.
  std::vector<SnippetTag> tags(std::string_view page) const;
  // Adds one page's counts to the status.
  void count(std::string_view page, PageSnippetStatus& st) const;
  // The page with the tag added before its closing body tag; nullopt when it
  // already carries a tag of the snippet.
  std::optional<std::string> inserted(std::string_view page) const;
  // The page without its floating tags; nullopt when it has none.
  std::optional<std::string> removed(std::string_view page) const;

 private:
  struct Impl;
  PageSnippet snippet_;
  std::unique_ptr<Impl> impl_;
};

// The page with `tag` placed before the last closing body tag (else the last
// closing html tag, else at the end), in the page's own line endings and with
// the closing tag's indentation when it stands alone on its line.
std::string insertBeforeBodyEnd(std::string_view page, std::string_view tag);

// ---- the two kinds the settings page offers ----

// Builds the snippet for the settings page, or fails when it is unavailable.
using SnippetBuilder = std::function<Result<PageSnippet>()>;

// The chat widget's tag for a service base URL and node ID.
PageSnippet chatSnippet(std::string_view serverURL, std::string_view nodeID);
// The floating sign-in button's tag.
PageSnippet accountSnippet();
// "your address isn't ready yet: try again once Ambrel Node has connected"
Error errAddressNotReady();

// The kinds by name: "chat" (fails with errAddressNotReady while nodeID()
// gives "") and "account".
std::map<std::string, SnippetBuilder> snippetKinds(std::string serverURL,
                                                   std::function<std::string()> nodeID);

}  // namespace ambrel
