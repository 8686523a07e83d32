/*
 * Answers requests for files over one channel, with ChanServer doing the queueing and sending.
 * Each message is checked and decoded, its path opened, and the answer is either a head, the body
 * and a done message, or a single error message. A false result from any of these steps closes the
 * channel.
 */
#include "visits/fetch.h"

#include "base/json.h"

namespace ambrel {

Result<FetchRequest> decodeFetchRequest(std::string_view data) {
  auto parsed = json::decode(data, kFetchRequestLimit);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into a fetch request", ErrorKind::Invalid);
  FetchRequest r;
  if (auto s = json::get(*parsed, "v", r.v); !s) return fail(s.error());
  if (auto s = json::get(*parsed, "type", r.type); !s) return fail(s.error());
  if (auto s = json::get(*parsed, "path", r.path); !s) return fail(s.error());
  return r;
}

Result<std::string> FetchHeadMessage::Encode() const {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["type"] = "head";
  j["status"] = 200;
  j["path"] = path;
  j["size"] = size;
  j["content_type"] = content_type;
  return json::encode(j);
}

Result<std::string> FetchDoneMessage::Encode() const { return std::string(R"({"v":1,"type":"done"})"); }

Result<std::string> FetchErrorMessage::Encode() const {
  return std::string(R"({"v":1,"type":"error","status":404})");
}

namespace {

bool serveFetchRequest(ChanServer& s, FetchOpener& opener, const MimeTable& mime, const ChannelRequest& req) {
  // Exactly 4096 bytes still pass; the size is checked before any parsing.
  if (req.binary || req.data.size() > kFetchRequestLimit) {
    s.log().warn("closing fetch channel: bad request message");
    return false;
  }
  auto r = decodeFetchRequest(req.data);
  if (!r || r->v != 1 || r->type != "get") {
    s.log().warn("closing fetch channel: unknown request type");
    return false;
  }
  // Recorded before opening, so paths that are not found count too.
  s.stats().request(r->path);

  auto file = opener.open(r->path);
  // A missing file does not end the channel: once the error message is sent, the next request can
  // follow.
  if (!file || !*file) return s.send(FetchErrorMessage{});

  FetchHeadMessage head;
  head.path = r->path;
  head.size = (*file)->size();
  head.content_type = contentTypeFor((*file)->name(), mime);
  if (!s.send(head)) return false;

  // Encoded once and shared by later requests; dereferencing is sound because this Encode returns
  // a fixed text and has no failing branch.
  static const std::string done = *FetchDoneMessage{}.Encode();
  return s.body(**file, done);
}

}  // namespace

std::shared_ptr<ChanServer> serveFetchChannel(const ContextPtr& ctx, VisitChannelPtr dc,
                                              std::shared_ptr<FetchOpener> opener, std::shared_ptr<VisitStats> stats,
                                              const Logger& log, TaskGroup& tasks, FetchOptions options) {
  auto server = ChanServer::create(ctx, std::move(dc), std::move(stats), log, "fetch", options.timings);
  // The lambda keeps just this pointer, so a table given in options must outlive the serving task.
  // The opener, in contrast, is owned by the lambda.
  const MimeTable* mime = options.mime ? options.mime : &MimeTable::system();
  server->start(
      [opener = std::move(opener), mime](ChanServer& s, const ChannelRequest& req) {
        return serveFetchRequest(s, *opener, *mime, req);
      },
      tasks);
  return server;
}

}  // namespace ambrel
