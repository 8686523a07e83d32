/*
 * Settles the node ID first, because the tasks, the address lookup and the presence loop all use
 * it, and only then starts threads. The long-running tasks live until the stop context ends,
 * whether or not the node is published. The supervisor holds the calling thread and runs the
 * online operation on a separate thread with a child context, which it can cancel alone. On the
 * way out the supervisor joins that thread first, then the tasks are joined.
 */
#include "service/online.h"

#include <optional>
#include <thread>
#include <vector>

#include "config/state.h"
#include "service/http_client.h"
#include "service/registration.h"

namespace ambrel {

namespace {

// Threads that end with the stop context; joined on the way out.
class Tasks {
 public:
  // Joins without cancelling, so it waits until the stop context has ended each task. Destroying a
  // thread that is still joinable would terminate the process.
  ~Tasks() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void start(std::function<void()> f) { threads_.emplace_back(std::move(f)); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

void PublishSupervisor(const ContextPtr& ctx, const std::string& dataDir,
                       const std::function<void(const ContextPtr&)>& online, const Logger& log,
                       std::chrono::milliseconds every) {
  struct Running {
    CancelFn cancel;
    std::thread thread;
  };
  // Non-null from the start of an operation until stopRunning, even if online has already returned
  // by itself. Such an operation is not started again while the files still ask for it.
  std::unique_ptr<Running> running;
  auto stopRunning = [&] {
    // The cancel must come before the join, which would otherwise wait for an operation nobody
    // told to end.
    running->cancel();
    if (running->thread.joinable()) running->thread.join();
    running.reset();
  };

  for (;;) {
    bool published = LoadPublished(dataDir);
    auto displaced = Displaced(dataDir);
    bool wanted = published && !displaced.present;
    if (wanted && !running) {
      log.info("published: going online");
      auto [child, cancel] = Context::withCancel(ctx);
      running = std::make_unique<Running>();
      running->cancel = cancel;
      // The thread gets its own copies of the function and the child context, since child goes out
      // of scope at the end of this branch.
      running->thread = std::thread([online, child = child] { online(child); });
    } else if (!wanted && running) {
      // Displacement is tested first, so it is the reason logged when the node is also
      // unpublished.
      if (displaced.present) {
        log.warn("another copy of this node is running on another computer; staying offline here "
                 "(to run it here: quit the other copy, then restart Ambrel Node here)");
      } else {
        log.info("unpublished: going offline (local preview keeps working)");
      }
      stopRunning();
    }
    // Leaves by break, not return, so that the operation still running is stopped and joined
    // below.
    if (!ctx->sleepFor(every)) break;
  }
  if (running) stopRunning();
}

void runOnline(const OnlineParams& p) {
  const ContextPtr& ctx = p.ctx;
  Identity& id = *p.id;
  const Logger& log = p.log;
  auto print = [&](const std::string& line) {
    if (p.print) p.print(line);
  };

  // 1-2. A confirmed or new node ID.
  if (!id.NodeID.empty()) {
    // The time limit covers this one request. If it fails while the stop context is still live,
    // startup goes on with the stored ID.
    auto [cctx, cancel] = Context::withTimeout(ctx, p.confirmTimeout);
    auto got = RequestID(cctx, p.cfg.Server, id);
    cancel();
    if (!got) {
      if (ctx->done()) return;
      log.warn("could not confirm the node's ID with the service", {{"error", got.error()}});
    } else if (*got != id.NodeID) {
      // Copied before SetNodeID, so the log line shows the ID being replaced.
      std::string old = id.NodeID;
      log.warn("this node's unused ID was reclaimed; using its new ID", {{"old", old}, {"new", *got}});
      if (auto st = id.SetNodeID(*got); !st) {
        log.error("store node ID", {{"error", st.error()}});
        id.NodeID = *got;  // used for this run anyway
      }
      print("Node ID:        " + *got + " (new)");
    }
  } else {
    auto got = RegisterLoop(ctx, p.cfg.Server, id, log);
    if (!got) return;  // the stop context ended
    log.info("registered", {{"id", *got}});
    print("Node ID:        " + *got);
  }

  // Declared after the references its lambdas capture, so its destructor joins the threads while
  // those are still valid.
  Tasks tasks;
  // 3. The daily confirmation.
  tasks.start([&] { ConfirmLoop(ctx, p.cfg.Server, id, log); });
  // 4. Release checks.
  if (p.updateWatcher) tasks.start([&] { p.updateWatcher(ctx); });

  // 5. The public address.
  {
    std::string address;
    auto [sctx, cancel] = Context::withTimeout(ctx, p.statusTimeout);
    auto st = GetStatus(sctx, p.cfg.Server, id.NodeID);
    cancel();
    if (!st) {
      address = SavedAddress(p.cfg.DataDir);
    } else {
      // An answer without an address gives one built from the server URL and the ID, and that is
      // saved too. The saved address is used only when the request fails; if it is empty as well,
      // nothing is printed or reported.
      address = !st->address.empty() ? st->address : trimOneSlash(p.cfg.Server) + "/" + id.NodeID + "/";
      if (auto w = SaveAddress(p.cfg.DataDir, address); !w) {
        log.warn("could not save the public address", {{"error", w.error()}});
      }
    }
    if (!address.empty()) {
      print("Address:        " + address);
      if (p.onAddress) p.onAddress(address);
    }
  }

  // 6. The offline page mirror.
  if (p.publicDir) {
    tasks.start([&] { WatchOfflinePage(ctx, p.cfg.Server, id, p.publicDir, p.cfg.DataDir, log, p.offline); });
  }
  // 7. Desktop background work (keep-awake).
  if (p.background) tasks.start([&] { p.background(ctx); });

  // 8. The supervisor, for the rest of the run.
  auto online = [&](const ContextPtr& octx) {
    std::thread mapping;
    // Mapping runs beside the presence loop, and only with a hook, an engine and the setting all
    // present.
    if (p.portMapping && p.handler && p.cfg.PortMap) mapping = std::thread([&, octx] { p.portMapping(octx); });
    auto st = PresenceLoop(octx, p.cfg.Server, id, p.handler.get(), log, p.presence);
    if (!st && st.error().is(ErrorKind::AnotherCopy)) {
      // The mark is what the supervisor finds on its next pass: it cancels octx, which tells port
      // mapping to end and lets the join below finish.
      if (auto m = MarkDisplaced(p.cfg.DataDir); !m) {
        log.error("could not record that another copy is running", {{"error", m.error()}});
      }
    }
    if (mapping.joinable()) mapping.join();
  };
  PublishSupervisor(ctx, p.cfg.DataDir, online, log, p.superviseEvery);
}

}  // namespace ambrel
