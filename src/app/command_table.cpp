#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/commands.h"
#include "base/strings.h"
#include "config/build_info.h"

namespace ambrel {

namespace {

std::map<std::string, CommandFn, std::less<>>& registry() {
  static std::map<std::string, CommandFn, std::less<>> r;
  return r;
}

CommandFn notYetAvailable(std::string name) {
  return [name](const Args& args) -> Status {
    // The node itself still takes its flags, so that --help lists them.
    if (name == "run") {
      if (auto cfg = resolveConfig(name, args); !cfg) return fail(cfg.error());
    }
    return fail(fmt::format("the {} command is not available in this build yet", name), ErrorKind::Unavailable);
  };
}

Command row(std::string name, std::string usage) {
  auto& reg = registry();
  auto it = reg.find(name);
  CommandFn fn = it != reg.end() ? it->second : notYetAvailable(name);
  return Command{std::move(name), std::move(usage), std::move(fn)};
}

}  // namespace

CommandRegistration::CommandRegistration(std::string name, CommandFn fn) {
  auto [it, inserted] = registry().emplace(name, std::move(fn));
  if (!inserted) throw std::logic_error("command registered twice: " + name);
}

std::vector<Command>& commandTable() {
  static std::vector<Command> table;
  return table;
}

std::vector<Command> coreCommands() {
  return {
      row("run", "run              start the node and keep running"),
      row("status", "status           print ID, folders, publish state, server view"),
      row("publish", "publish on|off   put the public folder online, or take it offline"),
      row("folder", "folder [path]    show the public folder, or choose a new one (applies at next start)"),
      row("forget-identity",
          "forget-identity  give up this address for good (with --yes); the next start gets a new one"),
      row("example", "example          write the built-in example site into an empty public folder"),
      row("public", "public           list exactly what visitors can fetch (and what is hidden)"),
      row("log", "log [-n N]       show the last N logged visits (default 20)"),
      row("export", "export <file>    write identity, state and the public folder to one archive"),
      row("restore", "restore <file>   restore an export (refuses to replace an identity without --force)"),
      row("version", "version          print the version"),
  };
}

// Rows the desktop integration adds; their operations come from the registry.
Command desktopRow(std::string name, std::string usage) { return row(std::move(name), std::move(usage)); }

void insertCommandAfter(std::vector<Command>& table, std::string_view after, Command r) {
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->name == after) {
      table.insert(it + 1, std::move(r));
      return;
    }
  }
  table.push_back(std::move(r));
}

void buildCommandTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& table = commandTable();
    table = coreCommands();
    installDesktopIntegration(table);
  });
}

std::vector<std::string>& aboutLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::string& usageSuffix() {
  static std::string s;
  return s;
}

std::string usageText(const std::vector<Command>& table) {
  std::string out = "Usage: ambrelnode <command> [flags]\n\nCommands (none at all also means run" + usageSuffix() + "):\n";
  for (const auto& c : table)
    if (!c.usage.empty()) out += "  " + c.usage + "\n";
  out += "\nFlags for every command (environment variable in parentheses):\n";
  for (const auto& l : flagHelpLines()) out += "  " + l + "\n";
  out +=
      "\nA config file holds the same settings as \"key = value\" lines, by flag name\n"
      "without the dashes in front (for example: public-dir = /srv/site). Flags\n"
      "win over environment variables, which win over the config file.\n";
  return out;
}

int runMain(const Args& args, std::FILE* out, std::FILE* err) {
  const auto& table = commandTable();
  auto finish = [&](int code) {
    std::fflush(out);
    std::fflush(err);
    return code;
  };
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    std::fputs(usageText(table).c_str(), err);
    return finish(0);
  }
  std::string name = args.empty() ? "run" : args[0];
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  const Command* cmd = nullptr;
  for (const auto& c : table) {
    if (c.name == name) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) {
    std::string msg = "ambrelnode: unknown command " + quote(name) + "\n\n" + usageText(table);
    std::fputs(msg.c_str(), err);
    return finish(2);
  }
  Status st = cmd->run(rest);
  std::fflush(out);
  if (!st) {
    std::string msg = "ambrelnode: " + st.error().message() + "\n";
    std::fputs(msg.c_str(), err);
    return finish(1);
  }
  return finish(0);
}

// ---- hooks ----

std::vector<std::function<void(const Config&)>>& runHooks() {
  static std::vector<std::function<void(const Config&)>> h;
  return h;
}

std::vector<std::function<void(const Config&, std::FILE*)>>& statusHooks() {
  static std::vector<std::function<void(const Config&, std::FILE*)>> h;
  return h;
}

std::function<bool(const Config&)>& isRunning() {
  static std::function<bool(const Config&)> h;
  return h;
}

std::function<bool(const Config&)>& handOver() {
  static std::function<bool(const Config&)> h;
  return h;
}

std::function<std::shared_ptr<DesktopSession>(RunEnv&)>& newSession() {
  static std::function<std::shared_ptr<DesktopSession>(RunEnv&)> h;
  return h;
}

std::function<Result<bool>()>& autostartEnabled() {
  static std::function<Result<bool>()> h;
  return h;
}

std::function<Result<ReleaseCheck>(const ContextPtr&, const Config&)>& releaseCheck() {
  static std::function<Result<ReleaseCheck>(const ContextPtr&, const Config&)> h;
  return h;
}

std::function<Result<ServerNodeStatus>(const ContextPtr&, const Config&, const Identity&)>& serverStatus() {
  static std::function<Result<ServerNodeStatus>(const ContextPtr&, const Config&, const Identity&)> h;
  return h;
}

}  // namespace ambrel
