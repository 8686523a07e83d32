/*
 * Converts the frames of the message channel between JSON text and structs, with two decoders of
 * opposite strictness. A visitor's frame is refused as a whole for an unknown member or a value
 * that breaks the rules of its type, whereas a node's frame is read for what it holds and the rest
 * keeps its defaults. The encoders leave out empty top-level strings and lists, which fits the
 * empty defaults of the structs.
 */
#include "inbox/frames.h"

#include "base/json.h"
#include "base/strings.h"
#include "inbox/text.h"

namespace ambrel {

namespace {

// Each refusal in DecodeVisitorFrame returns this same error, so a caller cannot tell which rule
// failed.
Error malformed() { return Error("malformed message frame", ErrorKind::Invalid); }

// Checks the form only, 32 lower-case hex digits; whether the token belongs to anyone is not asked
// here.
bool validToken(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each member's name must be one of `known` (without regard to case).
bool onlyKnown(const json::Json& obj, std::initializer_list<std::string_view> known) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = false;
    for (auto k : known)
      if (equalFold(it.key(), k)) found = true;
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool validFrameID(std::string_view id) {
  // The empty test is needed on its own, since the loop below would pass an empty id.
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

Result<VisitorFrame> DecodeVisitorFrame(std::string_view data) {
  // Size and encoding are tested before the parser sees the data.
  if (data.size() > kMaxFrameBytes || !validUtf8(data)) return fail(malformed());
  auto j = json::decode(data, kMaxFrameBytes);
  if (!j || !j->is_object()) return fail(malformed());
  if (!onlyKnown(*j, {"v", "type", "token", "name", "email", "id", "text", "files"})) return fail(malformed());
  VisitorFrame f;
  if (!json::get(*j, "v", f.v) || !json::get(*j, "type", f.type) || !json::get(*j, "token", f.token) ||
      !json::get(*j, "name", f.name) || !json::get(*j, "email", f.email) || !json::get(*j, "id", f.id) ||
      !json::get(*j, "text", f.text))
    return fail(malformed());
  // A null counts as absent, but an empty array still sets f.files. A "hello" with "files": [] is
  // therefore refused, while a "msg" treats it as no files.
  if (const json::Json* files = json::member(*j, "files"); files && !files->is_null()) {
    if (!files->is_array()) return fail(malformed());
    std::vector<DeclaredFile> list;
    for (const auto& o : *files) {
      DeclaredFile d;
      if (!o.is_null()) {
        if (!o.is_object() || !onlyKnown(o, {"name", "size"})) return fail(malformed());
        if (!json::get(o, "name", d.name) || !json::get(o, "size", d.size)) return fail(malformed());
      }
      list.push_back(std::move(d));
    }
    f.files = std::move(list);
  }
  // A frame without "v" keeps the default 0 and is refused here.
  if (f.v != 1) return fail(malformed());
  if (f.type == "hello") {
    if (!f.token.empty() && !validToken(f.token)) return fail(malformed());
    if (!f.name.empty() || !f.email.empty() || !f.id.empty() || !f.text.empty() || f.files) return fail(malformed());
  } else if (f.type == "form") {
    // Refuses only fields that do not belong in a form; what name and email contain is left to the
    // caller.
    if (!f.token.empty() || !f.id.empty() || !f.text.empty() || f.files) return fail(malformed());
  } else if (f.type == "msg") {
    if (!validFrameID(f.id) || !f.token.empty() || !f.name.empty() || !f.email.empty()) return fail(malformed());
    size_t n = f.files ? f.files->size() : 0;
    if (n > kMaxMessageFiles) return fail(malformed());
    if (f.files)
      for (const auto& d : *f.files) {
        // The limit counts characters, not bytes: a name of 120 two-byte letters takes 240 bytes
        // and passes.
        size_t chars = runeCount(d.name);
        if (d.size < 1 || chars < 1 || chars > 120) return fail(malformed());
      }
    // White space alone is no message, but it is accepted beside at least one file.
    if (trimSpace(f.text).empty() && n == 0) return fail(malformed());
  } else if (f.type == "ack") {
    if (!validFrameID(f.id)) return fail(malformed());
  } else {
    return fail(malformed());
  }
  return f;
}

std::string Encode(const NodeFrame& f) {
  json::Json j = json::Json::object();
  // NodeFrame has no version field, so the number is fixed here.
  j["v"] = 1;
  j["type"] = f.type;
  json::putNonEmpty(j, "token", f.token);
  json::putNonEmpty(j, "owner", f.owner);
  json::putTrue(j, "need_form", f.needForm);
  if (!f.history.empty()) {
    json::Json h = json::Json::array();
    for (const auto& it : f.history) {
      json::Json o = json::Json::object();
      // Unlike the top-level strings, these four are written even when empty, so each history item
      // has the same members; only files is optional.
      o["id"] = it.id;
      o["from"] = it.from;
      o["text"] = it.text;
      o["time"] = it.time;
      if (!it.files.empty()) o["files"] = it.files;
      h.push_back(std::move(o));
    }
    j["history"] = std::move(h);
  }
  json::putNonEmpty(j, "id", f.id);
  json::putNonEmpty(j, "text", f.text);
  json::putNonEmpty(j, "time", f.time);
  json::putNonEmpty(j, "code", f.code);
  json::putNonEmpty(j, "reason", f.reason);
  return json::encode(j);
}

std::string Encode(const VisitorFrame& f) {
  json::Json j = json::Json::object();
  // The struct's default is 0, so a caller must set v to 1 or DecodeVisitorFrame will refuse the
  // result.
  j["v"] = f.v;
  j["type"] = f.type;
  json::putNonEmpty(j, "token", f.token);
  json::putNonEmpty(j, "name", f.name);
  json::putNonEmpty(j, "email", f.email);
  json::putNonEmpty(j, "id", f.id);
  json::putNonEmpty(j, "text", f.text);
  // An empty list is left out, so it comes back from decoding as nullopt.
  if (f.files && !f.files->empty()) {
    json::Json a = json::Json::array();
    for (const auto& d : *f.files) {
      json::Json o = json::Json::object();
      o["name"] = d.name;
      o["size"] = d.size;
      a.push_back(std::move(o));
    }
    j["files"] = std::move(a);
  }
  return json::encode(j);
}

Result<NodeFrame> decodeNodeFrame(std::string_view data) {
  // The limit is 4,194,304 bytes against 16,384 for a visitor's frame, as a node's frame can carry
  // a whole history.
  auto j = json::decode(data, 1 << 22);
  if (!j || !j->is_object()) return fail("bad node frame", ErrorKind::Invalid);
  NodeFrame f;
  // The results of json::get are ignored on purpose of leniency: a field that cannot be read does
  // not fail the frame.
  json::get(*j, "type", f.type);
  json::get(*j, "token", f.token);
  json::get(*j, "owner", f.owner);
  json::get(*j, "need_form", f.needForm);
  json::get(*j, "id", f.id);
  json::get(*j, "text", f.text);
  json::get(*j, "time", f.time);
  json::get(*j, "code", f.code);
  json::get(*j, "reason", f.reason);
  if (const json::Json* h = json::member(*j, "history"); h && h->is_array()) {
    for (const auto& o : *h) {
      HistoryItem it;
      json::get(o, "id", it.id);
      json::get(o, "from", it.from);
      json::get(o, "text", it.text);
      json::get(o, "time", it.time);
      if (const json::Json* fl = json::member(o, "files"); fl && fl->is_array())
        for (const auto& s : *fl)
          if (s.is_string()) it.files.push_back(s.get<std::string>());
      f.history.push_back(std::move(it));
    }
  }
  return f;
}

HistoryItem historyItem(const ConvMessageRec& m) {
  // The values follow the declaration order of HistoryItem. Its first four members are all
  // strings, so reordering them there would still compile and mix up the fields.
  return HistoryItem{m.id, m.from, m.text, formatRFC3339UTC(m.time), m.files};
}

}  // namespace ambrel
