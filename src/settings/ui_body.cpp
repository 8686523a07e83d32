/*
 * Turns a request body into a JSON object, or an error for one that is too large, malformed or of
 * another type. The strict form adds a check of field names on top of the plain one.
 */
#include "base/strings.h"
#include "settings/ui_handlers.h"

namespace ambrel {

Result<json::Json> decodeBody(const HttpRequest& req, size_t limit) {
  if (req.bodyTooLarge || req.body.size() > limit) return fail("request body too large", ErrorKind::TooLarge);
  auto j = json::decode(req.body, limit);
  if (!j) return fail(j.error());
  // A null body counts as an object without fields.
  if (j->is_null()) return json::Json::object();
  if (!j->is_object()) return fail("the body is not a JSON object", ErrorKind::Invalid);
  return j;
}

Result<json::Json> decodeBodyStrict(const HttpRequest& req, size_t limit,
                                    std::initializer_list<std::string_view> known) {
  auto j = decodeBody(req, limit);
  if (!j) return j;
  for (const auto& [k, v] : j->items()) {
    bool found = false;
    // Only top-level names are checked.
    for (auto name : known) found = found || equalFold(k, name);
    if (!found) return fail("json: unknown field " + quote(k), ErrorKind::Invalid);
  }
  return j;
}

}  // namespace ambrel
