#include "site/page_snippets.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/crypto.h"

namespace ambrel {

namespace {

// Pages are bytes, not text: every pattern reads one byte as one character,
// so a page that is not valid UTF-8 is matched byte by byte like any other.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& pageRE() {
  static const RE2 re(R"((?i)<!doctype html|<html[\s>]|<body[\s>])", patternOptions());
  return re;
}
const RE2& inlineRE() {
  static const RE2 re(R"((?i)\bdata-display\s*=\s*["']?inline\b)", patternOptions());
  return re;
}
const RE2& buttonRE() {
  static const RE2 re(R"((?i)\bdata-display\s*=\s*["']?button\b)", patternOptions());
  return re;
}
const RE2& bodyEndRE() {
  static const RE2 re(R"((?i)</body\s*>)", patternOptions());
  return re;
}
const RE2& htmlEndRE() {
  static const RE2 re(R"((?i)</html\s*>)", patternOptions());
  return re;
}

// A script element with nothing but white space inside, whose src value ends
// in "/" and the script's name, optionally followed by a query or fragment.
// The name must end there: a quote, white space or the tag's ">" comes next,
// so "/js/chat.jsx" or "/lib/chat.json.js" are the owner's own scripts and
// never taken for a tag of "chat.js".
std::string scriptPattern(std::string_view script) {
  return R"((?is)<script\b[^>]*\bsrc\s*=\s*["']?[^"'\s>]*/)" + RE2::QuoteMeta(re2::StringPiece(script.data(), script.size())) +
         R"((?:[?#][^"'\s>]*)?(?:["'\s][^>]*)?>\s*</script\s*>)";
}

// Start positions of every match, in order.
template <class Fn>
void eachMatch(const RE2& re, std::string_view text, Fn fn) {
  re2::StringPiece all(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t b = static_cast<size_t>(m.data() - text.data());
    size_t e = b + m.size();
    fn(b, e);
    pos = e > b ? e : e + 1;
  }
}

std::optional<size_t> lastMatch(const RE2& re, std::string_view text) {
  std::optional<size_t> last;
  eachMatch(re, text, [&](size_t b, size_t) { last = b; });
  return last;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool allSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isSpace);
}

size_t lineStart(std::string_view page, size_t at) {
  size_t nl = at == 0 ? std::string_view::npos : page.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// ---- descriptors ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Fd openDirAt(int dirfd, const std::string& name) {
  return Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Names in an open directory (without "." and ".."), or the errno of reading.
Result<std::vector<std::string>> readNames(int dirfd, const std::string& what) {
  int dupfd = ::dup(dirfd);
  DIR* d = dupfd >= 0 ? ::fdopendir(dupfd) : nullptr;
  if (!d) {
    int e = errno;
    if (dupfd >= 0) ::close(dupfd);
    return fail(errnoError(e, "open", what));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(errnoError(e, "readdirent", what));
  return names;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool hasPageExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = lowerAscii(name.substr(dot));
  return ext == ".html" || ext == ".htm";
}

struct PageWalk {
  std::vector<std::string> pages;
  bool tooMany = false;

  // Walks the open directory `dfd` whose relative path is `rel`. Problems
  // below the folder itself are passed over.
  void walk(int dfd, const std::string& rel) {
    auto names = readNames(dfd, rel);
    if (names) walkNames(dfd, rel, *names);
  }

  void walkNames(int dfd, const std::string& rel, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (tooMany) return;
      if (HiddenName(name)) continue;
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string p = rel.empty() ? name : rel + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        Fd child = openDirAt(dfd, name);
        if (child.ok()) walk(child.get(), p);
        continue;
      }
      if (!S_ISREG(st.st_mode) || !hasPageExtension(name)) continue;
      if (rel.empty() && lowerAscii(name) == "offline.html") continue;
      if (pages.size() == kMaxSnippetPages) {
        tooMany = true;
        return;
      }
      pages.push_back(std::move(p));
    }
  }
};

// One page opened for reading and perhaps rewriting: its folder's descriptor,
// its name there, its permission bits and its content.
struct OpenPage {
  Fd dir;
  std::string name;
  mode_t mode = 0;
  std::string content;
};

// Opens the folder holding `rel` one name at a time, never through a link.
Fd openParent(int rootfd, const std::string& rel, std::string& leaf) {
  Fd cur(::dup(rootfd));
  if (!cur.ok()) return cur;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) {
      leaf = rel.substr(start);
      return cur;
    }
    Fd next = openDirAt(cur.get(), rel.substr(start, slash - start));
    if (!next.ok()) return next;
    cur = std::move(next);
    start = slash + 1;
  }
}

// Reads a page: a regular file (links are not followed) of at most 4 MiB
// whose content looks like HTML. nullopt when it is not a page.
std::optional<OpenPage> readPage(int rootfd, const std::string& rel) {
  OpenPage pg;
  pg.dir = openParent(rootfd, rel, pg.name);
  if (!pg.dir.ok()) return std::nullopt;
  struct stat st {};
  if (::fstatat(pg.dir.get(), pg.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSnippetPageBytes) return std::nullopt;
  Fd f(::openat(pg.dir.get(), pg.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.ok()) return std::nullopt;
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxSnippetPageBytes)
    return std::nullopt;
  pg.mode = st.st_mode;
  // One byte beyond the limit tells a file that grew after the look at its size.
  pg.content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == pg.content.size()) {
      if (got > kMaxSnippetPageBytes) return std::nullopt;
      pg.content.resize(std::min(got * 2 + 4096, kMaxSnippetPageBytes + 1));
    }
    ssize_t n = ::read(f.get(), pg.content.data() + got, pg.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSnippetPageBytes) return std::nullopt;
  pg.content.resize(got);
  if (!SnippetRewriter::isPage(pg.content)) return std::nullopt;
  return pg;
}

// Rewriting a page is done in two steps, so that many pages share one flush
// to disk: the new content goes to a temporary file beside the page, with the
// page's permission bits; once the batch's temporary files are on disk, each
// one is renamed over its page. Until the rename the page is untouched.
struct StagedPage {
  OpenPage page;
  std::string rel;
  std::string tmp;
  PageSnippetStatus ifChanged;  // counts of the new content
  PageSnippetStatus ifFailed;   // counts of the old content
};

// Writes the temporary file; gives its name.
Result<std::string> stageRewrite(const OpenPage& pg, std::string_view content) {
  int dfd = pg.dir.get();
  struct stat st {};
  if (::fstatat(dfd, pg.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errnoError(errno, "stat", pg.name));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::Invalid);
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 10 && !f.ok(); ++attempt) {
    tmp = ".ambrelnode-" + randomHex(8) + ".tmp";
    f = Fd(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.ok() && errno != EEXIST) return fail(errnoError(errno, "create", tmp));
  }
  if (!f.ok()) return fail(errnoError(EEXIST, "create", tmp));
  auto abandon = [&](Error e) {
    f.reset();
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(f.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errnoError(errno, "write", tmp));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(f.get(), st.st_mode & 0777) != 0) return abandon(errnoError(errno, "chmod", tmp));
  if (::close(f.release()) != 0) return abandon(errnoError(errno, "close", tmp));
  return tmp;
}

// Renames the temporary file over the page, which must still be a regular
// file; on failure the temporary file goes and the page stays as it was.
Status commitRewrite(const StagedPage& sp) {
  int dfd = sp.page.dir.get();
  struct stat st {};
  Status res = ok();
  if (::fstatat(dfd, sp.page.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    res = fail(errnoError(errno, "stat", sp.page.name));
  } else if (!S_ISREG(st.st_mode)) {
    res = fail("not a regular file", ErrorKind::Invalid);
  } else if (::renameat(dfd, sp.tmp.c_str(), dfd, sp.page.name.c_str()) != 0) {
    res = fail(errnoError(errno, "rename", sp.tmp));
  }
  if (!res) ::unlinkat(dfd, sp.tmp.c_str(), 0);
  return res;
}

void addStatus(PageSnippetStatus& to, const PageSnippetStatus& d) {
  to.Pages += d.Pages;
  to.With += d.With;
  to.Floating += d.Floating;
}

// Pages whose temporary files share one flush to disk.
constexpr size_t kRewriteBatch = 128;

enum class Action { Insert, Remove };

Result<PageSnippetResult> apply(const Site& site, const PageSnippet& snippet, Action action) {
  auto pages = snippetPages(site);
  if (!pages) return fail(pages.error());
  auto root = site.openRoot();
  if (!root) return fail(root.error());
  Fd rootfd(*root);
  SnippetRewriter rw(snippet);
  PageSnippetResult res;
  std::vector<StagedPage> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    // One flush for the whole batch: no page is replaced by a file whose
    // content might not be on disk yet.
    bool synced = ::syncfs(rootfd.get()) == 0;
    for (auto& sp : batch) {
      if (synced && commitRewrite(sp)) {
        res.Changed.push_back(sp.rel);
        addStatus(res.Status, sp.ifChanged);
      } else {
        if (!synced) ::unlinkat(sp.page.dir.get(), sp.tmp.c_str(), 0);
        res.Failed.push_back(sp.rel);
        addStatus(res.Status, sp.ifFailed);
      }
    }
    batch.clear();
  };
  for (const auto& rel : *pages) {
    auto pg = readPage(rootfd.get(), rel);
    if (!pg) continue;
    auto next = action == Action::Insert ? rw.inserted(pg->content) : rw.removed(pg->content);
    if (!next) {
      rw.count(pg->content, res.Status);
      continue;
    }
    StagedPage sp;
    rw.count(pg->content, sp.ifFailed);
    auto tmp = stageRewrite(*pg, *next);
    if (!tmp) {
      // The page is listed in its place among the others once the batch is done.
      flush();
      res.Failed.push_back(rel);
      addStatus(res.Status, sp.ifFailed);
      continue;
    }
    rw.count(*next, sp.ifChanged);
    sp.tmp = std::move(*tmp);
    sp.rel = rel;
    pg->content.clear();
    pg->content.shrink_to_fit();
    sp.page = std::move(*pg);
    batch.push_back(std::move(sp));
    if (batch.size() == kRewriteBatch) flush();
  }
  flush();
  return res;
}

}  // namespace

// ---- errors ----

Error errTooManyPages() { return Error("the folder has too many pages to change at once", ErrorKind::TooLarge); }
bool isTooManyPages(const Error& e) { return e.is(ErrorKind::TooLarge) && e.message() == errTooManyPages().message(); }

Error errAddressNotReady() {
  return Error("your address isn't ready yet: try again once Ambrel Node has connected", ErrorKind::Unavailable);
}

// ---- the rewriter ----

struct SnippetRewriter::Impl {
  RE2 script;
  explicit Impl(const std::string& pattern) : script(pattern, patternOptions()) {}
};

SnippetRewriter::SnippetRewriter(PageSnippet snippet)
    : snippet_(std::move(snippet)), impl_(std::make_unique<Impl>(scriptPattern(snippet_.Script))) {}

SnippetRewriter::~SnippetRewriter() = default;

bool SnippetRewriter::isPage(std::string_view content) {
  return RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), pageRE());
}

std::vector<SnippetTag> SnippetRewriter::tags(std::string_view page) const {
  std::vector<SnippetTag> out;
  eachMatch(impl_->script, page, [&](size_t b, size_t e) {
    std::string_view tag = page.substr(b, e - b);
    bool floating = snippet_.Floating
                        ? snippet_.Floating(tag)
                        : !RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), inlineRE());
    out.push_back(SnippetTag{b, e, floating});
  });
  return out;
}

void SnippetRewriter::count(std::string_view page, PageSnippetStatus& st) const {
  st.Pages += 1;
  auto found = tags(page);
  if (found.empty()) return;
  st.With += 1;
  if (std::any_of(found.begin(), found.end(), [](const SnippetTag& t) { return t.floating; })) st.Floating += 1;
}

std::optional<std::string> SnippetRewriter::inserted(std::string_view page) const {
  re2::StringPiece sp(page.data(), page.size());
  if (RE2::PartialMatch(sp, impl_->script)) return std::nullopt;
  return insertBeforeBodyEnd(page, snippet_.Tag);
}

std::optional<std::string> SnippetRewriter::removed(std::string_view page) const {
  std::string out;
  size_t copied = 0;     // bytes of the page before this are in `out` or removed
  size_t prevEnd = 0;    // end of the previous removal
  bool any = false;
  for (const auto& t : tags(page)) {
    if (!t.floating) continue;
    if (!any) out.reserve(page.size());
    any = true;
    size_t ls = lineStart(page, t.begin);
    size_t nl = page.find('\n', t.end);
    size_t le = nl == std::string_view::npos ? page.size() : nl + 1;
    size_t cutBegin = t.begin, cutEnd = t.end;
    if (ls >= prevEnd && allSpace(page.substr(ls, t.begin - ls)) && allSpace(page.substr(t.end, le - t.end))) {
      cutBegin = ls;
      cutEnd = le;
    }
    out.append(page.substr(copied, cutBegin - copied));
    copied = cutEnd;
    prevEnd = cutEnd;
  }
  if (!any) return std::nullopt;
  out.append(page.substr(copied));
  return out;
}

std::string insertBeforeBodyEnd(std::string_view page, std::string_view tag) {
  std::string_view eol = page.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::optional<size_t> anchor = lastMatch(bodyEndRE(), page);
  if (!anchor) anchor = lastMatch(htmlEndRE(), page);
  std::string out;
  out.reserve(page.size() + tag.size() + 64);
  if (!anchor) {
    out.append(page);
    if (!page.empty() && page.back() != '\n') out.append(eol);
    out.append(tag);
    out.append(eol);
    return out;
  }
  size_t ls = lineStart(page, *anchor);
  std::string_view indent = page.substr(ls, *anchor - ls);
  if (allSpace(indent)) {
    out.append(page.substr(0, ls));
    out.append(indent);
    out.append(tag);
    out.append(eol);
    out.append(page.substr(ls));
    return out;
  }
  out.append(page.substr(0, *anchor));
  out.append(tag);
  out.append(page.substr(*anchor));
  return out;
}

// ---- finding pages and the three actions ----

Result<std::vector<std::string>> snippetPages(const Site& site) {
  auto root = site.openRoot();
  if (!root) return fail(root.error());
  Fd rootfd(*root);
  // The folder itself must read; what lies below it may fail quietly.
  auto names = readNames(rootfd.get(), site.dir());
  if (!names) return fail(names.error());
  PageWalk w;
  w.walkNames(rootfd.get(), "", *names);
  if (w.tooMany) return fail(errTooManyPages());
  std::sort(w.pages.begin(), w.pages.end());
  return std::move(w.pages);
}

Result<PageSnippetStatus> SnippetStatus(const Site& site, const PageSnippet& snippet) {
  auto pages = snippetPages(site);
  if (!pages) return fail(pages.error());
  auto root = site.openRoot();
  if (!root) return fail(root.error());
  Fd rootfd(*root);
  SnippetRewriter rw(snippet);
  PageSnippetStatus st;
  for (const auto& rel : *pages) {
    if (auto pg = readPage(rootfd.get(), rel)) rw.count(pg->content, st);
  }
  return st;
}

Result<PageSnippetResult> InsertSnippet(const Site& site, const PageSnippet& snippet) {
  return apply(site, snippet, Action::Insert);
}

Result<PageSnippetResult> RemoveSnippet(const Site& site, const PageSnippet& snippet) {
  return apply(site, snippet, Action::Remove);
}

// ---- kinds ----

PageSnippet chatSnippet(std::string_view serverURL, std::string_view nodeID) {
  std::string base(serverURL);
  if (!base.empty() && base.back() == '/') base.pop_back();
  PageSnippet s;
  s.Tag = "<script src=\"" + base + "/chat.js\" data-node=\"" + std::string(nodeID) + "\" defer></script>";
  s.Script = "chat.js";
  return s;
}

PageSnippet accountSnippet() {
  PageSnippet s;
  s.Tag = R"(<script src="/.ambrel/auth.js" data-display="button" defer></script>)";
  s.Script = "auth.js";
  s.Floating = [](std::string_view tag) {
    return RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), buttonRE());
  };
  return s;
}

std::map<std::string, SnippetBuilder> snippetKinds(std::string serverURL, std::function<std::string()> nodeID) {
  std::map<std::string, SnippetBuilder> kinds;
  kinds["chat"] = [serverURL = std::move(serverURL), nodeID = std::move(nodeID)]() -> Result<PageSnippet> {
    std::string id = nodeID ? nodeID() : std::string();
    if (id.empty()) return fail(errAddressNotReady());
    return chatSnippet(serverURL, id);
  };
  kinds["account"] = []() -> Result<PageSnippet> { return accountSnippet(); };
  return kinds;
}

}  // namespace ambrel
