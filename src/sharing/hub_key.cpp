/*
 * Fetches the sign-in keys, filters them and caches the result. The source returned by
 * hubKeyFetcher calls fetchHubKeys when its cache is too old, and that passes the body to
 * usableHubKeys. All copies of the source share one State, whose mutex guards keys and fetch time.
 */
#include "sharing/hub_key.h"

#include "base/crypto.h"
#include "service/http_client.h"

namespace ambrel {

Result<protocol::AuthKeyMap> usableHubKeys(std::string_view body) {
  auto set = protocol::DecodeAuthKeySet(body, kAuthKeySetLimit);
  if (!set) return fail(set.error());
  protocol::AuthKeyMap keys;
  if (set->v == 1 && !set->keys.empty() && set->keys.size() <= 8) {
    for (const auto& k : set->keys) {
      auto raw = base64Decode(k.key);
      // The ID is recomputed from the key bytes, so a key cannot be stored under another key's ID.
      if (!raw || raw->size() != 32 || k.id != protocol::AuthKeyID(*raw)) continue;
      keys[k.id] = *raw;
    }
  }
  if (keys.empty()) return fail("the Ambrel service published no usable sign-in keys");
  return keys;
}

Result<protocol::AuthKeyMap> fetchHubKeys(const ContextPtr& ctx, const HttpClient& client, const std::string& url) {
  ClientRequest req;
  req.method = "GET";
  req.url = url;
  // One byte more, so a body of 16385 bytes can arrive and meet the size check below.
  req.maxBody = kAuthKeySetLimit + 1;
  auto resp = client.Do(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(url + ": " + resp->statusLine);
  if (resp->body.size() > kAuthKeySetLimit) return fail(url + ": key set larger than 16384 bytes", ErrorKind::TooLarge);
  return usableHubKeys(resp->body);
}

HubKeySource hubKeyFetcher(std::string url, std::function<SysTime()> now) {
  struct State {
    std::mutex mu;
    HttpClient client{std::chrono::seconds(10)};
    std::string url;
    std::function<SysTime()> now;
    protocol::AuthKeyMap keys;
    SysTime fetched{};
    bool have = false;
  };
  auto st = std::make_shared<State>();
  st->url = std::move(url);
  st->now = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
  return [st](const ContextPtr& ctx, bool force) -> Result<protocol::AuthKeyMap> {
    std::lock_guard lock(st->mu);
    SysTime t = st->now();
    if (st->have) {
      auto age = t - st->fetched;
      // Keys 40 seconds old are returned to an ordinary call but refetched on a forced one; at 20
      // seconds both get the cache.
      if (age < std::chrono::seconds(30) || (!force && age < std::chrono::minutes(10))) return st->keys;
    }
    auto got = fetchHubKeys(ctx, st->client, st->url);
    if (got) {
      st->keys = *got;
      st->fetched = t;
      st->have = true;
      return got;
    }
    // A failure leaves fetched unchanged, so it does not extend the life of old keys.
    if (st->have && t - st->fetched < std::chrono::minutes(10)) return st->keys;
    return got;
  };
}

}  // namespace ambrel
