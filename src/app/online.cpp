// Connects the run command to the online task of the service module: the
// run's folder, engine and desktop session become the task's hooks.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/run.h"
#include "service/online.h"
#include "site/folder.h"
#include "site/public_folder.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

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

struct Install {
  Install() { onlineTask() = &startOnline; }
} install;

}  // namespace

}  // namespace ambrel
