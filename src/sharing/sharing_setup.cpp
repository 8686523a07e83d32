/*
 * Builds the sharing objects in dependency order: the folders first, since the sessions ask them
 * for their length in days, and the visitor server last, since it shares ownership of the rest.
 */
#include "sharing/sharing_setup.h"

#include "service/http_client.h"

namespace ambrel {

Sharing openSharing(const SharingSetup& s) {
  Sharing out;
  out.folders = Protected::OpenProtected(s.dataDir, s.publicDir, s.inboxDir, s.log);
  // Weak, so the sessions' callback doesn't keep the folders alive; after they go, it gives the
  // default.
  std::weak_ptr<Protected> folders = out.folders;
  out.sessions = Sessions::OpenSessions(
      s.dataDir,
      [folders] {
        auto f = folders.lock();
        return f ? f->SessionDays() : kDefaultSessionDays;
      },
      s.log);
  out.thumbs = Thumbs::NewThumbs(s.dataDir, s.log);
  VisitorServer::Deps d;
  d.folders = out.folders;
  d.sessions = out.sessions;
  d.thumbs = out.thumbs;
  d.nodeID = s.nodeID;
  d.hubKey = hubKeyFetcher(trimOneSlash(s.serviceURL) + "/auth/key");
  d.log = s.log;
  out.visitors = std::make_shared<VisitorServer>(std::move(d));
  return out;
}

}  // namespace ambrel
