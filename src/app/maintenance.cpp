// The maintenance commands that look at or change the node's state: version,
// window, status, publish, keepawake, autostart, ui, forget-identity.
#include <cstdio>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/settings_lock.h"
#include "base/strings.h"
#include "desktop/system.h"
#include "base/files.h"
#include "config/build_info.h"
#include "config/state.h"
#include "identity/identity.h"
#include "identity/key_backup.h"

namespace ambrel {

namespace {

// Writes by length, since a string_view need not end in a zero byte.
void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

template <class... A>
void printLine(std::FILE* out, fmt::format_string<A...> f, A&&... a) {
  // Adds the line end itself, so format strings passed in carry none. Text from outside belongs in
  // an argument, not in the format, where braces would have a meaning.
  print(out, fmt::format(f, std::forward<A>(a)...) + "\n");
}

// The on/off word a command takes first; anything else is not one.
std::optional<bool> onOff(const Args& args) {
  if (args.empty()) return std::nullopt;
  // The match is exact and case-sensitive: "On" counts as neither word and leads to the usage
  // error.
  if (args[0] == "on") return true;
  if (args[0] == "off") return false;
  return std::nullopt;
}

// Flags left after the on/off word. The empty case is handled apart because begin() + 1 would be
// invalid there.
Args afterFirst(const Args& args) { return args.empty() ? Args{} : Args(args.begin() + 1, args.end()); }

}  // namespace

// Arguments are ignored and no configuration is resolved, so a broken config file cannot stop the
// version from printing.
Status versionCommand(const Args&, std::FILE* out) {
  printLine(out, "{} {}", kProgramName, kVersion);
  for (const auto& l : aboutLines()) printLine(out, "{}", l);
  return ok();
}

Status windowCommand(const Args& args) {
  if (!args.empty()) return fail("the separate window helper exists only on macOS", ErrorKind::Unavailable);
  return fail("usage: ambrelnode window <settings-page-url>", ErrorKind::Invalid);
}

// Prints what is known locally first, then asks the service. Only a configuration that does not
// resolve or an identity that fails to load for a reason other than absence makes the command
// fail; trouble with the network just changes the text of a line.
Status statusCommand(const Args& args, Deps& deps) {
  std::FILE* out = deps.out;
  auto cfg = resolveConfig("status", args);
  if (!cfg) return fail(cfg.error());

  std::optional<Identity> id;
  // Three outcomes are kept apart: a loaded identity, which may not be registered yet; none at
  // all, which is normal before the first run; and an identity that exists but cannot be loaded,
  // which ends the command.
  if (auto loaded = identity::Load(cfg->DataDir)) {
    id = std::move(*loaded);
    if (!id->NodeID.empty())
      printLine(out, "Node ID:        {}", id->NodeID);
    else
      printLine(out, "Node ID:        not registered yet");
  } else if (loaded.error().is(ErrorKind::NotExist)) {
    printLine(out, "Identity:       none yet (run `ambrelnode run` first)");
  } else {
    return fail(loaded.error());
  }

  printLine(out, "Public folder:  {}", cfg->PublicDir);
  printLine(out, "Settings folder: {}", cfg->DataDir);
  if (!cfg->ConfigFile.empty())
    printLine(out, "Config file:    {}", cfg->ConfigFile);
  else
    printLine(out, "Config file:    none (optional: {})", pathJoin(cfg->DataDir, kConfigFileName));
  printLine(out, "Local preview:  {}", LocalURL(cfg->PreviewAddr));
  printLine(out, "Published:      {}", LoadPublished(cfg->DataDir) ? "yes" : "no");

  // Printed only when the data folder records that another copy took over; the time is added when
  // it is known.
  if (auto d = Displaced(cfg->DataDir); d.present) {
    std::string since = d.since ? " since " + formatLocal(*d.since, "%Y-%m-%d %H:%M") : "";
    printLine(out, "Active here:    no \u2014 another copy of this node was already running{};", since);
    printLine(out,
              "                this one stays offline. To run it here: quit the other copy, then restart Ambrel "
              "Node here.");
  }
  std::fputs(LoadKeepAwake(cfg->DataDir) ? "Keep awake:     on (while published)\n" : "Keep awake:     off\n", out);
  // A failed query is shown as off, the same as a real "off".
  auto autostart = deps.system->autostartEnabled();
  std::fputs(autostart && *autostart ? "Start at login: on\n" : "Start at login: off\n", out);

  struct stat st;
  // Only existence is tested: the page's content is not read, and a stat that fails for whatever
  // reason counts as no page.
  if (::stat(pathJoin(cfg->PublicDir, "offline.html").c_str(), &st) == 0)
    printLine(out, "Offline page:   configured (offline.html)");
  else
    printLine(out, "Offline page:   none (visitors see the plain offline notice)");
  // The local part is pushed out before the network calls, which may take up to ten seconds, so
  // the user is not left with a blank screen.
  std::fflush(out);

  // The release check and the server query share one time limit.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  // Runs first and draws on the shared limit: if it takes seven seconds, the server query has
  // three left.
  auto rel = deps.releaseCheck(ctx, *cfg);
  if (!rel)
    printLine(out, "Version:        {} (could not check for updates)", kVersion);
  else if (rel && rel->updateAvailable)
    printLine(out, "Version:        {}; update available: {}, {}", kVersion, rel->latest, rel->url);
  else
    printLine(out, "Version:        {}", kVersion);

  // Without a node ID there is nothing to ask about, so only the server's name is printed.
  if (id && !id->NodeID.empty()) {
    auto s = deps.serverStatus(ctx, *cfg, *id);
    if (!s) {
      printLine(out, "Server:         {} \u2014 unreachable ({})", cfg->Server, s.error().message());
    } else {
      if (s->online)
        printLine(out, "Server:         {} \u2014 node online", cfg->Server);
      else
        printLine(out, "Server:         {} \u2014 node offline, last seen {}", cfg->Server, formatRFC3339Local(s->lastSeen));
      std::string address = s->address;
      // When the service names no address, one is built from the server and the ID: "S/" and "abc"
      // give "S/abc/". One trailing slash is removed first to avoid a double one.
      if (address.empty()) {
        std::string base = cfg->Server;
        if (!base.empty() && base.back() == '/') base.pop_back();
        address = base + "/" + id->NodeID + "/";
      }
      printLine(out, "Address:        {}", address);
    }
  } else {
    printLine(out, "Server:         {}", cfg->Server);
  }
  cancel();
  return ok();
}

// Changes only the saved setting and does not contact a node itself. The word is checked before
// the flags are resolved, so a missing on or off gives the usage line first.
Status publishCommand(const Args& args, std::FILE* out) {
  auto on = onOff(args);
  if (!on) return fail("usage: ambrelnode publish on|off", ErrorKind::Invalid);
  auto cfg = resolveConfig("publish", afterFirst(args));
  if (!cfg) return fail(cfg.error());
  // Loaded only as a check: publishing is refused where no node has been set up, and nothing is
  // saved then.
  if (auto id = identity::Load(cfg->DataDir); !id) return fail(id.error().wrap("no node here yet (run `ambrelnode run` first)"));
  if (auto st = SavePublished(cfg->DataDir, *on); !st) return st;
  if (*on) {
    printLine(out, "Published. A running node goes online within seconds;");
    printLine(out, "otherwise it will be online the next time it runs.");
  } else {
    printLine(out, "Unpublished. A running node goes offline within seconds.");
    printLine(out, "The local preview keeps working.");
  }
  return ok();
}

Status keepawakeCommand(const Args& args, std::FILE* out) {
  auto on = onOff(args);
  if (!on) return fail("usage: ambrelnode keepawake on|off", ErrorKind::Invalid);
  auto cfg = resolveConfig("keepawake", afterFirst(args));
  if (!cfg) return fail(cfg.error());
  // Unlike publish, this needs no identity, so the data folder may not exist yet and has to be
  // made before saving.
  if (auto st = mkdirAll(cfg->DataDir, 0700); !st) return st;
  if (auto st = SaveKeepAwake(cfg->DataDir, *on); !st) return st;
  printLine(out, "{}", *on ? "Keep awake on: while published, the node asks the system not to sleep."
                           : "Keep awake off: the system may sleep as usual.");
  return ok();
}

Status autostartCommand(const Args& args, Deps& deps) {
  // Takes no flags: only the word.
  auto on = args.size() == 1 ? onOff(args) : std::nullopt;
  if (!on) return fail("usage: ambrelnode autostart on|off", ErrorKind::Invalid);
  // The setting goes to the system object, not to the data folder, which is why no configuration
  // is resolved here.
  if (auto st = deps.system->setAutostart(*on); !st) return st;
  printLine(deps.out, "{}", *on ? "Start at login on: Ambrel Node starts when you log in to this computer."
                                : "Start at login off.");
  return ok();
}

Status uiCommand(const Args& args, Deps& deps) {
  std::FILE* out = deps.out;
  auto cfg = resolveConfig("ui", args);
  if (!cfg) return fail(cfg.error());
  // The address carries a one-time code from the running node, never the
  // key: a browser's command line and this output are readable by others.
  if (auto url = deps.runningNode(*cfg)) {
    printLine(out, "Settings page:  {}", *url);
    if (!deps.askToShow(*cfg)) {
      if (!deps.system->openBrowser(*url))
        printLine(out, "Could not open a browser automatically; paste the URL into one.");
    }
    printLine(out, "(The link works once, within a minute; run `ambrelnode ui` again for a new one.)");
    return ok();
  }
  // The key is read only to choose between two error messages and is never printed. A missing,
  // unreadable or blank file means the node has not been started here yet.
  auto key = readFile(pathJoin(cfg->DataDir, "ui_key"));
  if (!key || trimSpace(*key).empty())
    return fail("no settings key yet \u2014 start the node once with `ambrelnode run` first");
  return fail("Ambrel Node isn't running; start it with `ambrelnode run`, which opens the settings page itself");
}

Status forgetIdentityCommand(const Args& args, Deps& deps) {
  std::FILE* out = deps.out;
  Args rest;
  bool yes = false;
  // The confirmation is picked out by hand and may stand anywhere among the arguments; everything
  // else goes on to resolveConfig as flags.
  for (const auto& a : args) {
    if (a == "--yes" || a == "-yes")
      yes = true;
    else
      rest.push_back(a);
  }
  auto cfg = resolveConfig("forget-identity", rest);
  if (!cfg) return fail(cfg.error());
  // Without the confirmation nothing is deleted. The identity is loaded just to name the node at
  // stake, and a failure to load it falls back to the general wording.
  if (!yes) {
    std::string what = "this node's address";
    if (auto id = identity::Load(cfg->DataDir); id && !id->NodeID.empty()) what = "node " + id->NodeID;
    return fail(fmt::format("this deletes the node's key for good: {} is lost and the next start gets a new address. "
                            "If you are sure, run: ambrelnode forget-identity --yes (stop the node first; "
                            "`ambrelnode export` keeps a backup)",
                            what),
                ErrorKind::Invalid);
  }
  // Must come before the deletion, so the key is not removed under a running node. Either sign is
  // enough: a node that answers for this configuration, or a settings folder in use.
  if (deps.runningNode(*cfg) || settingsFolderInUse(cfg->DataDir)) return fail("Ambrel Node is running; quit it first");
  if (auto st = ForgetIdentity(cfg->DataDir); !st) return st;
  printLine(out, "Identity deleted. The next start creates a new identity and a new address.");
  return ok();
}

}  // namespace ambrel
