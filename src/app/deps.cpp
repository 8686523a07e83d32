// The real parts of the program, joined for the commands.
#include "app/deps.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/run.h"
#include "config/build_info.h"
#include "config/state.h"
#include "desktop/desktop_session.h"
#include "desktop/instance.h"
#include "desktop/system.h"
#include "reach/engine_mapping.h"
#include "service/online.h"
#include "service/registration.h"
#include "service/release.h"
#include "site/folder.h"
#include "site/public_folder.h"
#include "site/withheld.h"
#include "visits/request_log.h"
#include "visits/rtc_stack.h"
#include "visits/test_timings.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

// The shared UDP port (the remembered one when free), the saved visitor
// limit and the request log.
Result<EngineStart> startWebRTC(const RunEnv& env, int rememberedPort) {
  WebRTCOptions options = env.engineOptions ? *env.engineOptions : WebRTCOptions{};
  auto made = NewWebRTC(env.folder, env.id.get(), env.cfg.STUN, rememberedPort, env.log, options, env.withheld);
  if (!made) return fail(made.error());
  std::shared_ptr<WebRTC> engine(std::move(*made));
  engine->SetMaxVisits(LoadMaxVisits(env.cfg.DataDir));
  engine->SetRequestLog(std::make_shared<RequestLog>(env.cfg.DataDir, env.log));
  EngineStart s;
  s.port = engine->Port();
  s.close = [engine] { engine->Close(); };
  s.engine = std::move(engine);
  return s;
}

Result<std::shared_ptr<const WebRTCOptions>> engineOptionsFromEnv(const Logger& log) {
  auto t = testTimingsFromEnv(log);
  if (!t) return fail(t.error());
  if (!*t) return std::shared_ptr<const WebRTCOptions>();
  return std::make_shared<const WebRTCOptions>(std::move(**t));
}

// The online task of the service module, fed with the run's folder, engine
// and desktop session.
WindDown startOnline(OnlineEnv env) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();

  OnlineParams p;
  p.id = env.id;
  p.ctx = env.ctx;
  p.cfg = env.cfg;
  p.log = env.log;
  p.handler = env.rtc;  // the engine is the visit handler
  auto folder = env.folder;
  if (folder) p.publicDir = [folder] { return folder->Dir(); };
  p.print = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto session = env.session;
  Config cfg = env.cfg;
  Logger log = env.log;
  p.onAddress = [cfg, log, session](const std::string& address) {
    EnsureAgentFiles(cfg.PublicDir, address, cfg.PreviewAddr, log);
    if (session) session->setAddress(address);
  };
  if (session) p.background = [session](const ContextPtr& ctx) { session->background(ctx); };
  // Port mapping beside the presence loop (the online operation starts it
  // only when --portmap is on and the engine runs).
  if (auto engine = env.rtc) {
    p.portMapping = [engine, stun = cfg.STUN, log](const ContextPtr& octx) {
      RunEnginePortMapping(octx, engine, stun, log);
    };
  }

  // The release watcher: the online task starts it once the node has its
  // ID (then once a day), until the stop.
  if (auto updates = env.updates) {
    p.updateWatcher = [updates, server = cfg.Server, log](const ContextPtr& ctx) {
      updates->Run(ctx, server, log,
                   [log](const std::string& current, const std::string& latest, const std::string& url, bool) {
                     std::fputs((updateBannerLine(current, latest, url) + "\n").c_str(), stdout);
                     std::fflush(stdout);
                     log.info("update available", {{"latest", latest}, {"current", current}, {"url", url}});
                   });
    };
  }

  // The task outlives this call; the run command waits for it through the
  // returned function, briefly, once the stop context has ended.
  std::thread([p = std::move(p), done] {
    runOnline(p);
    {
      std::lock_guard lk(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  }).detach();

  return [done](Clock::duration limit) {
    std::unique_lock lk(done->mu);
    return done->cv.wait_for(lk, limit, [&] { return done->done; });
  };
}

Result<ServerNodeStatus> queryServer(const ContextPtr& ctx, const Config& cfg, const Identity& id) {
  auto s = GetStatus(ctx, cfg.Server, id.NodeID);
  if (!s) return fail(s.error());
  ServerNodeStatus out;
  out.online = s->online;
  out.address = s->address;
  if (auto t = parseRFC3339(s->last_seen)) out.lastSeen = *t;
  return out;
}

}  // namespace

Deps productionDeps() {
  Deps d;
  d.system = newSystem();
  d.engineOptions = engineOptionsFromEnv;
  d.startEngine = startWebRTC;
  d.newSession = [](RunEnv& env) { return newDesktop(env); };
  d.startOnline = startOnline;
  d.runningNode = RunningNode;
  d.askToShow = AskToShow;
  d.releaseCheck = [](const ContextPtr& ctx, const Config& cfg) -> Result<ReleaseCheck> {
    auto r = CheckRelease(ctx, cfg.Server, kEdition);
    if (!r) return fail(r.error());
    UpdateInfo info = Compare(kVersion, r->latest, r->url);
    return ReleaseCheck{info.available, info.latest, info.url};
  };
  d.serverStatus = queryServer;
  return d;
}

}  // namespace ambrel
