// The settings files a restore vets (ambrelnode.conf, public_dir, inbox_dir,
// protected.json) from arbitrary bytes: never a crash, and whatever is
// accepted must hold up when read again the way the next run reads it: the
// config file resolves, its service is https or local, its addresses are
// loopback, and no public folder it names is hidden below home, home itself
// or the settings folder's parent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/restored_settings.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "site/public_folder.h"

namespace {

namespace fs = std::filesystem;

std::string gBase;

void setup() {
  char tmpl[] = "/tmp/ambrel-fuzz-settings-XXXXXX";
  gBase = ::mkdtemp(tmpl);
  fs::create_directories(gBase + "/home/.ssh");
  fs::create_directories(gBase + "/home/Ambrel/public");
  fs::create_directories(gBase + "/data");
  fs::create_symlink(gBase + "/home/.ssh", gBase + "/home/site-link");
}

constexpr const char* kNames[] = {"ambrelnode.conf", "public_dir", "inbox_dir", "protected.json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gBase.empty()) setup();
  if (size == 0) return 0;
  // The first byte says which files the archive holds; the rest is split at
  // 0xFF bytes into their contents, in the order above. "{home}" in a
  // content stands for the home folder, so paths below it are easy to reach.
  const uint8_t present = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  ambrel::archive::RestoredSettings settings;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = rest.find('\xff', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = start <= rest.size() ? rest.substr(start, end - start) : std::string();
    for (size_t k; (k = part.find("{home}")) != std::string::npos;) part.replace(k, 6, gBase + "/home");
    if (present & (1 << i)) settings.files.emplace(kNames[i], std::move(part));
    start = end + 1;
  }
  ambrel::archive::RestoreTargets targets;
  targets.dataDir = gBase + "/data";
  targets.publicDir = gBase + "/home/Ambrel/public";
  targets.home = gBase + "/home";
  auto lines = ambrel::archive::VetRestoredSettings(settings, targets);
  if (!lines) {
    if (lines.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& l : *lines)
    if (l.size() < 16 || l[15] != ' ') std::abort();
  if (auto it = settings.files.find("ambrelnode.conf"); it != settings.files.end()) {
    auto cfg = ambrel::SettingsFolderConfig(it->second, "ambrelnode.conf");
    if (!cfg) std::abort();
    if (!cfg->Server.empty() && !ambrel::CheckServerURL(cfg->Server)) std::abort();
    if (!cfg->PreviewAddr.empty() && !ambrel::CheckPreviewAddr(cfg->PreviewAddr)) std::abort();
    if (!cfg->DataDir.empty()) std::abort();
    if (!cfg->PublicDir.empty()) {
      std::string p = ambrel::absPath(cfg->PublicDir);
      if (ambrel::pathWithin(targets.home, p) || ambrel::pathWithin(targets.dataDir, p)) std::abort();
    }
  }
  if (auto it = settings.files.find("public_dir"); it != settings.files.end()) {
    std::string p(ambrel::trimSpace(it->second));
    if (!p.empty()) {
      p = ambrel::absPath(p);
      if (ambrel::pathWithin(targets.home, p) || ambrel::pathWithin(gBase + "/home/.ssh", p) ||
          ambrel::pathWithin(ambrel::realFolderPath(gBase + "/home/.ssh"), ambrel::realFolderPath(p)))
        std::abort();
    }
  }
  return 0;
}
