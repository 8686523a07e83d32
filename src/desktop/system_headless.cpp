// The System of a machine without a desktop session.
#include "desktop/system.h"

namespace ambrel {

namespace {

// Builds the shared refusal; the argument begins the sentence, as in "opening files is not
// available on this system".
Error unavailable(const char* what) {
  return Error(std::string(what) + " is not available on this system", ErrorKind::Unavailable);
}

// Holds no state: each action fails at once with a kind that callers can test.
class HeadlessSystem final : public System {
 public:
  Result<std::unique_ptr<Inhibitor>> inhibitSleep() override { return fail(unavailable("keeping the system awake")); }
  // A plain answer, not a failure: setAutostart() refuses here, so nothing is ever switched on.
  Result<bool> autostartEnabled() override { return false; }
  Status setAutostart(bool) override { return fail(unavailable("start at login")); }
  Result<std::string> pickFolder(const std::string&) override { return fail(unavailable("the folder dialog")); }
  Status openFolder(const std::string&) override { return fail(unavailable("a file manager")); }
  Status openFile(const std::string&) override { return fail(unavailable("opening files")); }
  Status openBrowser(const std::string&) override { return fail(unavailable("a web browser")); }
  // Uses the same kind as the GIO version does for a folder without trash.
  Status moveToTrash(const std::string&) override {
    return fail(Error("no trash available for this folder", ErrorKind::NoTrash));
  }
};

}  // namespace

std::shared_ptr<System> newHeadlessSystem() { return std::make_shared<HeadlessSystem>(); }

}  // namespace ambrel
