// Visitor sign-in: the run-wide VisitorServer (protected folders, sessions,
// thumbnails, the service's sign-in keys, the used-assertion memory) and the
// sign-in state of one visit, shared by its account and files channels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "protocol/account.h"
#include "sharing/hub_key.h"
#include "sharing/protected.h"
#include "sharing/sessions.h"
#include "visits/chan_server.h"
#include "visits/visit.h"

namespace ambrel {

class Thumbs;
class WebRTC;

inline constexpr const char* kAccountLabel = "ambrel-account-v1";
inline constexpr const char* kFilesLabel = "ambrel-files-v1";
inline constexpr int kMaxSignInFails = 3;

// The sign-in state of one visit. Its lock is held only to read or write the fields.
struct VisitorAuth {
  std::mutex mu;
  std::string session;  // empty when not signed in
  std::string email;
  int fails = 0;
  std::function<std::string()> ip;

  std::string remoteIP() const { return ip ? ip() : std::string(); }
};

struct SignedIn {
  std::string email;
  std::string session;
};

class VisitorServer {
 public:
  struct Deps {
    std::shared_ptr<Protected> folders;
    std::shared_ptr<Sessions> sessions;
    std::shared_ptr<Thumbs> thumbs;  // may be null: no thumbnails
    std::function<std::string()> nodeID;
    HubKeySource hubKey;
    Logger log;
    std::function<SysTime()> now;  // the system clock when empty
    ChanTimings timings;
    size_t maxListingMessage = 262144;  // the largest message a visitor's browser takes
  };
  explicit VisitorServer(Deps deps);

  Protected& folders() const { return *d_.folders; }
  Sessions& sessions() const { return *d_.sessions; }
  Thumbs* thumbs() const { return d_.thumbs.get(); }
  std::string nodeID() const { return d_.nodeID ? d_.nodeID() : std::string(); }
  const HubKeySource& hubKey() const { return d_.hubKey; }
  const Logger& log() const { return d_.log; }
  SysTime clock() const { return d_.now ? d_.now() : std::chrono::system_clock::now(); }
  const ChanTimings& timings() const { return d_.timings; }
  size_t maxListingMessage() const { return d_.maxListingMessage; }

  // Empty, or the one "files" section when a folder is shared with the address.
  std::vector<protocol::Section> sections(const std::string& email) const;
  // True when the assertion ID was used already; otherwise remembers it until exp.
  bool replayed(const std::string& jti, int64_t exp);
  // The visit's address and session while it is signed in and still entitled;
  // otherwise clears the state.
  std::optional<SignedIn> current(VisitorAuth& auth) const;
  // The service's sign-in check: a valid visitor address with sections.
  bool AuthCheck(const std::string& email) const;

  // The visit's shared sign-in state.
  static std::shared_ptr<VisitorAuth> authOf(const VisitPtr& visit);

 private:
  Deps d_;
  std::mutex mu_;
  std::map<std::string, int64_t> seen_;  // assertion ID -> expiry (Unix seconds)
};

// Serve one account / files channel; the serving task runs in `tasks`.
std::shared_ptr<ChanServer> serveAccountChannel(const ContextPtr& ctx, VisitChannelPtr dc,
                                                std::shared_ptr<VisitorServer> server,
                                                std::shared_ptr<VisitorAuth> auth, std::shared_ptr<VisitStats> stats,
                                                const Logger& log, TaskGroup& tasks);
std::shared_ptr<ChanServer> serveFilesChannel(const ContextPtr& ctx, VisitChannelPtr dc,
                                              std::shared_ptr<VisitorServer> server,
                                              std::shared_ptr<VisitorAuth> auth, std::shared_ptr<VisitStats> stats,
                                              const Logger& log, TaskGroup& tasks);

// Registers both channel handlers and the sign-in check with the engine.
void registerVisitorChannels(WebRTC& engine, std::shared_ptr<VisitorServer> server);

}  // namespace ambrel
