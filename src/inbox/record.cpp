// conversation.json and the transcript's blocks.
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "inbox/inbox.h"

namespace ambrel {

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// A default SysTime means "not set" and is written as kZeroTime, which timeFrom turns back into
// SysTime{}.
std::string timeText(SysTime t) { return t == SysTime{} ? std::string(kZeroTime) : formatRFC3339Local(t); }

// Reads one time field. An empty string leaves `out` as it was, and text that does not parse is an
// error naming the value.
Status timeFrom(const json::Json& obj, std::string_view key, SysTime& out) {
  std::string s;
  if (auto st = json::get(obj, key, s); !st) return st;
  if (s.empty()) return ok();
  // Only the date and time are compared, so a zero time with a fraction or another offset also
  // counts as unset.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) {
    out = SysTime{};
    return ok();
  }
  auto t = parseRFC3339(s);
  if (!t) return fail(fmt::format("parsing time {}: {}", quote(s), t.error().message()), ErrorKind::Invalid);
  out = *t;
  return ok();
}

}  // namespace

// Writes r.version as it stands, while decodeRecord accepts only 1: a caller must set it or the
// record cannot be read back. The file list is left out when empty, which decodeRecord reads as no
// files.
std::string encodeRecord(const ConvRecord& r) {
  json::Json j = json::Json::object();
  j["version"] = r.version;
  j["token_sha256"] = r.tokenSha256;
  j["name"] = r.name;
  j["email"] = r.email;
  json::putNonEmpty(j, "ip", r.ip);
  j["created"] = timeText(r.created);
  j["updated"] = timeText(r.updated);
  j["owner_read_at"] = timeText(r.ownerReadAt);
  json::Json msgs = json::Json::array();
  for (const auto& m : r.messages) {
    json::Json o = json::Json::object();
    o["id"] = m.id;
    o["from"] = m.from;
    o["text"] = m.text;
    o["time"] = timeText(m.time);
    if (!m.files.empty()) o["files"] = m.files;
    json::putTrue(o, "seen", m.seen);
    msgs.push_back(std::move(o));
  }
  j["messages"] = std::move(msgs);
  return json::encodeIndent(j) + "\n";
}

// Checks the size limit and the version before the other fields, and stops at the first field that
// does not fit, so a caller gets a whole record or an error, never a partly filled one.
Result<ConvRecord> decodeRecord(std::string_view text) {
  auto j = json::decode(text, kMaxRecordBytes);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("conversation record is not an object", ErrorKind::Invalid);
  ConvRecord r;
  r.version = 0;
  // Starts at 0 so that a version that was never filled in fails the check below.
  int64_t version = 0;
  if (auto st = json::get(*j, "version", version); !st) return fail(st.error());
  if (version != 1) return fail("unknown conversation record version", ErrorKind::Invalid);
  r.version = 1;
  for (auto [key, field] : {std::pair{"token_sha256", &r.tokenSha256}, std::pair{"name", &r.name},
                            std::pair{"email", &r.email}, std::pair{"ip", &r.ip}})
    if (auto st = json::get(*j, key, *field); !st) return fail(st.error());
  for (auto [key, field] : {std::pair{"created", &r.created}, std::pair{"updated", &r.updated},
                            std::pair{"owner_read_at", &r.ownerReadAt}})
    if (auto st = timeFrom(*j, key, *field); !st) return fail(st.error());
  const json::Json* msgs = json::member(*j, "messages");
  if (msgs && !msgs->is_null()) {
    if (!msgs->is_array()) return fail(json::typeError(*msgs, "messages", "[]convMessage"));
    r.messages.reserve(msgs->size());
    for (const auto& o : *msgs) {
      // A null entry becomes a default message instead of an error, so the messages after it keep
      // their positions.
      if (o.is_null()) {
        r.messages.emplace_back();
        continue;
      }
      if (!o.is_object()) return fail(json::typeError(o, "messages", "convMessage"));
      ConvMessageRec m;
      for (auto [key, field] : {std::pair{"id", &m.id}, std::pair{"from", &m.from}, std::pair{"text", &m.text}})
        if (auto st = json::get(o, key, *field); !st) return fail(st.error());
      if (auto st = timeFrom(o, "time", m.time); !st) return fail(st.error());
      if (auto st = json::get(o, "seen", m.seen); !st) return fail(st.error());
      const json::Json* files = json::member(o, "files");
      if (files && !files->is_null()) {
        if (!files->is_array()) return fail(json::typeError(*files, "files", "[]string"));
        for (const auto& f : *files) {
          // Unlike a null message, a null file name is refused; only a null or absent list passes
          // as empty.
          if (!f.is_string()) return fail(json::typeError(f, "files", "string"));
          m.files.push_back(f.get<std::string>());
        }
      }
      r.messages.push_back(std::move(m));
    }
  }
  return r;
}

// Gives one message as a header line, its indented lines and a closing blank line. Any sender
// other than "owner" is shown under the record's name. For example, "Hi\nthere" from Ann gives a
// header ending in "Ann:", then "  Hi" and "  there".
std::string transcriptBlock(const ConvRecord& r, const ConvMessageRec& m) {
  std::string out = "[" + formatLocal(m.time, "%Y-%m-%d %H:%M") + "] " + (m.from == "owner" ? "You" : r.name) +
                    ":\n";
  // The indent goes on every line of the text, so a line written to look like a "[time] You:"
  // header still does not start at the margin as a real one does.
  for (const auto& line : split(m.text, "\n")) out += "  " + line + "\n";
  for (const auto& f : m.files) out += "  Attached: " + f + "\n";
  out += "\n";
  return out;
}

}  // namespace ambrel
