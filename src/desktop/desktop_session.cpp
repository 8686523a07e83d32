#include "desktop/desktop_session.h"

#include <cstdio>

#include "desktop/system.h"
#include "identity/identity.h"
#include "sharing/sharing_setup.h"
#include "site/folder.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

class Desktop final : public DesktopSession {
 public:
  Desktop(RunEnv env, Sharing sharing) : env_(std::move(env)), sharing_(std::move(sharing)) {}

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
    (void)address;
  }

 private:
  RunEnv env_;
  Sharing sharing_;  // protected folders, visitor sessions, thumbnails, visitor server
};

}  // namespace

std::shared_ptr<DesktopSession> newDesktop(RunEnv& env) {
  // 1-2. The settings page server joins here (unless --ui-addr is "off").
  // 3-7. The Inbox, the protected folders and the visitor sessions join here,
  //      with the cross-checks between the public, Inbox and protected folders.
  SharingSetup sharingSetup;
  sharingSetup.dataDir = env.cfg.DataDir;
  sharingSetup.serviceURL = env.cfg.Server;
  std::weak_ptr<Folder> folder = env.folder;
  sharingSetup.publicDir = [folder] {
    auto f = folder.lock();
    return f ? f->Dir() : std::string();
  };
  // The Inbox folder function joins here with the Inbox.
  std::weak_ptr<Identity> id = env.id;
  sharingSetup.nodeID = [id] {
    auto i = id.lock();
    return i ? i->NodeID : std::string();
  };
  sharingSetup.log = env.log;
  Sharing sharing = openSharing(sharingSetup);
  // 8.   With an engine: the message channel handler joins here; the
  //      thumbnail store and the visitor server are registered.
  if (env.rtc) registerVisitorChannels(*env.rtc, sharing.visitors);
  // 9.   The settings server gets the objects above.
  return std::make_shared<Desktop>(env, std::move(sharing));
}

}  // namespace ambrel
