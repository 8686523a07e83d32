#include "desktop/desktop_session.h"

#include <cstdio>

#include "config/state.h"
#include "desktop/desktop_shell.h"
#include "desktop/system.h"
#include "service/presence.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

class Desktop final : public DesktopSession {
 public:
  explicit Desktop(RunEnv env) : env_(std::move(env)) {
    // The tray and the window need a settings page; --tray=false keeps the
    // toolkit unloaded (the page then opens in the browser).
    shell_ = std::make_unique<DesktopShell>(*env_.system, env_.cfg.DataDir, env_.cfg.Tray && !uiURL_.empty(),
                                            env_.log);
  }

  void background(const ContextPtr& ctx) override { shell_->runKeepAwake(ctx); }

  void banner() override {
    // The settings page's line joins here with the settings server.
    if (uiURL_.empty()) return;
    std::printf("Settings:       %s\n", uiURL_.c_str());
    shell_->showSettings(uiURL_);
  }

  void foreground(const ContextPtr& ctx, const std::function<void()>& stop) override {
    if (!env_.cfg.Tray || uiURL_.empty()) return;
    TrayRequest req;
    req.url = uiURL_;
    req.status = [this] { return trayStatus(); };
    // The settings server's RequestAbout and RequestInbox join here.
    req.stop = stop;
    shell_->runTray(ctx, req);
  }

  void setAddress(const std::string& address) override {
    // Handed to the settings page server here.
    (void)address;
  }

 private:
  TrayStatus trayStatus() const {
    TrayStatus s;
    s.Published = LoadPublished(env_.cfg.DataDir);
    s.Displaced = Displaced(env_.cfg.DataDir).present;
    s.Failing = PresenceFailing();
    // Unread joins here with the Inbox.
    if (env_.rtc) {
      s.Connected = env_.rtc->Connected();
      s.Visits = env_.rtc->VisitsServed();
    }
    return s;
  }

  RunEnv env_;
  std::string uiURL_;  // the settings page with its key; empty without a settings server
  std::unique_ptr<DesktopShell> shell_;
};

}  // namespace

std::shared_ptr<DesktopSession> newDesktop(RunEnv& env) {
  // 1-2. The settings page server joins here (unless --ui-addr is "off").
  // 3-7. The Inbox, the protected folders and the visitor sessions join here,
  //      with the cross-checks between the public, Inbox and protected folders.
  // 8.   With an engine: the message channel handler, the thumbnail store and
  //      the visitor server join here.
  // 9.   The settings server gets the objects above; its show function is
  //      DesktopShell::showSettings.
  return std::make_shared<Desktop>(env);
}

}  // namespace ambrel
