#include "site/page_snippets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
// its name there, the open file, its status when it was read and its content.
struct OpenPage {
  Fd dir;
  std::string name;
  Fd file;
  struct stat st {};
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
  pg.file = Fd(::openat(pg.dir.get(), pg.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!pg.file.ok()) return std::nullopt;
  if (::fstat(pg.file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxSnippetPageBytes)
    return std::nullopt;
  pg.st = st;
  // One byte beyond the limit tells a file that grew after the look at its size.
  pg.content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == pg.content.size()) {
      if (got > kMaxSnippetPageBytes) return std::nullopt;
      pg.content.resize(std::min(got * 2 + 4096, kMaxSnippetPageBytes + 1));
    }
    ssize_t n = ::read(pg.file.get(), pg.content.data() + got, pg.content.size() - got);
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

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file now under the page's name is the one that was read, as it
// was read: the same inode, size, modification and change times.
bool unchangedSinceRead(const struct stat& was, const struct stat& now) {
  return S_ISREG(now.st_mode) && now.st_dev == was.st_dev && now.st_ino == was.st_ino &&
         now.st_size == was.st_size && sameTime(now.st_mtim, was.st_mtim) && sameTime(now.st_ctim, was.st_ctim) &&
         now.st_nlink == 1;
}

// Gives the temporary file every extended attribute the page carries (its
// access control lists among them). False with errno set when one can't be
// read or set.
bool copyXattrs(int from, int to) {
  ssize_t listSize = ::flistxattr(from, nullptr, 0);
  if (listSize < 0) return errno == ENOTSUP;  // a file system without them: nothing to keep
  if (listSize == 0) return true;
  std::string names(static_cast<size_t>(listSize), '\0');
  listSize = ::flistxattr(from, names.data(), names.size());
  if (listSize < 0) return false;
  names.resize(static_cast<size_t>(listSize));
  std::string value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (*name == '\0') continue;
    ssize_t n = ::fgetxattr(from, name, nullptr, 0);
    if (n < 0) return false;
    value.resize(static_cast<size_t>(n));
    n = ::fgetxattr(from, name, value.data(), value.size());
    if (n < 0) return false;
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(n), 0) != 0) return false;
  }
  return true;
}

Error rewriteRefusal(std::string reason) { return Error(std::move(reason), ErrorKind::Invalid); }

// Replaces the page with new content: a temporary file beside it gets the
// content and what the page carries (owner and group, permission bits,
// extended attributes), goes to disk, and is renamed over the page if the
// page is still the file that was read; the folder then goes to disk too. On
// any failure the temporary file goes and the page stays as it was. A page
// with other hard links is left alone: a rename would give only this name the
// new page and leave the others on the old one, and writing over the file in
// place would let a visitor or a crash see half a page.
Status rewritePage(const OpenPage& pg, const std::string& rel, std::string_view content,
                   const PageRewriteHooks* hooks) {
  int dfd = pg.dir.get();
  if (pg.st.st_nlink > 1) return fail(rewriteRefusal("it has other hard links; left unchanged"));
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 10 && !f.ok(); ++attempt) {
    tmp = ".ambrelnode-" + randomHex(8) + ".tmp";
    f = Fd(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.ok() && errno != EEXIST) return fail(errnoError(errno, "create", tmp));
  }
  if (!f.ok()) return fail(errnoError(EEXIST, "create", tmp));
  auto abandon = [&](Error e) -> Status {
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
  // Owner first: a change of owner clears set-id bits that the mode then restores.
  struct stat mine {};
  if (::fstat(f.get(), &mine) != 0) return abandon(errnoError(errno, "stat", tmp));
  if ((mine.st_uid != pg.st.st_uid || mine.st_gid != pg.st.st_gid) &&
      ::fchown(f.get(), pg.st.st_uid, pg.st.st_gid) != 0)
    return abandon(rewriteRefusal("its owner or group could not be kept; left unchanged"));
  if (::fchmod(f.get(), pg.st.st_mode & 07777) != 0) return abandon(errnoError(errno, "chmod", tmp));
  if (!copyXattrs(pg.file.get(), f.get()))
    return abandon(rewriteRefusal("its extended attributes could not be kept; left unchanged"));
  if (::fsync(f.get()) != 0) return abandon(errnoError(errno, "sync", tmp));
  if (::close(f.release()) != 0) return abandon(errnoError(errno, "close", tmp));
  if (hooks && hooks->beforeReplace) hooks->beforeReplace(rel);
  struct stat now {};
  if (::fstatat(dfd, pg.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return abandon(errnoError(errno, "stat", pg.name));
  if (!unchangedSinceRead(pg.st, now)) return abandon(rewriteRefusal("it changed while it was being updated; left as it is now"));
  if (::renameat(dfd, tmp.c_str(), dfd, pg.name.c_str()) != 0) return abandon(errnoError(errno, "rename", tmp));
  // The rename itself goes to disk with the folder. The page is replaced
  // whatever this gives, so it counts as changed.
  (void)::fsync(dfd);
  return ok();
}

enum class Action { Insert, Remove };

Result<PageSnippetResult> apply(const Site& site, const PageSnippet& snippet, Action action,
                                const PageRewriteHooks* hooks) {
  auto pages = snippetPages(site);
  if (!pages) return fail(pages.error());
  auto root = site.openRoot();
  if (!root) return fail(root.error());
  Fd rootfd(*root);
  SnippetRewriter rw(snippet);
  PageSnippetResult res;
  for (const auto& rel : *pages) {
    auto pg = readPage(rootfd.get(), rel);
    if (!pg) continue;
    auto next = action == Action::Insert ? rw.inserted(pg->content) : rw.removed(pg->content);
    if (!next) {
      rw.count(pg->content, res.Status);
      continue;
    }
    auto st = rewritePage(*pg, rel, *next, hooks);
    if (st) {
      res.Changed.push_back(rel);
      rw.count(*next, res.Status);
    } else {
      res.Failed.push_back(rel);
      res.Reasons[rel] = st.error().message();
      rw.count(pg->content, res.Status);
    }
  }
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

Result<PageSnippetResult> InsertSnippet(const Site& site, const PageSnippet& snippet, const PageRewriteHooks* hooks) {
  return apply(site, snippet, Action::Insert, hooks);
}

Result<PageSnippetResult> RemoveSnippet(const Site& site, const PageSnippet& snippet, const PageRewriteHooks* hooks) {
  return apply(site, snippet, Action::Remove, hooks);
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
