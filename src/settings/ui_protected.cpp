/*
 * Serves the settings page's requests about protected folders and their signed-in visitors. A
 * posted folder list is decoded strictly, saved, and then used to go through the open sessions
 * again, so a change of addresses takes effect on visitors who are already signed in. Reading and
 * saving answer with the same state document. Both objects are fetched from the server inside each
 * handler, and saving must finish before the sessions are touched because of the order of their
 * locks.
 */
#include "settings/ui_protected.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "settings/ui_handlers.h"
#include "settings/ui_server.h"
#include "sharing/protected.h"
#include "sharing/sessions.h"

namespace ambrel {

namespace {

// Used both as the route's limit and as the decoder's, so the two cannot drift apart.
constexpr int64_t kProtectedBody = 4194304;
constexpr int64_t kSignoutBody = 4096;

HttpResponse badRequest() { return ui::text(400, "bad request"); }

// Answers both the GET and a successful POST, so the page can replace its state with either.
HttpResponse stateAnswer(const ProtectedConfig& c) {
  json::Json j = json::Json::object();
  j["config"] = protectedConfigJSON(c);
  j["max_days"] = kDefaultSessionDays;
  j["can_pick_folder"] = true;
  return ui::jsonText(200, json::encode(j));
}

// Ignores case, as decodeBodyStrict does for the top level: "Emails" passes for "emails", while
// "mail" does not.
bool knownKey(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (equalFold(key, n)) return true;
  return false;
}

// The posted list, decoded strictly: a key the list does not have, at the
// top or in a folder, makes the whole request a bad one.
Result<ProtectedConfig> decodePosted(const HttpRequest& req) {
  // Checks the names at the top level; those inside each folder are checked by the loop below.
  auto body = decodeBodyStrict(req, kProtectedBody, {"session_days", "folders"});
  if (!body) return fail(body.error());
  if (const json::Json* folders = json::member(*body, "folders"); folders && folders->is_array()) {
    for (const auto& f : *folders) {
      // A folder entry that is not an object, like a "folders" value that is not an array, is
      // passed over here and left to decodeProtectedConfig.
      if (!f.is_object()) continue;
      for (const auto& [k, v] : f.items())
        if (!knownKey(k, {"id", "name", "path", "emails"}))
          return fail("json: unknown field " + quote(k), ErrorKind::Invalid);
    }
  }
  // Decodes the request's text a second time. The Json value above served to check the names and
  // is not what gets saved.
  return decodeProtectedConfig(req.body);
}

}  // namespace

void mountProtectedRoutes(UIServer& server) {
  UIServer* s = &server;  // the server outlives its routes

  server.Handle(UIRoute{"GET", "/api/protected", KeyRule::HeaderOrQuery, 0, [s](const HttpRequest&) {
                          auto folders = s->protectedFolders();
                          if (!folders) return ui::text(503, "protected folders are not available");
                          return stateAnswer(folders->Config());
                        }});

  server.Handle(UIRoute{"POST", "/api/protected", KeyRule::Header, kProtectedBody, [s](const HttpRequest& req) {
                          auto folders = s->protectedFolders();
                          if (!folders) return ui::text(503, "protected folders are not available");
                          auto posted = decodePosted(req);
                          if (!posted) return badRequest();
                          // The folders are moved out of posted, so from here on use saved, which
                          // holds what Save returned.
                          auto saved = folders->Save(posted->sessionDays, std::move(posted->folders));
                          if (!saved) return ui::text(400, "Not saved \u2014 " + saved.error().message());
                          s->log().info("protected folders changed from the settings page",
                                        {{"folders", static_cast<int64_t>(saved->folders.size())}});
                          // Save has returned: the Protected lock is free
                          // again before the sessions' lock is taken.
                          if (auto sessions = s->sessions())
                            sessions->Keep([&folders](const std::string& email) { return folders->Granted(email); });
                          // Sends back the list as Save returned it, not as it was posted.
                          return stateAnswer(*saved);
                        }});

  server.Handle(UIRoute{"POST", "/api/protected/pick-folder", KeyRule::Header, 0,
                        [s](const HttpRequest&) { return s->pickFolderAnswer(""); }});

  server.Handle(UIRoute{"GET", "/api/protected/sessions", KeyRule::HeaderOrQuery, 0, [s](const HttpRequest&) {
                          json::Json list = json::Json::array();
                          // Without a sessions object the answer is an empty list with status 200,
                          // whereas the sign-out route answers 503.
                          if (auto sessions = s->sessions()) {
                            for (const auto& info : sessions->List()) {
                              json::Json o = json::Json::object();
                              o["id"] = info.ID;
                              o["email"] = info.Email;
                              o["created"] = formatRFC3339Local(info.Created);
                              o["used"] = formatRFC3339Local(info.Used);
                              o["expires"] = formatRFC3339Local(info.Expires);
                              json::putNonEmpty(o, "ip", info.IP);
                              list.push_back(std::move(o));
                            }
                          }
                          return ui::jsonText(200, json::encode(list));
                        }});

  server.Handle(UIRoute{"POST", "/api/protected/signout", KeyRule::Header, kSignoutBody, [s](const HttpRequest& req) {
                          auto sessions = s->sessions();
                          if (!sessions) return ui::text(503, "sessions are not available");
                          auto body = decodeBody(req, kSignoutBody);
                          if (!body) return badRequest();
                          std::string id, email;
                          bool all = false;
                          // A member that fails to decode refuses the whole request before any
                          // session is ended.
                          if (!json::get(*body, "id", id) || !json::get(*body, "email", email) ||
                              !json::get(*body, "all", all))
                            return badRequest();
                          // An address of white space only is no address:
                          // it must not reach EndEmail, where "" means everyone.
                          email = std::string(trimSpace(email));
                          int ended = 0;
                          // The first that applies wins, in the order all, email, id. So
                          // {"all":true,"id":"x"} signs everyone out, and {"email":"  ","id":"x"}
                          // ends just session x, because the address is empty once trimmed.
                          if (all) {
                            ended = sessions->EndEmail("");
                          } else if (!email.empty()) {
                            ended = sessions->EndEmail(email);
                          } else if (!id.empty()) {
                            // End answers yes or no, turned into 1 or 0 so that "ended" is a count
                            // in every case.
                            ended = sessions->End(id) ? 1 : 0;
                          } else {
                            return ui::text(400, "nothing to sign out");
                          }
                          s->log().info("visitors signed out from the settings page",
                                        {{"sessions", static_cast<int64_t>(ended)}});
                          json::Json j = json::Json::object();
                          j["ended"] = ended;
                          return ui::jsonText(200, json::encode(j));
                        }});
}

}  // namespace ambrel
