// Single instance: a second start with the same settings folder finds the
// node already running through its settings page, and asks it to show its
// window instead of starting again.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace ambrel {

// The settings page URL of a node that runs with this configuration and
// answers within 2 seconds, carrying a one-time code the node has just made
// (good once, for about a minute; never the key); nullopt when there is none.
std::optional<std::string> RunningNode(const Config& cfg);

// Asks the running node to show its settings window (its answer is not
// examined; only a failure to ask is an error).
Status AskToShow(const Config& cfg);

// The run command's hand-over: when a node already runs, prints the two
// lines (and a failure to raise it) to `out` and gives true.
bool handOver(const Config& cfg, std::FILE* out);

}  // namespace ambrel
