// The small state files of the settings folder: one value each, read with
// white space trimmed; a missing, unreadable or out-of-range file gives the
// default, and no load ever fails. Saves go through writeFileAtomic (0600) and
// return the file system's error unchanged; they do not create the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace ambrel {

inline constexpr int kDefaultMaxVisits = 32;
inline constexpr int kMinMaxVisits = 1;
inline constexpr int kMaxMaxVisits = 200;
inline constexpr int kMinUDPPort = 1024;
inline constexpr int kMaxUDPPort = 65535;

// published: "on"/"off"; only "off" unpublishes; default published.
bool LoadPublished(const std::string& dataDir);
Status SavePublished(const std::string& dataDir, bool on);
// Writes published when it does not exist: off for a new (created or
// restored) identity, on otherwise. An existing file is left alone.
Status EnsurePublishDefault(const std::string& dataDir, bool newIdentity);

// keepawake: only "off" turns it off; default on.
bool LoadKeepAwake(const std::string& dataDir);
Status SaveKeepAwake(const std::string& dataDir, bool on);

// visitlimit: 1..200, default 32.
int LoadMaxVisits(const std::string& dataDir);
Status SaveMaxVisits(const std::string& dataDir, int n);

// webrtc_port: 1024..65535, 0 when none.
int LoadUDPPort(const std::string& dataDir);
Status SaveUDPPort(const std::string& dataDir, int port);

// public_dir: the saved choice of public folder, "" when none.
std::string SavedPublicDir(const std::string& dataDir);
Status SavePublicDir(const std::string& dataDir, const std::string& path);

// inbox_dir: the Inbox folder chosen on the settings page (written by the
// Inbox), "" when none; then the Inbox is ~/Ambrel/Inbox.
std::string SavedInboxDir(const std::string& dataDir);

// address: the node's public address, accepted only with an http(s) scheme.
std::string SavedAddress(const std::string& dataDir);
// Does nothing for an empty address or the one already saved.
Status SaveAddress(const std::string& dataDir, const std::string& address);

// displaced: the marker that another copy of this node was running.
struct DisplacedMarker {
  bool present = false;
  std::optional<SysTime> since;  // empty when the content is not a valid time
};
DisplacedMarker Displaced(const std::string& dataDir);
Status MarkDisplaced(const std::string& dataDir);  // now, UTC, RFC 3339
Status ClearDisplaced(const std::string& dataDir);  // a missing file is success

// README.txt (0644) written when it does not exist; failures are ignored.
void EnsureSettingsReadme(const std::string& dataDir);
// The README text (926 bytes).
std::string_view settingsReadmeText();

// "http://host:port/" of a listen address; loopback IPs shown as localhost.
std::string LocalURL(std::string_view listenAddr);

// The 8-character node ID in a public address (first host label or last path
// segment), or "".
std::string nodeIDFromAddress(std::string_view address);

}  // namespace ambrel
