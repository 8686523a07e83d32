#include "desktop/desktop_session.h"

#include <cstdio>
#include <mutex>

#include "config/state.h"
#include "desktop/system.h"
#include "inbox/frames.h"
#include "inbox/inbox.h"
#include "inbox/message_channel.h"
#include "inbox/notify.h"
#include "sharing/sharing_setup.h"
#include "site/folder.h"
#include "site/public_folder.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

class Desktop final : public DesktopSession {
 public:
  explicit Desktop(RunEnv env) : env_(std::move(env)) {
    if (env_.id) nodeID_ = env_.id->NodeID;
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

  void registerChannels() {
    if (!env_.rtc) return;
    if (inbox_) env_.rtc->RegisterChannelHandler(kMessageLabel, MessageChannelHandler(inbox_));
    if (sharing_.visitors) registerVisitorChannels(*env_.rtc, sharing_.visitors);
  }

  void background(const ContextPtr& ctx) override {
    // Keep-awake joins here.
    (void)ctx;
  }

  void banner() override {
    // The settings page's line and window join here.
  }

  void foreground(const ContextPtr& ctx, const std::function<void()>& stop) override {
    // The tray joins here.
    (void)ctx;
    (void)stop;
  }

  void setAddress(const std::string& address) override {
    // Handed to the settings page server here.
    std::string id = nodeIDFromAddress(address);
    std::lock_guard lock(mu_);
    if (!id.empty()) nodeID_ = id;
  }

 private:
  RunEnv env_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Notifier> notifier_;
  Sharing sharing_;  // protected folders, visitor sessions, thumbnails, visitor server
  std::mutex mu_;
  std::string nodeID_;  // for the owner's name while the site has no title
};

}  // namespace

std::shared_ptr<DesktopSession> newDesktop(RunEnv& env) {
  // 1-2. The settings page server joins here (unless --ui-addr is "off").
  auto d = std::make_shared<Desktop>(env);
  // 3-7. The Inbox, then the protected folders and the visitor sessions, with
  //      the checks that keep the Inbox and protected folders apart.
  d->openInbox();
  d->openSharing();
  // 8.   With an engine: the message, account and files channels.
  d->registerChannels();
  // 9.   The settings server gets the objects above.
  return d;
}

}  // namespace ambrel
