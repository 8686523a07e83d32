// A node reduced to what reachability needs: the public folder, the WebRTC
// engine on its UDP port, the online task (registration, presence) and port
// mapping beside the presence loop. Runs until SIGINT or SIGTERM, then stops
// like the run command does: the online context ends, the mapping is
// removed, the engine closes.
//   reach_node --server URL --data-dir DIR --public-dir DIR [--stun URL]... [--no-portmap]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "config/state.h"
#include "identity/identity.h"
#include "reach/engine_mapping.h"
#include "service/online.h"
#include "site/folder.h"
#include "site/public_folder.h"
#include "visits/rtc_stack.h"
#include "visits/webrtc.h"

using namespace ambrel;

int main(int argc, char** argv) {
  Config cfg;
  cfg.STUN.clear();
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "reach_node: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--server") cfg.Server = next();
    else if (a == "--data-dir") cfg.DataDir = next();
    else if (a == "--public-dir") cfg.PublicDir = next();
    else if (a == "--stun") cfg.STUN.push_back(next());
    else if (a == "--no-portmap") cfg.PortMap = false;
    else {
      std::cerr << "reach_node: unknown argument " << a << "\n";
      return 2;
    }
  }
  Logger log;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto loaded = identity::LoadOrCreate(cfg.DataDir);
  if (!loaded) {
    std::cerr << "reach_node: " << loaded.error().message() << "\n";
    return 1;
  }
  auto id = std::make_shared<Identity>(std::move(loaded->id));
  if (auto st = EnsurePublicDir(cfg.PublicDir); !st) {
    std::cerr << "reach_node: " << st.error().message() << "\n";
    return 1;
  }
  auto folder = OpenPublicFolder(cfg.PublicDir, cfg.DataDir);
  if (!folder) {
    std::cerr << "reach_node: " << folder.error().message() << "\n";
    return 1;
  }
  (void)SavePublished(cfg.DataDir, true);
  auto made = NewWebRTC(*folder, id.get(), cfg.STUN, 0, log);
  if (!made) {
    std::cerr << "reach_node: " << made.error().message() << "\n";
    return 1;
  }
  std::shared_ptr<WebRTC> engine(std::move(*made));
  std::printf("{\"udp_port\":%d}\n", engine->Port());
  std::fflush(stdout);

  auto [stop, cancel] = Context::withCancel(Context::background());
  std::thread signals([&sigs, c = cancel] {
    int sig = 0;
    sigwait(&sigs, &sig);
    c();
  });

  OnlineParams p;
  p.id = id;
  p.ctx = stop;
  p.cfg = cfg;
  p.log = log;
  p.handler = engine;
  p.publicDir = [f = *folder] { return f->Dir(); };
  p.print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  p.portMapping = [engine, stun = cfg.STUN, log](const ContextPtr& octx) { RunEnginePortMapping(octx, engine, stun, log); };
  p.superviseEvery = std::chrono::milliseconds(200);
  runOnline(p);

  log.info("shutting down");
  engine->Close();
  (void)(*folder)->Close();
  signals.join();
  return 0;
}
