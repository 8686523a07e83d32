#include "desktop/desktop_session.h"

#include <cstdio>
#include <mutex>

#include "config/state.h"
#include "desktop/system.h"
#include "inbox/frames.h"
#include "inbox/inbox.h"
#include "inbox/message_channel.h"
#include "inbox/notify.h"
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
    if (env_.rtc && inbox_) env_.rtc->RegisterChannelHandler(kMessageLabel, MessageChannelHandler(inbox_));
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
  std::mutex mu_;
  std::string nodeID_;  // for the owner's name while the site has no title
};

}  // namespace

std::shared_ptr<DesktopSession> newDesktop(RunEnv& env) {
  // 1-2. The settings page server joins here (unless --ui-addr is "off").
  // 3-7. The Inbox (below), the protected folders and the visitor sessions join here,
  //      with the cross-checks between the public, Inbox and protected folders.
  // 8.   With an engine: the message channel handler (below), the thumbnail store and
  //      the visitor server join here.
  // 9.   The settings server gets the objects above.
  auto d = std::make_shared<Desktop>(env);
  d->openInbox();
  d->registerChannels();
  return d;
}

}  // namespace ambrel
