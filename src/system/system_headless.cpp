// The system without desktop facilities: every call says what is missing.
#include "system/system.h"

namespace ambrel {

Error unavailable(const std::string& what) {
  return Error(what + " is not available on this system", ErrorKind::Unavailable);
}

namespace {

class HeadlessSystem final : public System {
 public:
  Result<std::unique_ptr<Inhibitor>> inhibitSleep() override { return fail(unavailable("keep-awake")); }
  // Nothing starts at login here: off, which is true.
  Result<bool> autostartEnabled() override { return false; }
  Status setAutostart(bool) override { return fail(unavailable("start at login")); }
  Result<std::string> pickFolder(const std::string&) override { return fail(unavailable("the folder chooser")); }
  Status openFolder(const std::string&) override { return fail(unavailable("opening folders")); }
  Status openFile(const std::string&) override { return fail(unavailable("opening files")); }
  Status openBrowser(const std::string&) override { return fail(unavailable("opening the browser")); }
  // Kind NoTrash, so that callers offer to delete for good instead.
  Status moveToTrash(const std::string&) override {
    return fail(Error("no trash available for this folder", ErrorKind::NoTrash)
                    .wrap(unavailable("the trash").message()));
  }
};

}  // namespace

std::shared_ptr<System> newHeadlessSystem() { return std::make_shared<HeadlessSystem>(); }

}  // namespace ambrel
