/*
 * Turns the words of a command line into one command's run and an exit code. A single table binds
 * command names to functions over the shared Deps, and it serves both the lookup and the help
 * text, so the two cannot disagree about names that carry a usage line. Control goes from runMain
 * through the table to the matching row, whose Status comes back either to be printed as an error
 * or to end the run quietly. Both output streams are flushed before runMain returns.
 */
#include <cstdio>

#include "app/commands.h"
#include "base/strings.h"
#include "config/build_info.h"

namespace ambrel {

// Row order is the order of the help text. Rows that take `d` see later changes to it, while `out`
// is copied here, so d.out must be set before the table is built.
std::vector<Command> commandTable(Deps& d) {
  auto out = d.out;
  return {
      {"run", "run              start the node and keep running", [&d](const Args& a) { return runCommand(a, d); }},
      {"status", "status           print ID, folders, publish state, server view",
       [&d](const Args& a) { return statusCommand(a, d); }},
      {"publish", "publish on|off   put the public folder online, or take it offline",
       [out](const Args& a) { return publishCommand(a, out); }},
      {"folder", "folder [path]    show the public folder, or choose a new one (applies at next start)",
       [out](const Args& a) { return folderCmd(a, out); }},
      {"keepawake", "keepawake on|off keep the system from sleeping while published",
       [out](const Args& a) { return keepawakeCommand(a, out); }},
      {"autostart", "autostart on|off start Ambrel Node when you log in (desktop systems)",
       [&d](const Args& a) { return autostartCommand(a, d); }},
      {"forget-identity",
       "forget-identity  give up this address for good (with --yes); the next start gets a new one",
       [&d](const Args& a) { return forgetIdentityCommand(a, d); }},
      {"example", "example          write the built-in example site into an empty public folder",
       [out](const Args& a) { return exampleCmd(a, out); }},
      {"ui", "ui               open the settings page in the browser (node must be running)",
       [&d](const Args& a) { return uiCommand(a, d); }},
      {"public", "public           list exactly what visitors can fetch (and what is hidden)",
       [out](const Args& a) { return publicCmd(a, out); }},
      {"log", "log [-n N]       show the last N logged visits (default 20)",
       [out](const Args& a) { return logCommand(a, out); }},
      {"export", "export <file>    write identity, state and the public folder to one archive",
       [](const Args&) -> Status {
         return fail("the export command is not available in this build yet", ErrorKind::Unavailable);
       }},
      {"restore", "restore <file>   restore an export (refuses to replace an identity without --force)",
       [](const Args&) -> Status {
         return fail("the restore command is not available in this build yet", ErrorKind::Unavailable);
       }},
      {"version", "version          print the version", [out](const Args& a) { return versionCommand(a, out); }},
      {"window", "", [](const Args& a) { return windowCommand(a); }},
  };
}

const std::vector<std::string>& aboutLines() {
  // Built on the first call and kept from then on, so the returned reference stays valid for
  // callers.
  static const std::vector<std::string> lines = {
      "Ambrel Node publishes a folder on this computer as a website.",
      "Downloads: https://ambrel.net/download",
      "This build is made on the open-source core of Ambrel Node, published at https://github.com/ambrel/ambrelnode",
      "Updates: `ambrelnode status` says when a newer release exists.",
  };
  return lines;
}

std::string usageText(const std::vector<Command>& table) {
  std::string out =
      "Usage: ambrelnode <command> [flags]\n\nCommands (none at all also means run \u2014 double-clicking the file "
      "works):\n";
  // Rows with an empty usage, such as `window`, are left out of the help but can still be run by
  // name.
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

// Exit codes are 0 for success or help, 1 for a command that failed and 2 for a name not in the
// table.
int runMain(const Args& args, Deps& deps) {
  const auto table = commandTable(deps);
  std::FILE* out = deps.out;
  std::FILE* err = deps.err;
  auto finish = [&](int code) {
    std::fflush(out);
    std::fflush(err);
    return code;
  };
  // Help is recognised only as the first word: `help` prints the usage, while in `status --help`
  // the flag is handed to the status command.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    std::fputs(usageText(table).c_str(), err);
    return finish(0);
  }
  std::string name = args.empty() ? "run" : args[0];
  // The empty case is split off because begin() + 1 is not valid on an empty vector. For `publish
  // on`, name is "publish" and rest holds just "on".
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  // Points into `table`, which must stay alive and unchanged until the command has run.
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
  // Normal output is flushed before the error is written, so the two keep their order when both
  // streams go to the same place.
  std::fflush(out);
  if (!st) {
    std::string msg = "ambrelnode: " + st.error().message() + "\n";
    std::fputs(msg.c_str(), err);
    return finish(1);
  }
  return finish(0);
}

}  // namespace ambrel
