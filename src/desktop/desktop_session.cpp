#include "desktop/desktop_session.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "config/state.h"
#include "desktop/desktop_shell.h"
#include "desktop/gui.h"
#include "desktop/system.h"
#include "inbox/frames.h"
#include "inbox/inbox.h"
#include "inbox/message_channel.h"
#include "inbox/notify.h"
#include "sharing/sharing_setup.h"
#include "site/folder.h"
#include "service/presence.h"
#include "service/release.h"
#include "settings/ui_inbox.h"
#include "settings/ui_server.h"
#include "settings/ui_protected.h"
#include "settings/ui_snippet.h"
#include "site/public_folder.h"
#include "site/withheld.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

class Desktop final : public DesktopSession {
 public:
  Desktop(RunEnv env, StartedUI ui) : env_(std::move(env)), ui_(std::move(ui)), uiURL_(ui_.url) {
    if (env_.id) nodeID_ = env_.id->NodeID;
    // The tray and the window need a settings page; --tray=false leaves out
    // the tray only (the page still opens in the window).
    shell_ = std::make_unique<DesktopShell>(*env_.system, env_.cfg.DataDir, !uiURL_.empty(), env_.cfg.Tray,
                                            env_.log);
  }

  // Protected folders, visitor sessions, thumbnails and the visitor server;
  // after the Inbox, whose folder they keep apart from theirs.
  void openSharing() {
    SharingSetup setup;
    setup.dataDir = env_.cfg.DataDir;
    setup.serviceURL = env_.cfg.Server;
    std::weak_ptr<Folder> folder = env_.folder;
    setup.publicDir = [folder] {
      auto f = folder.lock();
      return f ? f->Dir() : std::string();
    };
    std::weak_ptr<Inbox> inbox = inbox_;
    setup.inboxDir = [inbox] {
      auto i = inbox.lock();
      return i ? i->Dir() : std::string();
    };
    setup.nodeID = [this] {
      std::lock_guard lock(mu_);
      return nodeID_;
    };
    setup.log = env_.log;
    sharing_ = ::ambrel::openSharing(setup);
    // A new Inbox folder must stay clear of the protected folders.
    if (inbox_ && sharing_.folders) {
      std::weak_ptr<Protected> folders = sharing_.folders;
      inbox_->setConflict([folders](const std::string& dir) -> Status {
        auto p = folders.lock();
        return p ? p->CheckInboxCandidate(dir) : ok();
      });
    }
    withholdProtected();
    // A new public folder must stay clear of the Inbox, then of the
    // protected folders.
    if (env_.folder) {
      std::weak_ptr<Inbox> inbox = inbox_;
      std::weak_ptr<Protected> folders = sharing_.folders;
      env_.folder->setConflict([inbox, folders](const std::string& dir) -> Status {
        if (auto i = inbox.lock()) {
          if (auto st = i->CheckPublicCandidate(dir); !st) return st;
        }
        auto p = folders.lock();
        return p ? p->CheckPublicCandidate(dir) : ok();
      });
    }
  }

  // The protected folders' files never go out on the public site, even when
  // the public folder was set around one at start-up or protected.json was
  // edited by hand (saving such a list, and moving the public folder over a
  // protected one, are refused). The owner is told once, at start.
  void withholdProtected() {
    std::shared_ptr<Protected> folders = sharing_.folders;
    if (!folders) return;
    if (env_.withheld) {
      std::weak_ptr<Protected> weak = folders;
      WithheldFolders::Source source;
      source.version = [weak]() -> uint64_t {
        auto p = weak.lock();
        return p ? p->ListVersion() : 0;
      };
      source.folders = [weak](uint64_t& version) {
        auto p = weak.lock();
        version = 0;
        return p ? p->FolderPaths(version) : std::vector<std::string>();
      };
      env_.withheld->setSource(std::move(source));
    }
    if (!env_.folder) return;
    std::string pub = realFolderPath(env_.folder->Dir());
    for (const auto& f : folders->Config().folders) {
      std::string real = realFolderPath(f.path);
      if (pathWithin(real, pub)) {
        env_.log.warn("a protected folder lies inside the public folder; its files are not served publicly",
                      {{"path", f.path}});
      } else if (pathWithin(pub, real)) {
        env_.log.warn("the public folder lies inside a protected folder; its files are not served publicly",
                      {{"path", f.path}});
      }
    }
  }

  // The Inbox of visitors' messages, with its notifications and the owner's
  // name shown to visitors.
  void openInbox() {
    auto folder = env_.folder;
    auto system = env_.system;
    InboxOptions o;
    if (system) o.moveToTrash = [system](const std::string& p) { return system->moveToTrash(p); };
    inbox_ = Inbox::OpenInbox(env_.cfg.DataDir, [folder] { return folder ? folder->Dir() : std::string(); }, env_.log,
                              o);
    notifier_ = makeNotifier(env_.log);
    std::shared_ptr<Notifier> notifier = notifier_;
    inbox_->setOnMessage(
        NotifyThrottle(kNotifyGap, [notifier](const std::string& t, const std::string& b) { notifier->Notify(t, b); }));
    inbox_->setOwnerName(OwnerNamer([folder] { return folder ? SiteTitle(folder->Dir()) : std::string(); },
                                    [this] {
                                      std::lock_guard lock(mu_);
                                      return nodeID_.empty() ? std::string("the owner") : "Site " + nodeID_;
                                    }));
  }

  // The settings page gets the objects of the run; showing it opens the
  // settings window.
  void joinSettings() {
    auto server = ui_.server;
    if (!server) return;
    if (env_.rtc) server->SetWebRTC(engineView(env_.rtc));
    server->SetFolder(env_.folder);
    server->SetUpdates(env_.updates);
    if (inbox_) {
      server->SetInbox(inbox_);
      std::weak_ptr<Inbox> weak = inbox_;
      server->SetInboxSummary([weak] {
        auto inbox = weak.lock();
        return inbox ? inboxSummaryOf(*inbox) : UIInboxSummary{};
      });
    }
    if (sharing_.folders) server->SetProtected(sharing_.folders, sharing_.sessions);
    mountInboxRoutes(*server);
    mountSnippetRoutes(*server, env_.folder, env_.cfg.Server, [this] {
      std::lock_guard lock(mu_);
      return nodeID_;
    });
    mountProtectedRoutes(*server);
    DesktopShell* shell = shell_.get();
    SettingsPage page = settingsPage();
    server->SetOnShow([shell, page] { shell->showSettings(page); });
  }

  // The window gets the key; a browser and standard output get one-time codes.
  SettingsPage settingsPage() const {
    SettingsPage page;
    page.windowURL = uiURL_;
    std::weak_ptr<UIServer> weak = ui_.server;
    page.browserURL = [weak] {
      auto s = weak.lock();
      return s ? s->CodeURL() : std::string();
    };
    return page;
  }

  void registerChannels() {
    if (!env_.rtc) return;
    if (inbox_) env_.rtc->RegisterChannelHandler(kMessageLabel, MessageChannelHandler(inbox_));
    if (sharing_.visitors) registerVisitorChannels(*env_.rtc, sharing_.visitors);
  }

  void background(const ContextPtr& ctx) override { shell_->runKeepAwake(ctx); }

  void banner() override {
    // The settings page's line joins here with the settings server.
    if (uiURL_.empty() || !ui_.server) return;
    // Standard output may be a log others read: a one-time code, good for
    // about a minute, stands in for the key.
    std::fputs(("Settings:       " + ui_.server->CodeURL() + "\n").c_str(), stdout);
    std::fflush(stdout);
    // Without a graphical session (a server, a terminal over ssh) the page
    // stays one command away (`ambrelnode ui`) instead of a browser being
    // started at every run.
    if (hasDisplay()) shell_->showSettings(settingsPage());
  }

  void foreground(const ContextPtr& ctx, const std::function<void()>& stop) override {
    if (!env_.cfg.Tray || uiURL_.empty()) return;
    TrayRequest req;
    req.url = uiURL_;
    req.status = [this] { return trayStatus(); };
    if (auto server = ui_.server) {
      req.requestAbout = [server] { server->RequestAbout(); };
      req.requestInbox = [server] { server->RequestInbox(); };
    }
    req.stop = stop;
    shell_->runTray(ctx, req);
  }

  void setAddress(const std::string& address) override {
    if (ui_.server) ui_.server->SetAddress(address);
    std::string id = nodeIDFromAddress(address);
    std::lock_guard lock(mu_);
    if (!id.empty()) nodeID_ = id;
  }

 private:
  TrayStatus trayStatus() const {
    TrayStatus s;
    s.Published = LoadPublished(env_.cfg.DataDir);
    s.Displaced = Displaced(env_.cfg.DataDir).present;
    s.Failing = PresenceFailing();
    if (inbox_) s.Unread = inbox_->Unread();
    if (env_.rtc) {
      s.Connected = env_.rtc->Connected();
      s.Visits = env_.rtc->VisitsServed();
    }
    return s;
  }

  RunEnv env_;
  StartedUI ui_;       // empty without a settings page
  std::string uiURL_;  // the settings page with its key; empty without a settings server
  std::unique_ptr<DesktopShell> shell_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Notifier> notifier_;
  Sharing sharing_;  // protected folders, visitor sessions, thumbnails, visitor server
  std::mutex mu_;
  std::string nodeID_;  // for the owner's name while the site has no title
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
  auto d = std::make_shared<Desktop>(env, std::move(ui));
  // 3-7. The Inbox, then the protected folders and the visitor sessions, with
  //      the checks that keep the Inbox and protected folders apart.
  d->openInbox();
  d->openSharing();
  // 8.   With an engine: the message, account and files channels.
  d->registerChannels();
  // 9.   The settings server gets the objects above.
  d->joinSettings();
  return d;
}

}  // namespace ambrel
