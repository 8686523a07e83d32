// `ambrelnode log [-n N]`: the last visits of the request log.
#include <cstdio>
#include <sstream>

#include "app/commands.h"
#include "config/config.h"
#include "visits/request_log.h"

namespace ambrel {

Status logCommand(const Args& args, std::FILE* out) {
  int64_t n = 20;
  auto cfg = resolveConfig("log", args, [&](FlagSet& fs) { fs.intVar(&n, "n", 20, "how many visits to show"); });
  if (!cfg) return fail(cfg.error());
  std::ostringstream text;
  Status st = printRequestLog(cfg->DataDir, n, text);
  std::fputs(text.str().c_str(), out);
  return st;
}

}  // namespace ambrel
