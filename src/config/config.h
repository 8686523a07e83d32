// The resolved configuration of a command: flags win over AMBRELNODE_*
// environment variables, which win over the config file, which wins over the
// saved choice and the built-in defaults.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/flags.h"

namespace ambrel {

struct Config {
  std::string Server;       // base URL of the service (https; http only for a local one, CheckServerURL)
  std::string DataDir;      // the settings folder
  std::string PublicDir;    // the public folder
  std::string PreviewAddr;  // host:port of the local preview
  std::string UIAddr;       // host:port of the settings page, or "off"
  std::vector<std::string> STUN;
  bool PortMap = true;
  bool Tray = false;
  std::string ConfigFile;        // the applied config file; empty when none
  bool PublicDirPinned = false;  // PublicDir came from a flag, the environment or a config file
};

// One accepted line of a config file.
struct ConfigEntry {
  std::string Key;  // lower case
  std::string Value;
  int Line = 0;  // 1-based
};

inline constexpr const char* kDefaultPreviewAddr = "127.0.0.1:7465";
inline constexpr const char* kDefaultUIAddr = "127.0.0.1:7466";
inline constexpr const char* kConfigFileName = "ambrelnode.conf";
inline constexpr size_t kMaxConfigFileSize = 64 * 1024;
inline constexpr const char* kIdentityJson = "identity.json";

// Keys a config file may set, in order: server, data-dir, public-dir,
// preview-addr, stun, portmap, ui-addr, tray.
const std::vector<std::string>& knownConfigKeys();

// The lines of the flag help printed by the usage text (without the two
// leading spaces).
const std::vector<std::string>& flagHelpLines();

// Resolves the configuration for one command. `extraFlags` defines the
// command's own flags on the same flag set (bound to the caller's variables).
Result<Config> resolveConfig(std::string_view command, const std::vector<std::string>& args,
                             const std::function<void(FlagSet&)>& extraFlags = {});

// "AMBRELNODE_" + the key in upper case with "-" replaced by "_".
std::string ConfigEnv(std::string_view key);

// Reads "key = value" lines (at most 64 KiB).
Result<std::vector<ConfigEntry>> ParseConfigFile(std::istream& in);
Result<std::vector<ConfigEntry>> ParseConfigFile(std::string_view content);

// Applies a config file to the flag set: entries whose flag was set on the
// command line or whose environment variable is not empty are skipped.
// `inDataDir`: the file is the one inside the settings folder, where data-dir
// is refused.
Status ApplyConfigFile(FlagSet& fs, const std::string& path, bool inDataDir);

// What the config file inside a settings folder sets by itself, as the run
// would apply it (data-dir refused, "~" expanded, booleans parsed), with no
// flags, environment or defaults: the fields it leaves empty stay empty
// (the two switches stay true). `path` names the file in messages.
Result<Config> SettingsFolderConfig(std::string_view content, const std::string& path);

// Fills the defaults of every empty field (see the notes in config.cpp), then
// checks the service address (CheckServerURL).
Status Defaults(Config& cfg);

// ~/Ambrel/settings.
Result<std::string> DefaultDataDir();
// ~/Ambrel/public.
Result<std::string> DefaultPublicDir();

// Moves a legacy settings folder ("AmbrelNode" in the user's configuration
// folder) to DefaultDataDir. Gives the legacy path when it moved one, else "".
Result<std::string> MigrateDataDir();
// The same with explicit folders (for tests and other layouts).
Result<std::string> migrateDataDirFrom(const std::string& legacy, const std::string& target);

// The service's base URL must be https: registration, presence, the
// service's sign-in keys and the offline page travel to it. Plain http is
// refused ("service address ... is plain http: ...") except for a service on
// this computer (localhost, 127.0.0.0/8, [::1]) or in a test network
// (198.18.0.0/15, reserved for benchmarking and never routed), where the
// tests and `make run` keep theirs. Nothing is sent anywhere to check.
Status CheckServerURL(std::string_view url);
// The host of such a local service.
bool localServiceHost(std::string_view hostname);

// The preview must listen on loopback: "localhost" or a loopback IP literal.
Status CheckPreviewAddr(std::string_view addr);

// The settings page address: "off", or "localhost" or a loopback IP literal
// with a port (the settings page server refuses anything else).
Status CheckUIAddr(std::string_view addr);

// The default STUN list for a service base URL: "stun:<host>:3478" followed by
// the public STUN server; the public one alone when the URL has no host.
std::vector<std::string> STUNServers(std::string_view serverURL);

// Splits --stun text at ",", trims, drops empty pieces.
std::vector<std::string> splitSTUNList(std::string_view text);

}  // namespace ambrel
