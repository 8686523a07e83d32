// The settings files of an archive that decide where a restored node
// publishes, keeps visitors' messages and shares folders, and which service
// and local addresses it uses: ambrelnode.conf, public_dir, inbox_dir and
// protected.json at the top of the settings folder. An archive made by
// someone else may choose any of them, so a restore reads them first, refuses
// what the next run would refuse (or what would publish far more than the
// owner meant) before anything is written, and tells the owner what the rest
// chooses.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel::archive {

// Whether a relative name in the settings folder is one of the files above.
bool isVettedSetting(std::string_view rel);
// The most bytes kept of such a file; a longer entry is refused.
size_t vettedSettingLimit(std::string_view rel);

// The vetted files an archive holds, by name, as read from it.
struct RestoredSettings {
  std::map<std::string, std::string, std::less<>> files;
};

// Where the restore writes and what this computer already chooses.
struct RestoreTargets {
  std::string dataDir;     // the settings folder restored into
  std::string publicDir;   // the public folder restored into
  std::string home;        // the user's home folder, "" when unknown
  std::string savedInbox;  // the settings folder's inbox_dir now, "" when none
};

// Checks the settings files: the config file as the run reads it (no
// data-dir; an https service, or plain http only for a local one; loopback
// preview and settings page addresses; valid switches), every public folder
// named (the config file's public-dir, public_dir, and the folder restored
// into) by the public folder rules, the Inbox folder (not a filesystem root,
// not overlapping a public folder), and protected.json (readable; no folder
// that is a filesystem root or the home folder, or overlaps the settings
// folder, a public folder or the Inbox). Gives status lines naming every
// folder and service address the files choose ("Service:        https://..."),
// or the first refusal, whose message names the archive entry.
Result<std::vector<std::string>> VetRestoredSettings(const RestoredSettings& settings,
                                                     const RestoreTargets& targets);

}  // namespace ambrel::archive
