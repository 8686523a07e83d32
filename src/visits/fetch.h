// The fetch channel: the browser asks for a path with {"v":1,"type":"get",
// "path":"/..."}; the node answers with a head message, the file's bytes as
// binary messages and a done message, or an error message with status 404.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "visits/chan_server.h"
#include "visits/channel.h"
#include "net/content_types.h"
#include "visits/task_group.h"
#include "visits/visit_stats.h"

namespace ambrel {

inline constexpr size_t kFetchRequestLimit = 4096;

// One file opened for a visitor.
class ServedFile : public BodyReader {
 public:
  // Cleaned relative name of the file actually opened ("index.html" for "/").
  virtual std::string name() const = 0;
  // Size in bytes when opened.
  virtual int64_t size() const = 0;
};

// How the fetch channel opens the public folder: a request path as sent by
// the visitor; every failure is answered as "not found".
class FetchOpener {
 public:
  virtual ~FetchOpener() = default;
  virtual Result<std::unique_ptr<ServedFile>> open(std::string_view requestPath) = 0;
};

struct FetchRequest {
  int64_t v = 0;
  std::string type;
  std::string path;
};
// Lenient decoding (names without regard to case, unknown members ignored,
// wrong types an error), at most 4096 bytes.
Result<FetchRequest> decodeFetchRequest(std::string_view data);

struct FetchHeadMessage {
  std::string path;
  int64_t size = 0;
  std::string content_type;
  Result<std::string> Encode() const;  // {"v":1,"type":"head","status":200,...}
};
struct FetchDoneMessage {
  Result<std::string> Encode() const;  // {"v":1,"type":"done"}
};
struct FetchErrorMessage {
  Result<std::string> Encode() const;  // {"v":1,"type":"error","status":404}
};

struct FetchOptions {
  ChanTimings timings;
  const MimeTable* mime = nullptr;  // the system table when null
};

// Serves one fetch channel until it closes or ctx ends; the serving task runs
// in `tasks`. Gives the channel's server (mostly for tests).
std::shared_ptr<ChanServer> serveFetchChannel(const ContextPtr& ctx, VisitChannelPtr dc,
                                              std::shared_ptr<FetchOpener> opener, std::shared_ptr<VisitStats> stats,
                                              const Logger& log, TaskGroup& tasks, FetchOptions options = {});

}  // namespace ambrel
