#include "app/run.h"
#include "app/settings_lock.h"

#include <csignal>
#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "config/state.h"
#include "config/build_info.h"
#include "identity/key_backup.h"
#include "service/release.h"
#include "site/folder.h"
#include "site/preview.h"
#include "site/public_folder.h"
#include "site/withheld.h"

namespace ambrel {

namespace {

// Turns SIGINT and SIGTERM into a stop request for as long as it lives, and
// restores the default delivery when destroyed.
class SignalStop {
 public:
  explicit SignalStop(CancelFn stop) : stop_(std::move(stop)) {
    fd_ = ::eventfd(0, EFD_CLOEXEC);
    wakeFd().store(fd_);
    struct sigaction sa {};
    sa.sa_handler = &SignalStop::onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::thread([this] {
      uint64_t v;
      while (::read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
      }
      if (!quit_.load()) stop_();
    });
  }
  ~SignalStop() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    wakeFd().store(-1);
    quit_.store(true);
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
    watcher_.join();
    ::close(fd_);
  }

 private:
  static std::atomic<int>& wakeFd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void onSignal(int) {
    int fd = wakeFd().load();
    if (fd >= 0) {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }

  CancelFn stop_;
  int fd_ = -1;
  std::atomic<bool> quit_{false};
  std::thread watcher_;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace

Status runCommand(const Args& args, Deps& deps) {
  // 1. Configuration.
  auto cfgR = resolveConfig("run", args);
  if (!cfgR) return fail(cfgR.error());
  const Config cfg = *cfgR;

  // 2. Another node with this configuration may take over.
  if (auto url = deps.runningNode(cfg)) {
    std::fputs("Ambrel Node is already running.\n", deps.out);
    std::fputs(("Settings:       " + *url + "\n").c_str(), deps.out);
    if (auto st = deps.askToShow(cfg); !st)
      std::fputs(("Could not ask it to show its window: " + st.error().message() + "\n").c_str(), deps.out);
    return ok();
  }

  // 3. The run's logger.
  Logger log;

  // The engine's options from the environment: a bad value stops the run here.
  auto engineOpts = deps.engineOptions(log);
  if (!engineOpts) return fail(engineOpts.error());

  // Destroyed last: waits briefly for the online task to wind down.
  struct OnlineWait {
    WindDown wait;
    ~OnlineWait() {
      if (wait) wait(std::chrono::seconds(2));
    }
  } online;

  // 4-6. The public folder: check, create, open.
  if (auto st = CheckPublicDir(cfg.PublicDir, cfg.DataDir); !st) return st;
  if (auto st = EnsurePublicDir(cfg.PublicDir); !st) return fail(st.error().wrap("create public folder"));
  auto folderR = OpenPublicFolder(cfg.PublicDir, cfg.DataDir);
  if (!folderR) return fail(folderR.error().wrap("open public folder"));
  std::shared_ptr<Folder> folder = *folderR;
  struct FolderCloser {
    std::shared_ptr<Folder> f;
    ~FolderCloser() { (void)f->Close(); }
  } folderCloser{folder};

  // 7. Identity.
  auto idR = LoadIdentity(cfg.DataDir, log);
  if (!idR) return fail(idR.error().wrap("load identity"));
  auto id = std::make_shared<Identity>(idR->id);
  const bool created = idR->created;
  const bool restored = idR->restored;
  if (created) log.info("new identity created", {{"data_dir", cfg.DataDir}});
  if (restored) log.info("identity restored from its backup; the node keeps its address", {{"data_dir", cfg.DataDir}});
  // Other commands (forget-identity) see that this folder is in use.
  if (auto st = holdSettingsFolder(cfg.DataDir); !st)
    log.warn("could not mark the settings folder as in use", {{"error", st.error()}});
  // Writes cut short by a kill left their temporary files behind.
  if (int n = removeInterruptedWrites(cfg.DataDir); n > 0)
    log.info("removed temporary files of interrupted writes", {{"count", std::to_string(n)}});

  // 8-10. Settings folder state.
  EnsureSettingsReadme(cfg.DataDir);
  if (auto st = ClearDisplaced(cfg.DataDir); !st)
    log.warn("could not clear an earlier step-aside", {{"error", st.error()}});
  if (auto st = EnsurePublishDefault(cfg.DataDir, created || restored); !st)
    log.warn("could not record the publish state", {{"error", st.error()}});

  // 11. The address known so far.
  std::string address = id->NodeID.empty() ? std::string() : SavedAddress(cfg.DataDir);

  // 12-13. Agent instruction files.
  EnsureAgentFiles(folder->Dir(), address, cfg.PreviewAddr, log);

  // 14. Local preview, through the same withholding opener as the fetch
  // channel: the folders the desktop session withholds (the protected ones)
  // are missing there too.
  auto withheld = std::make_shared<WithheldFolders>();
  auto previewR = StartPreview(cfg.PreviewAddr, std::make_shared<WithholdingOpener>(folder, withheld), log);
  if (!previewR) {
    return fail(fmt::format(
        "start preview: {} (is another Ambrel Node, with a different settings folder, or another program using {}? "
        "Use --preview-addr to pick another port)",
        previewR.error().message(), cfg.PreviewAddr));
  }
  std::unique_ptr<Preview> preview = std::move(*previewR);
  struct PreviewCloser {
    Preview* p;
    ~PreviewCloser() { (void)p->Close(); }
  } previewCloser{preview.get()};

  // 15. The WebRTC engine.
  RunEnv env{cfg, log, folder, id, created, nullptr, std::make_shared<UpdateWatcher>(kVersion), *engineOpts,
             deps.system, withheld};
  struct EngineCloser {
    std::function<void()> close;
    ~EngineCloser() {
      if (close) close();
    }
  } engineCloser;
  if (auto engR = deps.startEngine(env, LoadUDPPort(cfg.DataDir)); !engR) {
    log.error("webrtc disabled: cannot bind UDP port", {{"error", engR.error()}});
  } else {
    env.rtc = engR->engine;
    engineCloser.close = engR->close;
    if (auto st = SaveUDPPort(cfg.DataDir, engR->port); !st)
      log.warn("could not remember the UDP port", {{"error", st.error()}});
    log.info("webrtc ready", {{"udp_port", engR->port}});
  }
  std::shared_ptr<WebRTC> engine = env.rtc;

  // 16-17. Release information and the desktop session.
  std::shared_ptr<DesktopSession> session = deps.newSession(env);

  // 18. The banner.
  auto printLine = [&](const std::string& line) { std::fputs((line + "\n").c_str(), deps.out); };
  if (!cfg.ConfigFile.empty()) printLine("Config file:    " + cfg.ConfigFile);
  printLine("Public folder:  " + folder->Dir());
  printLine("Local preview:  " + LocalURL(preview->Addr()));
  if (!id->NodeID.empty()) printLine("Node ID:        " + id->NodeID);
  if (LoadPublished(cfg.DataDir)) printLine("Published:      yes");
  else printLine("Published:      no \xE2\x80\x94 run `ambrelnode publish on` to go live");
  if (session) session->banner();
  std::fflush(deps.out);

  // 19. Signals become the stop request. The stop context lives until the
  // process ends, so background tasks can finish their closing steps.
  auto [stopCtx, stop] = Context::withCancel(Context::background());
  SignalStop signals(stop);

  // 20. Going online.
  online.wait = deps.startOnline(OnlineEnv{id, stopCtx, cfg, log, env.updates, session, folder, engine});

  // 21-22. Foreground loop, then wait for the stop request.
  if (session) session->foreground(stopCtx, stop);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  stopCtx->wait(cv, lk, [] { return false; });

  // 23. Then, on the way out: default signal delivery, the engine, the
  // preview, the folder; last, background tasks get a moment for their
  // closing steps (the presence connection's normal closure).
  log.info("shutting down");
  return ok();
}

}  // namespace ambrel
