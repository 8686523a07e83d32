#include "desktop/desktop_session.h"

#include <cstdio>
#include <thread>

#include "desktop/system.h"
#include "service/release.h"
#include "settings/ui_server.h"
#include "site/folder.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

class Desktop final : public DesktopSession {
 public:
  Desktop(RunEnv env, StartedUI ui) : env_(std::move(env)), ui_(std::move(ui)) {}

  void background(const ContextPtr& ctx) override {
    // Keep-awake joins here.
    (void)ctx;
  }

  void banner() override {
    if (ui_.url.empty()) return;
    std::fputs(("Settings:       " + ui_.url + "\n").c_str(), stdout);
    std::fflush(stdout);
    // The settings window joins here (opened on a task of its own).
  }

  void foreground(const ContextPtr& ctx, const std::function<void()>& stop) override {
    // The tray joins here.
    (void)ctx;
    (void)stop;
  }

  void setAddress(const std::string& address) override {
    if (ui_.server) ui_.server->SetAddress(address);
  }

 private:
  RunEnv env_;
  StartedUI ui_;  // empty without a settings page
};

}  // namespace

std::shared_ptr<DesktopSession> newDesktop(RunEnv& env) {
  // 1-2. The settings page server, unless --ui-addr is "off".
  StartedUI ui;
  if (env.cfg.UIAddr != "off") {
    UIOptions opts;
    opts.system = env.system;
    auto started = StartUI(env.log, env.cfg, std::move(opts));
    if (started) {
      ui = std::move(*started);
    } else {
      env.log.warn("settings page disabled", {{"error", started.error()}});
    }
  }
  if (ui.server && env.rtc) ui.server->SetWebRTC(engineView(env.rtc));
  // 3-7. The Inbox, the protected folders and the visitor sessions join here,
  //      with the cross-checks between the public, Inbox and protected folders.
  // 8.   With an engine: the message channel handler, the thumbnail store and
  //      the visitor server join here.
  // 9.   The settings server gets the objects above (SetInbox, SetProtected).
  if (ui.server) {
    ui.server->SetFolder(env.folder);
    ui.server->SetUpdates(env.updates);
    // Until the settings window exists, showing the page opens it in the
    // default browser.
    auto system = env.system;
    std::string url = ui.url;
    Logger log = env.log;
    ui.server->SetOnShow([system, url, log] {
      if (!system) return;
      if (auto st = system->openBrowser(url); !st)
        log.info("could not show the settings page", {{"error", st.error()}});
    });
  }
  return std::make_shared<Desktop>(env, std::move(ui));
}

}  // namespace ambrel
