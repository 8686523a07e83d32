// The command table of the executable and the commands that are not `run`.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/deps.h"
#include "base/error.h"

namespace ambrel {

using Args = std::vector<std::string>;
using CommandFn = std::function<Status(const Args&)>;

struct Command {
  std::string name;   // matched exactly, case-sensitively
  std::string usage;  // one help line; empty hides the row from the usage text
  CommandFn run;
};

// The table, in its order, each row bound to `deps` (which must outlive it).
std::vector<Command> commandTable(Deps& deps);

// The usage text as printed to standard error.
std::string usageText(const std::vector<Command>& table);
// The entry point: argv without the program name. Prints to deps.out/err.
int runMain(const Args& args, Deps& deps);

// Lines `version` prints after "ambrelnode v1.14".
const std::vector<std::string>& aboutLines();

// The commands (exposed for tests).
Status runCommand(const Args& args, Deps& deps);
Status versionCommand(const Args& args, std::FILE* out);
Status windowCommand(const Args& args);
Status statusCommand(const Args& args, Deps& deps);
Status publishCommand(const Args& args, std::FILE* out);
Status keepawakeCommand(const Args& args, std::FILE* out);
Status autostartCommand(const Args& args, Deps& deps);
Status uiCommand(const Args& args, Deps& deps);
Status forgetIdentityCommand(const Args& args, Deps& deps);
Status publicCmd(const Args& args, std::FILE* out);
Status exampleCmd(const Args& args, std::FILE* out);
Status folderCmd(const Args& args, std::FILE* out);
Status logCommand(const Args& args, std::FILE* out);

}  // namespace ambrel
