/*
 * Detects a node that already runs with this configuration by posting to its HTTP interface, with
 * the key read from the data folder as proof. handOver first needs a page address from
 * RunningNode, and only then prints it and calls AskToShow. Both requests carry the same short
 * time limit, so a silent node delays a start only briefly.
 */
#include "desktop/instance.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/state.h"
#include "service/http_client.h"

namespace ambrel {

namespace {

constexpr auto kAskTimeout = std::chrono::seconds(2);

Result<std::string> readKey(const Config& cfg) {
  auto text = readFile(pathJoin(cfg.DataDir, "ui_key"));
  if (!text) return fail(text.error());
  return std::string(trimSpace(*text));
}

}  // namespace

std::optional<std::string> RunningNode(const Config& cfg) {
  if (cfg.UIAddr.empty() || cfg.UIAddr == "off") return std::nullopt;
  auto key = readKey(cfg);
  if (!key || key->empty()) return std::nullopt;
  // The key goes in a header to the node, never onto a command line or the
  // screen: the node answers with a one-time code for the page's address.
  HttpClient client(kAskTimeout);
  ClientRequest req;
  req.method = "POST";
  req.url = "http://" + cfg.UIAddr + "/api/code";
  req.headers = {{"X-Ambrelnode-Key", *key}};
  req.maxBody = 4096;
  auto res = client.Do(Context::background(), req);
  // No answer and a refusal are treated alike: the caller sees no running node.
  if (!res || res->status != 200) return std::nullopt;
  auto body = json::decode(res->body, 4096);
  std::string code;
  // The code ends up in an address and on the terminal, so only lowercase hex digits pass: "3fa9"
  // is taken, "3FA9" or "3f&a" is not.
  if (!body || !body->is_object() || !json::get(*body, "code", code) || code.empty() ||
      code.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  std::string url = LocalURL(cfg.UIAddr);
  // Without this an address ending in "/" would give "//?code=" once the suffix is added.
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/?code=" + code;
}

Status AskToShow(const Config& cfg) {
  auto key = readKey(cfg);
  if (!key) return fail(key.error());
  HttpClient client(kAskTimeout);
  ClientRequest req;
  req.method = "POST";
  req.url = "http://" + cfg.UIAddr + "/api/show";
  req.headers = {{"X-Ambrelnode-Key", *key}};
  auto res = client.Do(Context::background(), req);
  if (!res) return fail(res.error());
  return ok();
}

bool handOver(const Config& cfg, std::FILE* out) {
  auto url = RunningNode(cfg);
  if (!url) return false;
  std::fputs("Ambrel Node is already running.\n", out);
  std::fputs(("Settings:       " + *url + "\n").c_str(), out);
  // A failure here is only printed. The result stays true, since a node does run and a second one
  // must not start.
  if (auto st = AskToShow(cfg); !st)
    std::fputs(("Could not ask it to show its window: " + st.error().message() + "\n").c_str(), out);
  std::fflush(out);
  return true;
}

}  // namespace ambrel
