// The command table of the executable and the process-wide hooks that the
// desktop integration and later modules fill while the program initialises.
//
// Adding a command's implementation: put a .cpp file in src/app holding
//   static ambrel::CommandRegistration reg("run", &runCommand);
// The object files of src/app are all linked, so the registration runs before
// main; the row keeps its place and usage line in the table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace ambrel {

class Identity;

using Args = std::vector<std::string>;
using CommandFn = std::function<Status(const Args&)>;

struct Command {
  std::string name;   // matched exactly, case-sensitively
  std::string usage;  // one help line; empty hides the row from the usage text
  CommandFn run;
};

// Supplies the operation of a named row (before main runs). A row whose
// operation was never supplied fails with "the <name> command is not
// available in this build yet".
struct CommandRegistration {
  CommandRegistration(std::string name, CommandFn fn);
};

// The table in use, built by buildCommandTable().
std::vector<Command>& commandTable();
// The core rows (run ... version) with their registered operations.
std::vector<Command> coreCommands();
// Inserts a row directly after the named one (appended when it is missing).
void insertCommandAfter(std::vector<Command>& table, std::string_view after, Command row);
// Core table, then the desktop integration's rows and hooks.
void buildCommandTable();
// What the desktop build adds: keepawake, autostart, ui, window rows; about
// lines, usage suffix, edition, --ui-addr/--tray, status lines, chat script.
void installDesktopIntegration(std::vector<Command>& table);

// The usage text as printed to standard error.
std::string usageText(const std::vector<Command>& table);
// The entry point: argv without the program name. Prints to the given streams.
int runMain(const Args& args, std::FILE* out, std::FILE* err);

// Lines `version` prints after "ambrelnode v1.14".
std::vector<std::string>& aboutLines();
// Inserted into the usage heading after "none at all also means run".
std::string& usageSuffix();

// ---- hooks (empty in the core build) ----

// Run by the run command after the state files are prepared.
std::vector<std::function<void(const Config&)>>& runHooks();
// Run by status after its "Active here" lines; they print their own lines.
std::vector<std::function<void(const Config&, std::FILE* out)>>& statusHooks();
// Whether a node using this configuration is running and answering.
std::function<bool(const Config&)>& isRunning();
// Single-instance hand-over: true when another running node took over.
std::function<bool(const Config&)>& handOver();

// The desktop session of a run; its types belong to the run command and the
// desktop module, which define RunEnv and DesktopSession.
struct RunEnv;
class DesktopSession;
std::function<std::shared_ptr<DesktopSession>(RunEnv&)>& newSession();

// Whether start at login is on (the autostart integration); empty when this
// build has none, and then status prints it as off.
std::function<Result<bool>()>& autostartEnabled();

// The release check as status uses it.
struct ReleaseCheck {
  bool updateAvailable = false;
  std::string latest;
  std::string url;
};
std::function<Result<ReleaseCheck>(const ContextPtr&, const Config&)>& releaseCheck();

// The service's view of this node as status uses it.
struct ServerNodeStatus {
  bool online = false;
  SysTime lastSeen{};
  std::string address;  // may be empty
};
std::function<Result<ServerNodeStatus>(const ContextPtr&, const Config&, const Identity&)>& serverStatus();

// Commands built here (exposed for tests).
Status versionCommand(const Args& args, std::FILE* out);
Status windowCommand(const Args& args);
Status statusCommand(const Args& args, std::FILE* out);
Status publishCommand(const Args& args, std::FILE* out);
Status keepawakeCommand(const Args& args, std::FILE* out);
Status forgetIdentityCommand(const Args& args, std::FILE* out);

}  // namespace ambrel
