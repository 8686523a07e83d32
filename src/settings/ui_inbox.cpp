// The Inbox routes of the settings server. Each POST route checks, in this
// order: the key header (done by the server for Header routes), that an Inbox
// is set, the body, then the operation. Errors of the operations become the
// common answers: a conversation that is not there 404, anything else 400
// with the error's own text.
#include "settings/ui_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "system/system.h"
#include "inbox/filetype.h"
#include "inbox/inbox.h"
#include "net/url.h"
#include "settings/ui_handlers.h"
#include "site/preview.h"
#include "site/site.h"

namespace ambrel {

namespace {

using json::Json;

// Bounds the JSON body of the Inbox POST routes, 64 KiB, as decodeBody enforces it. postRoute
// gives the server a limit one byte higher, so change the size here and both follow.
constexpr size_t kInboxBody = 65536;
constexpr size_t kRecentShown = 3;
constexpr const char* kGoneText = "that conversation no longer exists";
// Sent with attachment pictures. A browser that opens one as a page of its own then loads nothing
// from it and runs no script in it.
constexpr const char* kFilePreviewCSP = "default-src 'none'; sandbox";

// A time that was never set is sent as year 1 in UTC. Formatting it like the others would show the
// clock's epoch, 1970, as if it were a real date.
std::string timeJSON(SysTime t) { return t == SysTime{} ? std::string("0001-01-01T00:00:00Z") : formatRFC3339Local(t); }

// Shared by the list and the detail answers, so a conversation has the same members in both.
// appendSummaries writes the same members by hand: a member added, renamed or moved here has to
// change there too.
void putSummary(Json& o, const ConvSummary& s) {
  o["ref"] = s.ref;
  o["name"] = s.name;
  o["email"] = s.email;
  o["spam"] = s.spam;
  o["created"] = timeJSON(s.created);
  o["updated"] = timeJSON(s.updated);
  o["unread"] = s.unread;
  o["last"] = s.last;
  o["last_by"] = s.lastBy;
  o["here"] = s.here;
  o["files"] = s.files;
}

Json summaryJSON(const ConvSummary& s) {
  Json o = Json::object();
  putSummary(o, s);
  return o;
}

// The same text as json::encode(summariesJSON(list)), written straight: the
// Inbox route lists up to 10000 conversations, and building Json values for
// them cost more than all the rest of the answer.
void appendSummaries(std::string& out, const std::vector<ConvSummary>& list) {
  // The key argument is raw JSON that carries its own punctuation, such as the opening brace or
  // the leading comma, the quoted name and the colon. Just the value goes through appendString for
  // quoting and escaping.
  auto str = [&out](const char* key, std::string_view v) {
    out += key;
    json::appendString(out, v);
  };
  out.push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    const ConvSummary& s = list[i];
    // The comma goes before every element but the first, so two conversations give [{...},{...}]
    // and an empty list gives [].
    if (i > 0) out.push_back(',');
    str("{\"ref\":", s.ref);
    str(",\"name\":", s.name);
    str(",\"email\":", s.email);
    out += s.spam ? ",\"spam\":true" : ",\"spam\":false";
    str(",\"created\":", timeJSON(s.created));
    str(",\"updated\":", timeJSON(s.updated));
    out += ",\"unread\":" + std::to_string(s.unread);
    str(",\"last\":", s.last);
    str(",\"last_by\":", s.lastBy);
    out += s.here ? ",\"here\":true" : ",\"here\":false";
    out += ",\"files\":" + std::to_string(s.files);
    out.push_back('}');
  }
  out.push_back(']');
}

// Builds real Json values, which is affordable for the few recent conversations of inboxSummaryOf.
// The full list goes through appendSummaries instead.
Json summariesJSON(const std::vector<ConvSummary>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(summaryJSON(s));
  return a;
}

Json detailJSON(const ConvDetail& d) {
  Json o = Json::object();
  // At the top level "files" is the summary's number; inside a message the same name is an array
  // of file objects.
  putSummary(o, d.summary);
  o["ip"] = d.ip;
  Json msgs = Json::array();
  for (const auto& m : d.messages) {
    Json jm = Json::object();
    jm["id"] = m.id;
    jm["from"] = m.from;
    jm["text"] = m.text;
    jm["time"] = timeJSON(m.time);
    // A message without attachments gets no "files" member at all, so a reader must take its
    // absence as none.
    if (!m.files.empty()) {
      Json files = Json::array();
      for (const auto& f : m.files) {
        Json jf = Json::object();
        jf["name"] = f.name;
        jf["size"] = f.size;
        jf["image"] = f.image;
        json::putTrue(jf, "missing", f.missing);
        files.push_back(std::move(jf));
      }
      jm["files"] = std::move(files);
    }
    json::putTrue(jm, "seen", m.seen);
    msgs.push_back(std::move(jm));
  }
  o["messages"] = std::move(msgs);
  return o;
}

Json statsJSON(const InboxStats& s) {
  Json o = Json::object();
  o["dir"] = s.dir;
  json::putNonEmpty(o, "problem", s.problem);
  o["size"] = s.size;
  o["free"] = s.free;
  o["files_ok"] = s.filesOK;
  o["min_free"] = s.minFree;
  o["unread"] = s.unread;
  // An empty list is sent as null, not as [], so the page has to accept both null and an array
  // here.
  if (s.blockedBad.empty()) {
    o["blocked_bad"] = nullptr;
  } else {
    Json bad = Json::array();
    for (const auto& line : s.blockedBad) bad.push_back(line);
    o["blocked_bad"] = std::move(bad);
  }
  o["blocked_file"] = s.blockedFile;
  return o;
}

// The body of every Inbox POST route.
struct InboxRequest {
  // One shape serves all the POST routes, and each handler reads just the fields it needs: text
  // for reply, spam for spam, permanent for delete, path for folder, name for open, and ref for
  // those that act on a conversation.
  std::string ref, text, path, name;
  bool spam = false, permanent = false;
};

// Any failed step gives nullopt, which postRoute answers with 400. Keys outside the six are
// ignored, as decodeBody does not refuse them.
std::optional<InboxRequest> decodeInboxRequest(const HttpRequest& req) {
  auto body = decodeBody(req, kInboxBody);
  if (!body) return std::nullopt;
  InboxRequest r;
  if (!json::get(*body, "ref", r.ref) || !json::get(*body, "text", r.text) || !json::get(*body, "spam", r.spam) ||
      !json::get(*body, "permanent", r.permanent) || !json::get(*body, "path", r.path) ||
      !json::get(*body, "name", r.name))
    return std::nullopt;
  return r;
}

HttpResponse notAvailable() { return ui::text(503, "messages are not available"); }
HttpResponse badRequest() { return ui::text(400, "bad request"); }

// The common answer for a failed Inbox operation.
HttpResponse opError(const Error& e) {
  if (e.is(ErrorKind::NotExist)) return ui::text(404, kGoneText);
  return ui::text(400, e.message());
}

// The kind or the wording is enough. The phrase is compared exactly, so rewording that message
// where it is made would stop the second test from matching.
bool noTrash(const Error& e) {
  return e.is(ErrorKind::NoTrash) || e.message().find("no trash available for this folder") != std::string::npos;
}

// A stored attachment opened for serving: a regular file reached without
// following a symbolic link at its last step (FilePath checked it; this
// holds if it changed since).
std::optional<File> openAttachment(const std::string& path, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the regular-file
  // test below then refuses the pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asks about the open descriptor and not the path, so the type, size and time belong to the very
  // file that will be served, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  SysTime mod{std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  // From here the descriptor belongs to the File; this function closes it just on the refusal
  // above.
  return File(fd, name, static_cast<int64_t>(st.st_size), mod);
}

// Adds the Inbox check and the body to a POST route's handler.
using InboxHandler = std::function<HttpResponse(UIServer&, Inbox&, const InboxRequest&)>;

// The handler h runs once both an Inbox and a decoded body are at hand, so it needs no checks for
// either. The local shared pointer keeps the Inbox alive until h returns, even if SetInbox
// replaces it in the meantime.
UIRoute postRoute(UIServer& s, const char* path, InboxHandler h) {
  UIServer* server = &s;  // the server outlives its routes
  // The server may read 65537 bytes where decodeBody accepts 65536. A body one byte too long is
  // thus still read, and decodeBody is what refuses it.
  return UIRoute{"POST", path, KeyRule::Header, static_cast<int64_t>(kInboxBody) + 1,
                 [server, h = std::move(h)](const HttpRequest& req) {
                   auto inbox = server->inbox();
                   if (!inbox) return notAvailable();
                   auto body = decodeInboxRequest(req);
                   if (!body) return badRequest();
                   return h(*server, *inbox, *body);
                 }};
}

}  // namespace

// The values come from separate calls on the Inbox, so they may describe slightly different
// moments if it changes in between. recentJson is already encoded text, to be placed in a document
// as it is and not quoted again.
UIInboxSummary inboxSummaryOf(Inbox& inbox) {
  UIInboxSummary sum;
  sum.available = !inbox.Dir().empty();
  sum.unread = inbox.Unread();
  sum.problem = inbox.Problem();
  sum.recentJson = json::encode(summariesJSON(inbox.Recent(kRecentShown)));
  return sum;
}

void mountInboxRoutes(UIServer& s) {
  UIServer* server = &s;

  s.Handle(UIRoute{"GET", "/api/inbox", KeyRule::HeaderOrQuery, 0, [server](const HttpRequest&) {
                     auto inbox = server->inbox();
                     if (!inbox) return notAvailable();
                     auto [stats, list] = inbox->StatsAndList();
                     // The object is put together as text because appendSummaries writes straight
                     // into it: this line opens the brace, and the one after the list closes it.
                     std::string body = "{\"stats\":" + json::encode(statsJSON(stats)) + ",\"conversations\":";
                     appendSummaries(body, list);
                     body += ",\"can_pick_folder\":true}";
                     return ui::jsonText(200, std::move(body));
                   }});

  s.Handle(UIRoute{"GET", "/api/inbox/conv", KeyRule::HeaderOrQuery, 0, [server](const HttpRequest& req) {
                     auto inbox = server->inbox();
                     if (!inbox) return notAvailable();
                     auto d = inbox->Get(queryValue(req.rawQuery, "ref"));
                     if (!d) return opError(d.error());
                     return ui::jsonText(200, json::encode(detailJSON(*d)));
                   }});

  s.Handle(UIRoute{"GET", "/api/inbox/file", KeyRule::HeaderOrQuery, 0, [server](const HttpRequest& req) {
                     auto inbox = server->inbox();
                     if (!inbox) return notAvailable();
                     std::string name = queryValue(req.rawQuery, "name");
                     // The type is judged from the name before the Inbox is asked for a path, so a
                     // file that is not a picture gets its 404 without a look at the disk.
                     std::string ctype = imageContentType(name);
                     if (ctype.empty()) return ui::text(404, "no preview for this file");
                     auto path = inbox->FilePath(queryValue(req.rawQuery, "ref"), name);
                     // A refused path and a file that cannot be opened get the same answer, so the
                     // caller cannot tell one from the other.
                     if (!path) return ui::text(404, "404 page not found");
                     auto file = openAttachment(*path, name);
                     if (!file) return ui::text(404, "404 page not found");
                     HttpResponse res = serveFileContent(req, std::move(*file), ctype);
                     // The type was derived from the name, not the content; nosniff makes the
                     // browser keep to it even when the bytes are something else.
                     res.setHeader("X-Content-Type-Options", "nosniff");
                     res.setHeader("Content-Security-Policy", kFilePreviewCSP);
                     res.setHeader("Cache-Control", "no-store");
                     return res;
                   }});

  s.Handle(postRoute(s, "/api/inbox/reply", [](UIServer&, Inbox& inbox, const InboxRequest& r) {
    auto st = inbox.Reply(r.ref, r.text);
    if (!st) return opError(st.error());
    return ui::empty(204);
  }));

  s.Handle(postRoute(s, "/api/inbox/spam", [](UIServer&, Inbox& inbox, const InboxRequest& r) {
    auto moved = inbox.SetSpam(r.ref, r.spam);
    if (!moved) return opError(moved.error());
    Json o = Json::object();
    // Answers with the reference SetSpam returned, which may differ from the one posted; the page
    // should use it for its next requests.
    o["ref"] = *moved;
    return ui::jsonText(200, json::encode(o));
  }));

  s.Handle(postRoute(s, "/api/inbox/block", [](UIServer&, Inbox& inbox, const InboxRequest& r) {
    auto st = inbox.Block(r.ref);
    if (!st) return opError(st.error());
    return ui::empty(204);
  }));

  s.Handle(postRoute(s, "/api/inbox/delete", [](UIServer& srv, Inbox& inbox, const InboxRequest& r) {
    auto st = inbox.Delete(r.ref, r.permanent);
    if (!st) {
      // Has to come before opError, which would turn this case into an ordinary 400. The 409 and
      // the fixed prefix let the page tell it from other failures.
      if (noTrash(st.error())) return ui::text(409, "no-trash: " + st.error().message());
      return opError(st.error());
    }
    srv.log().info("conversation deleted from the Inbox dialog", {{"permanent", r.permanent}});
    return ui::empty(204);
  }));

  s.Handle(postRoute(s, "/api/inbox/show", [](UIServer& srv, Inbox& inbox, const InboxRequest& r) {
    std::string folder;
    // With a reference the conversation's own folder is shown, without one the Inbox folder
    // itself.
    if (!r.ref.empty()) {
      auto dir = inbox.ConvDir(r.ref);
      if (!dir) return opError(dir.error());
      folder = *dir;
    } else {
      folder = inbox.Dir();
      if (folder.empty()) return ui::text(404, "no Inbox folder");
    }
    auto sys = srv.system();
    // A system without a file manager becomes an ordinary error, so both cases share the log line
    // below. The page is not told: it gets 204 either way.
    Status st = sys ? sys->openFolder(folder) : Status(fail("the file manager is not available on this system", ErrorKind::Unavailable));
    if (!st) srv.log().info("could not open the file manager", {{"error", st.error()}});
    return ui::empty(204);
  }));

  s.Handle(postRoute(s, "/api/inbox/open", [](UIServer& srv, Inbox& inbox, const InboxRequest& r) {
    auto path = inbox.FilePath(r.ref, r.name);
    if (!path) return ui::text(404, "That file is no longer in the conversation's folder.");
    // Tested after FilePath, so a file that is gone is reported as gone whatever its kind.
    if (!openable(r.name))
      return ui::text(409, "This kind of file isn't opened from here. Use Show in folder to look at it.");
    auto sys = srv.system();
    Status st = sys ? sys->openFile(*path) : Status(fail("opening files is not available on this system", ErrorKind::Unavailable));
    // Unlike the show route, a failure here does reach the page, as a 500.
    if (!st) {
      srv.log().info("could not open an attachment", {{"error", st.error()}});
      return ui::text(500, "No program could open this file.");
    }
    return ui::empty(204);
  }));

  s.Handle(postRoute(s, "/api/inbox/folder", [](UIServer& srv, Inbox& inbox, const InboxRequest& r) {
    std::string path(trimSpace(r.path));
    // Tested after trimming, so a path of spaces alone is refused here and never reaches SetDir.
    if (path.empty()) return ui::text(400, "a folder path is required");
    if (auto st = inbox.SetDir(path); !st) return ui::text(400, "Not applied \u2014 " + st.error().message());
    // Logs what Dir gives after the change, not the text that was posted.
    srv.log().info("Inbox folder changed from the settings page", {{"dir", inbox.Dir()}});
    return ui::empty(204);
  }));

  // No body: the key, the Inbox, then the single-dialog flag.
  s.Handle(UIRoute{"POST", "/api/inbox/pick-folder", KeyRule::Header, 0, [server](const HttpRequest&) {
                     auto inbox = server->inbox();
                     if (!inbox) return notAvailable();
                     std::string start = inbox->Dir();
                     // With no folder in use, the dialog starts at the one the statistics name.
                     // The chosen path is just returned: nothing changes until the page posts it
                     // to /api/inbox/folder.
                     if (start.empty()) start = inbox->Stats().dir;
                     return server->pickFolderAnswer(start);
                   }});
}

}  // namespace ambrel
