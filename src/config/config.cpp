/*
 * Builds a command's Config by writing into one set of bound variables in layers. Environment
 * values go in as flag defaults, the command line is parsed over them, and a config file then
 * fills only what neither of the two gave. Defaults runs last, on the fields that are still empty,
 * and checks the service address. Before the settings folder is searched for a config file, a
 * legacy folder may be moved to the new place. The order matters, since the later layers tell "not
 * given" by an empty field or by the flag set's record of set names.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "config/build_info.h"
#include "config/state.h"
#include "net/address.h"
#include "net/url.h"

namespace ambrel {

namespace {

// An unset variable and one set to nothing both give an empty string, so an empty variable counts
// as not given wherever this is used.
std::string envValue(std::string_view key) {
  const char* v = std::getenv(ConfigEnv(key).c_str());
  return v ? std::string(v) : std::string();
}

// Follows symbolic links and is true for a folder too; a path that cannot be reached counts as
// absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "~" or "~/..." with the home folder in place of "~".
std::string expandHome(const std::string& v) {
  // A form such as "~name/x" is left as it is, and so is the value when no home folder can be
  // found.
  if (v != "~" && v.rfind("~/", 0) != 0) return v;
  auto home = homeDir();
  if (!home) return v;
  return v == "~" ? cleanFilePath(*home) : pathJoin(*home, v.substr(2));
}

}  // namespace

// Each key must also be a flag defined in defineCommonFlags, because applyEntries hands it to the
// flag set by name. "config" is not in the list, so a config file cannot name another one.
const std::vector<std::string>& knownConfigKeys() {
  static const std::vector<std::string> keys = {"server", "data-dir", "public-dir", "preview-addr",
                                                "stun",   "portmap",  "ui-addr",    "tray"};
  return keys;
}

// Apart from the server's, the defaults in these texts are typed in by hand; a change to
// kDefaultPreviewAddr or kDefaultUIAddr has to be repeated here.
const std::vector<std::string>& flagHelpLines() {
  static const std::vector<std::string> lines = {
      "--config        config file             (AMBRELNODE_CONFIG, default ambrelnode.conf in the data dir, if present)",
      "--server        Ambrel service base URL (AMBRELNODE_SERVER, default " + defaultServer() + ")",
      "--data-dir      settings and identity   (AMBRELNODE_DATA_DIR, default ~/Ambrel/settings)",
      "--public-dir    the public folder       (AMBRELNODE_PUBLIC_DIR, default ~/Ambrel/public)",
      "--preview-addr  local preview listener  (AMBRELNODE_PREVIEW_ADDR, default 127.0.0.1:7465)",
      "--ui-addr       settings page listener  (AMBRELNODE_UI_ADDR, default 127.0.0.1:7466; \"off\" disables)",
      "--stun          STUN servers, comma-separated (AMBRELNODE_STUN, default derived from --server)",
      "--portmap       ask the router for a UDP port mapping (AMBRELNODE_PORTMAP, default true)",
      "--tray          show the tray icon       (AMBRELNODE_TRAY, default true; Windows, macOS, desktop Linux)",
  };
  return lines;
}

// For example "ui-addr" becomes "AMBRELNODE_UI_ADDR".
std::string ConfigEnv(std::string_view key) {
  std::string out = "AMBRELNODE_" + toUpper(key);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Stops at the first bad line and gives its number, so the caller gets either the complete list or
// none of it. Blank lines and comments count towards the line numbers.
Result<std::vector<ConfigEntry>> ParseConfigFile(std::string_view data) {
  // Exactly 65536 bytes still pass; the stream overload reads one byte more so that this test can
  // see the excess.
  if (data.size() > kMaxConfigFileSize)
    return fail(fmt::format("config file larger than {} KB", kMaxConfigFileSize / 1024), ErrorKind::TooLarge);
  const auto& known = knownConfigKeys();
  std::vector<ConfigEntry> out;
  std::map<std::string, int> seen;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view raw = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline moves pos to the end, which finishes the loop after that line.
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trimSpace(raw);
    // A UTF-8 byte order mark may precede the first line; left in place, it would become part of
    // the first key or hide a "#".
    if (lineNo == 1 && line.size() > 2 && line.substr(0, 3) == "\xEF\xBB\xBF") line = trimSpace(line.substr(3));
    // A "#" starts a comment only at the beginning of a line. In "tray = false # x" the value is
    // "false # x".
    if (line.empty() || line[0] == '#') continue;
    // The line is cut at its first "=", so a value may contain further ones.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("line {}: expected key = value", lineNo), ErrorKind::Invalid);
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    // One pair of quotes is removed after trimming, which keeps the spaces inside them; there are
    // no escapes. The size test keeps a lone quote from being taken as both ends.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail(fmt::format("line {}: unknown setting {} (known: {})", lineNo, quote(key), join(known, ", ")),
                  ErrorKind::Invalid);
    // Keys are compared in lower case, so "Server" and "server" are duplicates.
    if (auto it = seen.find(key); it != seen.end())
      return fail(fmt::format("line {}: {} already set on line {}", lineNo, quote(key), it->second), ErrorKind::Invalid);
    // Tested after the quotes are gone, so a pair of quotes with nothing between them is refused
    // as well.
    if (value.empty()) return fail(fmt::format("line {}: {} has no value", lineNo, quote(key)), ErrorKind::Invalid);
    seen[key] = lineNo;
    out.push_back(ConfigEntry{key, std::string(value), lineNo});
  }
  return out;
}

Result<std::vector<ConfigEntry>> ParseConfigFile(std::istream& in) {
  std::string data(kMaxConfigFileSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Reaching the end before the buffer is full sets the fail and end-of-file bits but not the bad
  // bit, so a short file is no error here; gcount gives its real length.
  if (in.bad()) return fail("read config file: input error");
  data.resize(static_cast<size_t>(in.gcount()));
  return ParseConfigFile(std::string_view(data));
}

namespace {

// Sets the flags of a config file's entries, in file order. `skipGiven`:
// entries whose flag was set on the command line or whose environment
// variable is not empty are left out (they win over the file).
Status applyEntries(FlagSet& fs, const std::string& path, const std::vector<ConfigEntry>& entries, bool inDataDir,
                    bool skipGiven) {
  // Taken before the loop, because fs.set below marks names as set too. It holds the command
  // line's flags only if fs.parse has already run.
  std::vector<std::string> fromCommandLine = skipGiven ? fs.setNames() : std::vector<std::string>();
  for (const auto& e : entries) {
    // Comes before the skip tests, so data-dir is refused in this file even when a flag or the
    // environment would win over it.
    if (e.Key == "data-dir" && inDataDir)
      return fail(fmt::format("{} line {}: data-dir cannot be set in the config file inside the settings folder; "
                              "pass the file with --config instead",
                              path, e.Line),
                  ErrorKind::Invalid);
    if (skipGiven) {
      if (std::find(fromCommandLine.begin(), fromCommandLine.end(), e.Key) != fromCommandLine.end()) continue;
      // Environment values were passed in as defaults and are therefore not among the set names;
      // they need this test of their own.
      if (!envValue(e.Key).empty()) continue;
    }
    std::string value = e.Value;
    // Values from a file have not been through a shell, so "~" is expanded here for the two folder
    // settings.
    if (e.Key == "public-dir" || e.Key == "data-dir") value = expandHome(value);
    // Entries before a failing one have already been written to the bound variables.
    if (auto st = fs.set(e.Key, value); !st)
      return fail(fmt::format("{} line {}: {}: {}", path, e.Line, e.Key, st.error().message()), ErrorKind::Invalid);
  }
  return ok();
}

// The common flags of every command, bound to cfg; each default is its
// environment variable when `fromEnvironment`, else empty (true for the two
// switches).
void defineCommonFlags(FlagSet& fs, Config& cfg, std::string& configPath, std::string& stunText,
                       bool fromEnvironment) {
  // The flag set keeps pointers to cfg, configPath and stunText, so these must live as long as it
  // is used. The STUN list is bound as plain text and split by the callers once all layers are
  // applied.
  auto env = [&](std::string_view key) { return fromEnvironment ? envValue(key) : std::string(); };
  fs.stringVar(&configPath, "config", env("config"),
               "config file (default: ambrelnode.conf in the settings folder, if present)");
  fs.stringVar(&cfg.Server, "server", env("server"), "Ambrel service base URL");
  fs.stringVar(&cfg.DataDir, "data-dir", env("data-dir"), "identity and state directory");
  fs.stringVar(&cfg.PublicDir, "public-dir", env("public-dir"), "public folder");
  fs.stringVar(&cfg.PreviewAddr, "preview-addr", env("preview-addr"), "local preview address");
  fs.stringVar(&stunText, "stun", env("stun"), "comma-separated STUN servers (default: derived from --server)");
  // Compared with the text "false", so a variable that is unset, or not consulted, leaves the
  // switch on.
  fs.boolVar(&cfg.PortMap, "portmap", env("portmap") != "false", "ask the router for a UDP port mapping");
  fs.stringVar(&cfg.UIAddr, "ui-addr", env("ui-addr"), "settings page address (loopback only)");
  fs.boolVar(&cfg.Tray, "tray", env("tray") != "false",
             "show the tray or menu-bar icon (Windows, macOS, desktop Linux)");
}

}  // namespace

// Call it after fs.parse, since entries are skipped by what the command line has set.
Status ApplyConfigFile(FlagSet& fs, const std::string& path, bool inDataDir) {
  // readBounded opens, reads at most limit+1 bytes and closes on every way out.
  auto data = readBounded(path, kMaxConfigFileSize);
  if (!data) {
    // The error is rebuilt with the wording ParseConfigFile uses for oversized content, with the
    // path added, so both ways of passing the limit read alike.
    if (data.error().is(ErrorKind::TooLarge))
      return fail(Error(fmt::format("config file larger than {} KB", kMaxConfigFileSize / 1024), ErrorKind::TooLarge)
                      .wrap(path));
    return fail(data.error());
  }
  auto entries = ParseConfigFile(std::string_view(*data));
  if (!entries) return fail(entries.error().wrap(path));
  return applyEntries(fs, path, *entries, inDataDir, true);
}

Result<Config> SettingsFolderConfig(std::string_view content, const std::string& path) {
  auto entries = ParseConfigFile(content);
  if (!entries) return fail(entries.error().wrap(path));
  FlagSet fs{"config"};
  Config cfg;
  std::string configPath, stunText;
  // A private flag set without environment values, together with skipGiven false below, makes the
  // result depend on the file's content alone, apart from the home folder used for "~".
  defineCommonFlags(fs, cfg, configPath, stunText, false);
  if (auto st = applyEntries(fs, path, *entries, true, false); !st) return fail(st.error());
  cfg.STUN = splitSTUNList(stunText);
  cfg.PublicDirPinned = !cfg.PublicDir.empty();
  cfg.ConfigFile = path;
  return cfg;
}

Result<std::string> DefaultDataDir() {
  auto home = homeDir();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  return pathJoin(*home, "Ambrel", "settings");
}

Result<std::string> DefaultPublicDir() {
  auto home = homeDir();
  if (!home) return fail(home.error().wrap("resolve home dir"));
  return pathJoin(*home, "Ambrel", "public");
}

Status Defaults(Config& cfg) {
  // Must come before PublicDir is filled in below. A second call on the same cfg would take the
  // filled-in folder for a pinned one.
  cfg.PublicDirPinned = !cfg.PublicDir.empty();
  if (cfg.Server.empty()) cfg.Server = defaultServer();
  // Needs the final Server, as the first entry of the list is built from its host.
  if (cfg.STUN.empty()) cfg.STUN = STUNServers(cfg.Server);
  if (cfg.DataDir.empty()) {
    auto d = DefaultDataDir();
    if (!d) return fail(d.error());
    cfg.DataDir = *d;
  }
  if (cfg.PublicDir.empty()) {
    // The saved choice is looked up by settings folder, so DataDir has to be settled first.
    std::string saved = SavedPublicDir(cfg.DataDir);
    if (!saved.empty()) {
      cfg.PublicDir = saved;
    } else {
      auto d = DefaultPublicDir();
      if (!d) return fail(d.error());
      cfg.PublicDir = *d;
    }
  }
  if (cfg.PreviewAddr.empty()) cfg.PreviewAddr = kDefaultPreviewAddr;
  if (cfg.UIAddr.empty()) cfg.UIAddr = kDefaultUIAddr;
  // The fields stay filled in even when this check fails. The preview and settings page addresses
  // have checks of their own, which are not run here.
  return CheckServerURL(cfg.Server);
}

// "a, ,b" gives "a" and "b". Text of nothing but commas and spaces gives an empty list, for which
// Defaults then derives one.
std::vector<std::string> splitSTUNList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : split(text, ",")) {
    std::string_view t = trimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> STUNServers(std::string_view serverURL) {
  std::string host = urlHostname(serverURL);
  if (host.empty()) return {publicStunServer()};
  return {"stun:" + joinHostPort(host, "3478"), publicStunServer()};
}

namespace {

// 198.18.0.0/15: set aside for benchmarking networks and never routed on the
// internet; the test worlds in network namespaces keep their service there.
bool isTestNetworkIP(std::string_view host) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  std::string h(host);
  if (std::sscanf(h.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return false;
  // The pattern takes numbers up to 999, so matching it does not yet make the text an address.
  if (!isIPLiteral(host)) return false;
  return a == 198 && (b == 18 || b == 19);
}

}  // namespace

// Judges the text of the host alone; a name other than "localhost" is not looked up, even if it
// leads to this computer.
bool localServiceHost(std::string_view hostname) {
  return equalFold(hostname, "localhost") || isLoopbackIP(hostname) || isTestNetworkIP(hostname);
}

Status CheckServerURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return fail(fmt::format("invalid service address {}: {}", quote(url), u.error().message()), ErrorKind::Invalid);
  if (!u->hasAuthority || u->hostname().empty())
    return fail(fmt::format("invalid service address {}: it names no host", quote(url)), ErrorKind::Invalid);
  if (u->scheme == "https") return ok();
  if (u->scheme == "http" && localServiceHost(u->hostname())) return ok();
  if (u->scheme == "http")
    return fail(fmt::format("service address {} is plain http: the node's registration, sign-in keys and uploads "
                            "would travel unencrypted; use its https address (plain http is only for a service on "
                            "this computer, such as http://127.0.0.1:8080)",
                            quote(redactURL(url))),
                ErrorKind::Invalid);
  return fail(fmt::format("service address {} is not an https address", quote(redactURL(url))), ErrorKind::Invalid);
}

Status CheckPreviewAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(fmt::format("invalid preview address {}: {}", quote(addr), hp.error().message()), ErrorKind::Invalid);
  if (hp->host == "localhost" || isLoopbackIP(hp->host)) return ok();
  return fail(fmt::format("preview address {} is not loopback; the preview must stay local", quote(addr)),
              ErrorKind::Invalid);
}

Status CheckUIAddr(std::string_view addr) {
  // "off" carries no port, so it has to be recognised before the address is split.
  if (addr == "off") return ok();
  auto hp = splitHostPort(addr);
  if (!hp)
    return fail(fmt::format("invalid settings page address {}: {}", quote(addr), hp.error().message()),
                ErrorKind::Invalid);
  if (hp->host == "localhost" || isLoopbackIP(hp->host)) return ok();
  return fail(fmt::format("settings page address {} is not loopback; the settings page only ever listens on loopback",
                          quote(addr)),
              ErrorKind::Invalid);
}

// ---- migration of the legacy settings folder ----

namespace {

// Uses lstat so that a symbolic link counts as a link and not as the file it points to; the
// migration passes over links and folders.
bool isRegularNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies one file into a new file (0600) that must not exist yet. The copy is
// written under a temporary name and linked into place, so a failure never
// leaves a half-written file under the real name.
Status copyNewFile(const std::string& from, const std::string& to) {
  auto data = readFile(from);
  if (!data) return fail(data.error());
  // The temporary file sits in the target's own folder because a hard link cannot cross file
  // systems.
  std::string tmpl = pathJoin(dirName(to), "." + baseName(to) + ".migrateXXXXXX");
  // mkostemp writes the chosen name into its argument, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", tmpl));
  std::string tmp(name.data());
  auto cleanup = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return cleanup(errnoError(errno, "chmod", tmp));
  std::string_view rest = *data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same remainder is tried again. A short
      // write is handled by remove_prefix below.
      if (errno == EINTR) continue;
      return cleanup(errnoError(errno, "write", tmp));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The content is flushed to disk before link gives it the real name.
  if (::fsync(fd) != 0) return cleanup(errnoError(errno, "sync", tmp));
  int cfd = fd;
  // Marks the descriptor as gone, so that cleanup does not close it a second time when close
  // reports an error.
  fd = -1;
  if (::close(cfd) != 0) return cleanup(errnoError(errno, "close", tmp));
  // link() fails when the target appeared meanwhile: never overwrite.
  if (::link(tmp.c_str(), to.c_str()) != 0) {
    // Saved at once, since unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    // A file that is already there is kept and counts as success.
    if (e == EEXIST) return ok();
    return fail(errnoError(e, "link", to));
  }
  ::unlink(tmp.c_str());
  return ok();
}

}  // namespace

Result<std::string> migrateDataDirFrom(const std::string& legacy, const std::string& target) {
  // The identity file decides whether there is anything to do: the old folder must have one and
  // the new folder must not. After a completed move the new folder has it, so later calls give an
  // empty string.
  if (!fileExists(pathJoin(legacy, kIdentityJson)) || fileExists(pathJoin(target, kIdentityJson))) return std::string();
  if (auto st = mkdirAll(dirName(target), 0755); !st) return fail(st.error());
  struct stat st;
  // The whole folder is renamed only when nothing exists at the target. If the rename fails, as it
  // does between file systems, the files are copied one by one below.
  if (::lstat(target.c_str(), &st) != 0 && ::rename(legacy.c_str(), target.c_str()) == 0) return legacy;

  auto wrapErr = [&](const Error& e) {
    return Error(fmt::format("move settings from {} to {}: {}", legacy, target, e.message()), e.kind());
  };
  if (auto s = mkdirAll(target, 0700); !s) return fail(wrapErr(s.error()));
  DIR* d = ::opendir(legacy.c_str());
  if (!d) return fail(wrapErr(errnoError(errno, "open", legacy)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and read before closedir can change it.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(wrapErr(errnoError(readErr, "readdir", legacy)));
  // The identity goes last: a migration that stops half-way is tried again at
  // the next start, since the new folder then has no identity yet.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    bool ai = a == kIdentityJson, bi = b == kIdentityJson;
    // When just one of the two is the identity, a goes first exactly if b is that one.
    if (ai != bi) return bi;
    return a < b;
  });
  for (const auto& n : names) {
    std::string from = pathJoin(legacy, n), to = pathJoin(target, n);
    if (!isRegularNoFollow(from)) continue;
    struct stat ts;
    // A file already in the new folder wins, which also lets a repeated attempt pass over what an
    // earlier one copied.
    if (::lstat(to.c_str(), &ts) == 0) continue;
    if (auto s = copyNewFile(from, to); !s) return fail(wrapErr(s.error()));
  }
  // The old folder is kept under a new name, so whatever was not copied can still be found there.
  std::string moved = legacy + "-moved-to-Ambrel-settings";
  if (::rename(legacy.c_str(), moved.c_str()) != 0) {
    Error e = errnoError(errno, "rename", legacy);
    return fail(fmt::format("settings copied to {}, but the old folder {} could not be renamed: {}", target, legacy,
                            e.message()));
  }
  return legacy;
}

Result<std::string> MigrateDataDir() {
  auto cfgDir = userConfigDir();
  // Without a configuration or home folder there is nothing to move, which counts as "nothing
  // moved" and not as an error.
  if (!cfgDir) return std::string();
  auto target = DefaultDataDir();
  if (!target) return std::string();
  return migrateDataDirFrom(pathJoin(*cfgDir, "AmbrelNode"), *target);
}

// ---- resolution ----

Result<Config> resolveConfig(std::string_view command, const std::vector<std::string>& args,
                             const std::function<void(FlagSet&)>& extraFlags) {
  FlagSet fs{std::string(command)};
  // The command's own flags go in first; one that shares a name with a common flag makes
  // defineCommonFlags throw.
  if (extraFlags) extraFlags(fs);
  Config cfg;
  std::string configPath, stunText;
  defineCommonFlags(fs, cfg, configPath, stunText, true);

  // Has to precede the config file: it yields --config and --data-dir, and records which flags win
  // over the file.
  if (auto st = fs.parse(args); !st) return fail(st.error());

  if (!configPath.empty()) {
    // A file named explicitly may set data-dir, and on this path no migration is tried.
    if (auto st = ApplyConfigFile(fs, configPath, false); !st) return fail(st.error());
    cfg.ConfigFile = configPath;
  } else {
    // Still empty means that neither a flag nor the environment chose a folder; only then is the
    // legacy one moved.
    if (cfg.DataDir.empty()) {
      auto moved = MigrateDataDir();
      if (!moved) {
        // A failed move is reported, but the command goes on with the default folder.
        std::fprintf(stderr, "ambrelnode: could not move the settings folder: %s\n", moved.error().message().c_str());
      } else if (!moved->empty()) {
        std::fprintf(stderr, "Moved Ambrel Node's settings from %s to ~/Ambrel/settings.\n", moved->c_str());
      }
      // Settled here and not left to Defaults, because the config file is looked for inside this
      // folder.
      auto d = DefaultDataDir();
      if (!d) return fail(d.error());
      cfg.DataDir = *d;
    }
    std::string inDir = pathJoin(cfg.DataDir, kConfigFileName);
    if (fileExists(inDir)) {
      if (auto st = ApplyConfigFile(fs, inDir, true); !st) return fail(st.error());
      cfg.ConfigFile = inDir;
    }
  }
  // Split only now, as the config file may have replaced the text.
  cfg.STUN = splitSTUNList(stunText);
  if (auto st = Defaults(cfg); !st) return fail(st.error());
  return cfg;
}

}  // namespace ambrel
