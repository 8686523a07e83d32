// The service double (tests/support/service-double) as a child process on a
// loopback port, with its control API.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/json.h"

namespace ambrel::testing {

class ServiceDoubleProcess {
 public:
  explicit ServiceDoubleProcess(const std::vector<std::string>& extraArgs = {});
  ~ServiceDoubleProcess();
  ServiceDoubleProcess(const ServiceDoubleProcess&) = delete;
  ServiceDoubleProcess& operator=(const ServiceDoubleProcess&) = delete;

  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // Control API calls; they throw on transport errors (a test bug).
  json::Json get(const std::string& path) const;
  json::Json post(const std::string& path, const json::Json& body) const;

  // The first event of `kind` (for node `id` when given) after `since`, or
  // nullopt when none came within the timeout.
  std::optional<json::Json> waitEvent(const std::string& kind, const std::string& id = "", int64_t since = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Events of a kind after `since`.
  std::vector<json::Json> events(const std::string& kind = "", int64_t since = 0) const;
  // The sequence number of the newest event (0 when none).
  int64_t lastSeq() const;

  // Queues misbehaviour: {"register": [...], "status": [...], "offline": [...], "presence": [...]}.
  void faults(const json::Json& f) const { post("/test/faults", f); }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  std::string url_;
};

}  // namespace ambrel::testing
