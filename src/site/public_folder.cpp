/*
 * Decides which folder may be published, fills an empty one with a first page or adds a sample
 * site, keeps instruction files for coding agents up to date, and reads the homepage's title. The
 * folder rules compare path text, first as given and then with links resolved. One placeholder
 * page ties several parts together: it is written into an empty folder, gives way to the sample
 * site, and its title counts as no title. Agent files are recognised by a marker, so the owner's
 * own are left alone; their optional rules come from a shared list that has to be filled before
 * the text is built.
 */
#include "site/public_folder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/state.h"
#include "site/site.h"

namespace ambrel {

namespace {

// Reads at most `limit` bytes of a regular file (a longer file gives its
// first `limit` bytes). Opening never blocks on a named pipe.
Result<std::string> readRegularPrefix(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", path));
  struct stat st {};
  // The type is checked on the open descriptor rather than on the path, so the file judged is the
  // one that is read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": not a regular file", ErrorKind::Invalid);
  }
  std::string out;
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errnoError(e, "read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// IsPlaceholderHomepage compares a homepage with exactly these bytes. After a change here, a page
// holding the former text counts as the owner's own, and WriteExampleSite won't replace it.
const char kPlaceholder[] = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Your Ambrel Node is running</title>
<style>body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;max-width:36rem;margin:4rem auto;padding:0 1rem;line-height:1.5;color:#222}</style>
</head>
<body>
<h1>Your Ambrel Node is running</h1>
<p>This page is the placeholder <code>index.html</code> in your public folder. Everything you put in this folder is served as your website, so replace this file with your own homepage.</p>
<p>Not sure where to start? Open an AI coding agent in this folder and ask it to make you a homepage.</p>
</body>
</html>
)";

// Has to equal the title in the page above as SiteTitle sees it, with references decoded and
// spaces collapsed; otherwise the placeholder's title would be reported as the site's name.
constexpr std::string_view kPlaceholderTitle = "Your Ambrel Node is running";

std::string homeAmbrelPublic(const std::string& home) { return pathJoin(home, "Ambrel", "public"); }

// Relative path from `base` to `target`, both absolute and clean; nullopt when
// one is relative and the other absolute.
std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  // Drops the common leading parts, then goes up once for each part left in the base: from /a/b to
  // /a/c/d the shared part is a, and the result is ../c/d. Equal paths give ".".
  if (base.empty() || target.empty() || (base[0] == '/') != (target[0] == '/')) return std::nullopt;
  auto bs = split(base, "/");
  auto ts = split(target, "/");
  auto drop = [](std::vector<std::string>& v) {
    std::vector<std::string> r;
    for (auto& s : v)
      if (!s.empty() && s != ".") r.push_back(s);
    v = std::move(r);
  };
  drop(bs);
  drop(ts);
  size_t i = 0;
  while (i < bs.size() && i < ts.size() && bs[i] == ts[i]) ++i;
  std::vector<std::string> parts;
  for (size_t k = i; k < bs.size(); ++k) parts.push_back("..");
  for (size_t k = i; k < ts.size(); ++k) parts.push_back(ts[k]);
  if (parts.empty()) return std::string(".");
  return join(parts, "/");
}

// The slash matters: "../x" leaves the base, while "..x" is an ordinary name inside it.
bool climbsOut(const std::string& rel) { return rel == ".." || rel.rfind("../", 0) == 0; }

}  // namespace

// ---- path rules ----

bool samePath(std::string_view a, std::string_view b) { return equalFold(cleanFilePath(a), cleanFilePath(b)); }

// Compares whole path parts, not text: /a/bc is not within /a/b, because the relative path is
// ../bc. A path is within itself.
bool pathWithin(std::string_view p, std::string_view root) {
  if (samePath(p, root)) return true;
  std::string r = cleanFilePath(root);
  if (r == "/") return true;
  auto rel = relPath(r, cleanFilePath(p));
  if (!rel) return false;
  return (*rel)[0] != '/' && !climbsOut(*rel);
}

bool pathsOverlap(std::string_view a, std::string_view b) { return pathWithin(a, b) || pathWithin(b, a); }

// Resolving fails for a path that does not exist yet; the absolute path is then used as it is, so
// a folder still to be created can be judged too. An empty path stays empty.
std::string realFolderPath(std::string_view p) {
  if (p.empty()) return std::string(p);
  std::string abs = absPath(p);
  if (abs.empty()) return std::string(p);
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf)) return std::string(buf);
  return abs;
}

// ---- which folders may be published ----

namespace {

// The rules on one form of the paths (as given, or with links resolved).
Status checkPublicDirForms(const std::string& candidate, const std::string& dataDir, const std::string& inboxDir,
                           const std::string& home) {
  if (dirName(candidate) == candidate) {
    return fail(fmt::format("refusing to serve {}: it is a filesystem root; pick a dedicated folder such as "
                            "~/Ambrel/public",
                            candidate),
                ErrorKind::Invalid);
  }
  if (!home.empty()) {
    std::string suggestion = homeAmbrelPublic(home);
    if (samePath(candidate, home)) {
      return fail(fmt::format("refusing to serve {}: it is your home directory, and everything in it would "
                              "become public; pick a dedicated folder such as {}",
                              candidate, suggestion),
                  ErrorKind::Invalid);
    }
    if (pathWithin(home, candidate)) {
      return fail(fmt::format("refusing to serve {}: it contains your home directory {}, and everything in it "
                              "would become public; pick a dedicated folder such as {}",
                              candidate, home, suggestion),
                  ErrorKind::Invalid);
    }
    for (const char* name : {"Desktop", "Documents", "Downloads"}) {
      if (samePath(candidate, pathJoin(home, name))) {
        return fail(fmt::format("refusing to serve {}: it is your {} folder, and its existing contents would "
                                "become public; pick a dedicated folder such as {}",
                                candidate, name, suggestion),
                    ErrorKind::Invalid);
      }
    }
    // A hidden folder below the home folder (~/.ssh, ~/.config/app,
    // ~/code/.git) is where programs keep keys and settings.
    if (auto rel = relPath(cleanFilePath(home), cleanFilePath(candidate)); rel && !climbsOut(*rel) && *rel != ".") {
      // Grows part by part so that the message names the first hidden folder: for
      // ~/code/.git/hooks it names ~/code/.git.
      std::string hidden = cleanFilePath(home);
      for (const auto& part : split(*rel, "/")) {
        hidden = pathJoin(hidden, part);
        if (!part.empty() && part[0] == '.') {
          return fail(fmt::format("refusing to serve {}: {} is a hidden folder, where programs keep settings, keys "
                                  "and other private data; pick a dedicated folder such as {}",
                                  candidate, hidden, suggestion),
                      ErrorKind::Invalid);
        }
      }
    }
  }
  if (auto rel = relPath(candidate, dataDir); rel && !climbsOut(*rel)) {
    return fail(fmt::format("refusing to serve {}: it contains the settings folder {}, which holds the "
                            "node's private key",
                            candidate, dataDir),
                ErrorKind::Invalid);
  }
  // Refused both ways, whether the Inbox lies inside the candidate or the candidate inside the
  // Inbox.
  if (!inboxDir.empty() && pathsOverlap(candidate, inboxDir)) {
    return fail(fmt::format("refusing to serve {}: it overlaps your Inbox folder {}, which holds visitors' messages; "
                            "pick a folder outside it",
                            candidate, inboxDir),
                ErrorKind::Invalid);
  }
  return ok();
}

}  // namespace

// An empty home or Inbox path means that it is unknown and switches its rules off, so it is kept
// empty instead of being made absolute. The four paths are resolved together, since comparing a
// resolved folder with an unresolved home would miss a match when home itself is reached through a
// link.
Status checkPublicDirWithHome(const std::string& candidateIn, const std::string& dataDirIn,
                              const std::string& home, const std::string& inboxDirIn) {
  std::string candidate = absPath(candidateIn);
  std::string dataDir = absPath(dataDirIn);
  std::string inboxDir = inboxDirIn.empty() ? std::string() : absPath(inboxDirIn);
  std::string homeAbs = home.empty() ? std::string() : absPath(home);
  if (auto st = checkPublicDirForms(candidate, dataDir, inboxDir, homeAbs); !st) return st;
  // Again with links resolved, so a link elsewhere (~/site -> ~/.ssh) is
  // judged by where it leads.
  std::string realCandidate = realFolderPath(candidate);
  std::string realData = realFolderPath(dataDir);
  std::string realInbox = inboxDir.empty() ? std::string() : realFolderPath(inboxDir);
  std::string realHome = homeAbs.empty() ? std::string() : realFolderPath(homeAbs);
  if (realCandidate == candidate && realData == dataDir && realInbox == inboxDir && realHome == homeAbs) return ok();
  return checkPublicDirForms(realCandidate, realData, realInbox, realHome);
}

// A saved choice wins over the default below home. Without either the result is empty, and the
// Inbox rule is then skipped.
std::string inboxFolderFor(const std::string& dataDir, const std::string& home) {
  std::string saved = SavedInboxDir(dataDir);
  if (!saved.empty()) return saved;
  if (home.empty()) return std::string();
  return pathJoin(home, "Ambrel", "Inbox");
}

Status CheckPublicDir(const std::string& candidate, const std::string& dataDir) {
  auto home = homeDir();
  std::string h = home ? *home : std::string();
  return checkPublicDirWithHome(candidate, dataDir, h, inboxFolderFor(dataDir, h));
}

// Leaves out the terminating NUL, which would otherwise end up as a byte of the page.
std::string_view placeholderHomepage() { return {kPlaceholder, sizeof kPlaceholder - 1}; }

// Writes the placeholder only into a folder with no entries at all; even a hidden file counts as
// content. A folder whose homepage was deleted while other files remain is therefore left alone.
Status EnsurePublicDir(const std::string& dir) {
  if (auto st = mkdirAll(dir, 0755); !st) return st;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(errnoError(errno, "open", dir));
  bool any = false;
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
  // cleared here and read before closedir can change it.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  int e = errno;
  ::closedir(d);
  if (!any && e != 0) return fail(errnoError(e, "readdirent", dir));
  if (any) return ok();
  std::string path = pathJoin(dir, "index.html");
  // O_EXCL makes creation and the test for an existing file one step, so a page that appears after
  // the scan is not overwritten. The umask may narrow the mode given here, which is why fchmod
  // sets it again after writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return ok();  // someone put a homepage there meanwhile
    return fail(errnoError(errno, "open", path));
  }
  std::string_view data = placeholderHomepage();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept first, since the clean-up may change it. The partial page is removed
      // because, left in place, it would make the folder count as filled and later calls would not
      // complete it.
      int we = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(errnoError(we, "write", path));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0) return fail(errnoError(errno, "close", path));
  return ok();
}

bool IsPlaceholderHomepage(const std::string& dir) {
  std::string_view want = placeholderHomepage();
  // One byte more than the page, so a file that starts with the placeholder and goes on is not
  // taken for it.
  auto got = readRegularPrefix(pathJoin(dir, "index.html"), want.size() + 1);
  return got && *got == want;
}

// ---- example site ----

bool isIndexExistsError(const Error& e) {
  return e.is(ErrorKind::IndexExists);
}

// Makes room by deleting an untouched placeholder; another index.html ends the call with
// IndexExists before any sample file is written. Other files already present are kept, and the
// sample fills in around them.
Status WriteExampleSite(const std::string& dir) {
  std::string index = pathJoin(dir, "index.html");
  if (IsPlaceholderHomepage(dir)) {
    if (::unlink(index.c_str()) != 0) return fail(errnoError(errno, "remove", index));
  } else {
    struct stat st {};
    if (::lstat(index.c_str(), &st) == 0) return fail("the folder already has an index.html", ErrorKind::IndexExists);
  }
  for (const auto& f : exampleSiteFiles()) {
    if (f.path == "README.md") continue;
    std::string target = pathJoin(dir, f.path);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;  // never overwrite
    if (auto s = mkdirAll(dirName(target), 0755); !s) return s;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errnoError(errno, "open", target));
    }
    size_t off = 0;
    while (off < f.data.size()) {
      ssize_t n = ::write(fd, f.data.data() + off, f.data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(errnoError(e, "write", target));
      }
      off += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (::close(fd) != 0) return fail(errnoError(errno, "close", target));
  }
  return ok();
}

// ---- agent instruction files ----

std::vector<AgentRule>& extraRules() {
  // Created on first use and shared by the whole program. agentInstructions reads it in order, so
  // the order of the entries decides their numbers.
  static std::vector<AgentRule> rules;
  return rules;
}

// Returns a rule that keeps the base URL and receives the node ID when the text is built, because
// the ID may still be unknown at registration; agentInstructions passes YOUR-NODE-ID until the
// address yields one.
AgentRule chatWidgetRule(std::string serverURL) {
  return [serverURL = std::move(serverURL)](const std::string& nodeID) {
    std::string base = serverURL;
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string tag = fmt::format(R"(<script src="{}/chat.js" data-node="{}" defer></script>)", base, nodeID);
    return fmt::format(
        "Chat with the owner: visitors can message the owner through the Ambrel chat widget; their messages "
        "are delivered to the owner's Inbox on this computer, never into this folder. Only when the owner asks "
        "for a contact or chat option, add the floating chat tag just before the closing `</body>` tag of the "
        "page:\n"
        "   `{}`\n"
        "   For a chat button inside the page instead, place `<div data-ambrel-chat-button></div>` where the "
        "button belongs and add `data-display=\"inline\"` to the script tag. Any element with the "
        "`data-ambrel-chat` attribute opens the chat. Restyle it with the `.ambrel-chat-*` classes or the "
        "`--ambrel-chat-*` CSS custom properties. Never build a contact form that posts anywhere: there is no "
        "server behind this folder. When the existing pages carry the floating tag, every new page must carry "
        "it too.\n",
        tag);
  };
}

// Ignores the node ID, since the script path does not contain it. The text refers to rule 5 of
// agentInstructions by number, so that rule has to keep its place.
AgentRule protectedContentRule() {
  return [](const std::string&) {
    return std::string(
        "Sign-in and protected content: the owner can share folders on this computer with chosen people "
        "(protected content in the settings); those files are never in this folder. Visitors sign in with their "
        "e-mail address and see what the site has for them in a \"My account\" window. Only when the owner asks "
        "for a sign-in or account option, add `<script src=\"/.ambrel/auth.js\"></script>` to the page's "
        "`<head>` and give a button, link or menu item the attribute `data-ambrel-login`. Once signed in, that "
        "element reads \"My account\" (other words through `data-ambrel-signed-in-text`); the element and the "
        "page's root element carry `data-ambrel-state` with the value `signed-in` or `signed-out`; scripts may "
        "call `AmbrelAccount.open()` or `AmbrelAccount.signedIn()`. A page without its own button can load the "
        "same script just before the closing `</body>` tag as "
        "`<script src=\"/.ambrel/auth.js\" data-display=\"button\" defer></script>` for a floating button at "
        "the bottom left; when the existing pages carry this floating tag, every new page must carry it too. A "
        "login page inside this folder can never protect files kept here: private content belongs in a "
        "protected folder or with the owner's own service, and rule 5 applies.\n");
  };
}

// Clears the list first, so a repeated call replaces the rules instead of adding them twice. The
// chat rule becomes number 7 and the account rule number 8.
void registerDefaultAgentRules(const std::string& serverURL) {
  auto& rules = extraRules();
  rules.clear();
  rules.push_back(chatWidgetRule(serverURL));
  rules.push_back(protectedContentRule());
}

// The text follows from the addresses and the registered rules, so equal inputs give equal bytes;
// ensureOne relies on that to see that a file is up to date. A time or a random value in it would
// cause a rewrite on every call.
std::string agentInstructions(const std::string& publicAddress, const std::string& previewAddr) {
  std::string marker = std::string(kAgentMarker) +
                       "; version 1. Replace this file with your own: a file without this marker line is never "
                       "overwritten by the node. This file is not served to visitors. -->";
  std::string address =
      publicAddress.empty() ? "not registered yet — it appears here once the node first reaches the server"
                            : publicAddress;
  std::string preview = LocalURL(previewAddr);
  std::string nodeID = nodeIDFromAddress(publicAddress);
  if (nodeID.empty()) nodeID = "YOUR-NODE-ID";
  std::string extra;
  // The fixed text below holds rules 1 to 6. Adding one there means raising this start, or two
  // rules would share a number.
  int n = 7;
  for (const auto& rule : extraRules()) {
    std::string text = rule(nodeID);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    extra += fmt::format("{}. {}\n", n++, text);
  }
  return fmt::format(
      "{}\n"
      "\n"
      "# This folder is a live website\n"
      "\n"
      "Every file in this folder is served as a static website from this computer, peer to peer, to anyone "
      "who opens its address. There is no build step and no deployment: saving a file publishes it, once the "
      "owner has switched publishing on.\n"
      "\n"
      "- Public address: {}\n"
      "- Local preview: {}\n"
      "\n"
      "## Rules\n"
      "\n"
      "1. `index.html` is the homepage. Relative links, stylesheets and images work as on any static site.\n"
      "2. Nothing is ever executed on a server, but the pages' scripts do run in the visitor's browser. The "
      "published site has an origin (subdomain) of its own that allows inline scripts, the site's own files and "
      "any https source.\n"
      "3. Files and folders whose names begin with a dot, and these two instruction files (AGENTS.md, "
      "CLAUDE.md), are never served. Everything else is public: no secrets, keys or private data belong in this "
      "folder.\n"
      "4. `offline.html` is shown by the service while this computer is off or unreachable. It is the only "
      "mirrored file, must stay under 64 KB and be self-contained: inline styles; images as data URIs (they "
      "count toward the limit) or from https URLs; no scripts, external stylesheets, fonts or forms; links "
      "open in a new tab (`target=\"_blank\"`) or the top window (`target=\"_top\"`); mailto: and tel: links "
      "work as they are.\n"
      "5. Cookies are not private to this site: every node's address shares one parent domain with every other "
      "node's. Logins, sessions and anything security-related must not rest on cookies or same-site rules; "
      "never set a cookie's Domain attribute; any cookie you read may have been planted by another site. The "
      "browser's local storage is fine.\n"
      "6. An example site in this folder is a sample: its name, stories, photos, items for sale and contact "
      "details must be replaced or removed before publishing, after asking the owner what to share.\n"
      "{}"
      "\n"
      "## For the owner\n"
      "\n"
      "- `ambrelnode publish on|off` puts the folder online or takes it off.\n"
      "- `ambrelnode public` lists exactly what visitors can fetch.\n"
      "- `ambrelnode log` shows recent visits.\n",
      marker, address, preview, extra);
}

namespace {

// The shared rule of both agent-file functions. `label` gives the value of the
// `file` attribute for a name.
void ensureOne(const std::string& dir, std::string_view name, const std::string& content, const Logger& log,
               bool fullPathInLog, bool logSuccess) {
  // A file equal to the content is left untouched, a differing one with the marker is replaced,
  // one without the marker is kept, and a missing one is created. Trouble is only logged; the
  // caller learns nothing of it.
  std::string path = pathJoin(dir, name);
  std::string label = fullPathInLog ? path : std::string(name);
  // Reads at least one byte beyond the content, so a longer file doesn't pass as equal. The floor
  // of 1 MiB lets the marker search see more of a file that is longer than the text.
  auto cur = readRegularPrefix(path, std::max<size_t>(content.size() + 1, 1 << 20));
  if (cur) {
    if (*cur == content) return;
    if (cur->find(kAgentMarker) == std::string::npos) return;  // the owner's own file
  } else {
    struct stat st {};
    // The failed read alone does not prove that the name is free. A link with a missing target
    // fails to open, yet lstat finds the link itself, so it is reported and left in place instead
    // of being written over.
    bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!missing) {
      log.warn("cannot read agent instruction file", {{"file", label}, {"error", cur.error()}});
      return;
    }
  }
  if (auto st = writeFileAtomic(path, content, 0644); !st) {
    log.warn("cannot write agent instruction file", {{"file", label}, {"error", st.error()}});
    return;
  }
  if (logSuccess) log.info("agent instruction file written", {{"file", label}});
}

}  // namespace

void EnsureAgentFiles(const std::string& publicDir, const std::string& publicAddress,
                      const std::string& previewAddr, const Logger& log) {
  std::string content = agentInstructions(publicAddress, previewAddr);
  for (auto name : kAgentFileNames) ensureOne(publicDir, name, content, log, false, true);
}

std::string ensureGeneratedFiles(const std::string& dir, const std::string& content, const Logger& log) {
  for (auto name : kAgentFileNames) ensureOne(dir, name, content, log, true, false);
  return dir;
}

// ---- title and space ----

namespace {

struct NamedRef {
  const char* name;
  uint32_t cp;
};
// The character references that turn up in titles; others stay as written.
constexpr NamedRef kNamedRefs[] = {
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"ndash", 0x2013},   {"mdash", 0x2014},  {"hellip", 0x2026}, {"middot", 0xB7},
    {"bull", 0x2022},   {"copy", 0xA9},      {"reg", 0xAE},      {"trade", 0x2122},  {"laquo", 0xAB},
    {"raquo", 0xBB},    {"lsquo", 0x2018},   {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},
    {"eacute", 0xE9},   {"egrave", 0xE8},    {"aacute", 0xE1},   {"agrave", 0xE0},   {"ouml", 0xF6},
    {"uuml", 0xFC},     {"auml", 0xE4},      {"szlig", 0xDF},    {"ccedil", 0xE7},   {"ntilde", 0xF1},
    {"times", 0xD7},    {"hearts", 0x2665},  {"star", 0x2606},   {"rarr", 0x2192},   {"larr", 0x2190},
};

// Decodes in one pass and doesn't look at its own output again: "&amp;lt;" becomes the text
// "&lt;", not a bare angle bracket.
std::string decodeEntities(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 32) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view body = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (body.size() >= 2 && body[0] == '#') {
      uint32_t cp = 0;
      bool hex = body[1] == 'x' || body[1] == 'X';
      std::string_view digits = body.substr(hex ? 2 : 1);
      // At most eight digits keep the number within 32 bits: FFFFFFFF just fits.
      bool valid = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) {
          valid = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (valid) {
        appendUtf8(out, cp == 0 ? 0xFFFD : cp);  // a character reference to NUL means U+FFFD
        done = true;
      }
    } else {
      for (const auto& r : kNamedRefs) {
        if (body == r.name) {
          appendUtf8(out, r.cp);
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the ampersand is copied, and the scan goes on right after it, so a reference further
      // along is still found: "&x&amp;" gives "&x&".
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Decodes one UTF-8 code point at s[i]; invalid bytes count as one U+FFFD.
uint32_t nextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: C3 has the top bits 110 and starts two bytes. A continuation
  // byte in this place, or a byte from F8 up, gives 0 and is invalid.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Moves past the lead byte only, so the byte that broke the sequence is read again by
      // itself: C3 41 gives U+FFFD and then A.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Runs of blanks become one space, written only when more text follows, so none is left at either
// end: "  a  b " gives "a b".
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = nextRune(s, i);
    if (isUnicodeSpace(cp)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    // A real U+FFFD takes three bytes, so a single byte consumed means that the input was invalid
    // there, and the replacement is written in its place.
    if (cp == 0xFFFD && i - start == 1) {
      appendUtf8(out, 0xFFFD);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

size_t findNoCase(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (equalFold(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Gives an empty title whenever there is nothing to show: no readable index.html, no complete
// title element in its first 64 KiB, or the placeholder's title. Otherwise the text is decoded,
// collapsed, freed of control characters and cut, in that order.
std::string SiteTitle(const std::string& publicDir) {
  auto content = readRegularPrefix(pathJoin(publicDir, "index.html"), 65536);
  if (!content) return "";
  std::string_view html = *content;
  size_t open = findNoCase(html, "<title", 0);
  if (open == std::string_view::npos) return "";
  size_t gt = html.find('>', open + 6);
  if (gt == std::string_view::npos) return "";
  size_t from = gt + 1;
  size_t end = std::string_view::npos;
  // Looks for a complete closing tag: blanks may stand before its bracket, but a name that merely
  // begins with title, such as titles, is passed over and the search goes on one byte later.
  for (size_t at = from; (at = findNoCase(html, "</title", at)) != std::string_view::npos; ++at) {
    size_t k = at + 7;
    while (k < html.size() && (html[k] == ' ' || html[k] == '\t' || html[k] == '\n' || html[k] == '\r' ||
                               html[k] == '\f' || html[k] == '\v'))
      ++k;
    if (k < html.size() && html[k] == '>') {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return "";
  // Decoding comes first so that blanks written as references, such as nbsp, are collapsed too.
  std::string text = collapseSpace(decodeEntities(html.substr(from, end - from)));
  if (text == kPlaceholderTitle) return "";
  // Control characters become spaces; then at most 60 characters.
  std::string clean;
  size_t runes = 0;
  size_t i = 0;
  // starts[n] is the offset in clean where character n begins, so the cut below doesn't fall
  // inside a multi-byte character.
  std::vector<size_t> starts;
  while (i < text.size()) {
    size_t start = i;
    uint32_t cp = nextRune(text, i);
    starts.push_back(clean.size());
    if (cp < 32 || cp == 127 || (cp >= 0x80 && cp < 0xA0)) {
      clean.push_back(' ');
    } else {
      clean.append(text, start, i - start);
    }
    ++runes;
  }
  if (runes > 60) {
    // Keeps 59 characters and adds the ellipsis as the sixtieth; a title of exactly 60 stays
    // whole.
    clean.resize(starts[59]);
    clean += "…";
  }
  return clean;
}

Result<uint64_t> diskFree(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return fail(errnoError(errno, "statfs", path));
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
  // before the product so that it isn't computed in a narrower type.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace ambrel
