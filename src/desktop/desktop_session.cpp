#include "desktop/desktop_session.h"

#include <cstdio>

#include "desktop/system.h"

namespace ambrel {

namespace {

class Desktop final : public DesktopSession {
 public:
  explicit Desktop(RunEnv env) : env_(std::move(env)) {}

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
};

}  // namespace

std::shared_ptr<DesktopSession> newDesktop(RunEnv& env) {
  // 1-2. The settings page server joins here (unless --ui-addr is "off").
  // 3-7. The Inbox, the protected folders and the visitor sessions join here,
  //      with the cross-checks between the public, Inbox and protected folders.
  // 8.   With an engine: the message channel handler, the thumbnail store and
  //      the visitor server join here.
  // 9.   The settings server gets the objects above.
  return std::make_shared<Desktop>(env);
}

}  // namespace ambrel
