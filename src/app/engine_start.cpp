// Starts the WebRTC engine for the run command: the shared UDP port (the
// remembered one when free), the saved visitor limit and the request log;
// tests may shorten its waiting times through AMBREL_TEST_TIMINGS.
#include "app/run.h"
#include "config/state.h"
#include "site/folder.h"
#include "visits/request_log.h"
#include "visits/rtc_stack.h"
#include "visits/test_timings.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

Result<EngineStart> startWebRTC(const RunEnv& env, int rememberedPort) {
  WebRTCOptions options = env.engineOptions ? *env.engineOptions : WebRTCOptions{};
  auto made = NewWebRTC(env.folder, env.id.get(), env.cfg.STUN, rememberedPort, env.log, options);
  if (!made) return fail(made.error());
  std::shared_ptr<WebRTC> engine(std::move(*made));
  engine->SetMaxVisits(LoadMaxVisits(env.cfg.DataDir));
  engine->SetRequestLog(std::make_shared<RequestLog>(env.cfg.DataDir, env.log));
  EngineStart s;
  s.port = engine->Port();
  s.engine = std::move(engine);
  return s;
}

const bool registered = [] {
  startEngine() = startWebRTC;
  engineOptions() = [](const Logger& log) -> Result<std::shared_ptr<const WebRTCOptions>> {
    auto t = testTimingsFromEnv(log);
    if (!t) return fail(t.error());
    if (!*t) return std::shared_ptr<const WebRTCOptions>();
    return std::make_shared<const WebRTCOptions>(std::move(**t));
  };
  closeEngine() = [](const std::shared_ptr<WebRTC>& e) {
    if (e) e->Close();
  };
  return true;
}();

}  // namespace

}  // namespace ambrel
