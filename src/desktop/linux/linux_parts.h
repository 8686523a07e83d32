// The pieces of the Linux system integration, one file each.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/system.h"

namespace ambrel::linux_desktop {

// The whole of it behind System.
std::shared_ptr<System> newLinuxSystem(SystemOptions options);

// logind's sleep and idle inhibitor on the system bus.
Result<std::unique_ptr<Inhibitor>> inhibitSleep();

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/ambrelnode.desktop.
Result<bool> autostartEnabled();
Status setAutostart(bool on, const SystemOptions& options);

// The desktop portal's folder chooser; kind Unavailable when no portal answers.
Result<std::string> portalPickFolder(const std::string& start);

// The file manager over D-Bus, else xdg-open.
Status openFolder(const std::string& path);
Status openFile(const std::string& path);
Status openBrowser(const std::string& url);

// The freedesktop trash through GIO.
Status moveToTrash(const std::string& path);

}  // namespace ambrel::linux_desktop
