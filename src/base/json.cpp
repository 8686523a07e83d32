/*
 * Turns Json values into text and text into Json values, and reads or sets single members of an
 * object. Both encoders run the recursive write, which appends to one output string and sends
 * string values and member names through writeString, so escaping is the same everywhere. On the
 * way in, decode checks the size, repairs the UTF-8 and parses. The get overloads then find a
 * member through member and check its type before they write to the caller's variable.
 */
#include "base/json.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace ambrel::json {

namespace {

const char kHex[] = "0123456789abcdef";

// Makes a repaired copy only when the input is not valid UTF-8. s views either raw or fixed, so
// fixed has to live until the end of the function.
void writeString(std::string& out, std::string_view raw) {
  std::string fixed;
  std::string_view s = raw;
  if (!validUtf8(raw)) {
    fixed = toValidUtf8(raw);
    s = fixed;
  }
  out.push_back('"');
  // Bytes that need no escape are copied in runs; run is where the current
  // one began.
  size_t run = 0;
  // Flushes the pending run up to i, then appends the replacement. For a"b the quote at index 1
  // flushes a and writes the escape; run then becomes 2, and b goes out with the final append.
  auto escape = [&](size_t i, std::string_view with) {
    out.append(s.substr(run, i - run));
    out.append(with);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // 0xE2 has to reach the switch because it may open U+2028 or U+2029. Other bytes from 0x80 up
    // stay in the run unchanged.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2) continue;
    switch (c) {
      case '"': escape(i, "\\\""); break;
      case '\\': escape(i, "\\\\"); break;
      case '\n': escape(i, "\\n"); break;
      case '\r': escape(i, "\\r"); break;
      case '\t': escape(i, "\\t"); break;
      case 0xE2:
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          escape(i, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          // Skips the two remaining bytes of the sequence, so that run = i + 1 below starts after
          // the whole character.
          i += 2;
          break;
        }
        // Some other character that begins with E2. This continues the for loop and so passes over
        // the update of run, which keeps the byte in the current run.
        continue;
      default: {
        // "<", ">", "&" and the other control characters.
        const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        escape(i, std::string_view(hex, sizeof hex));
        break;
      }
    }
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// Appends v as it stands at nesting level depth. An empty indent selects the compact form, in
// which newline does nothing. Each nested array or object adds one level of recursion, so stack
// use grows with the depth of the value.
void write(std::string& out, const Json& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case: a value above INT64_MAX would come out negative through
    // int64_t.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    // The library writes NaN and infinity as null, since JSON has no text for them.
    case Json::value_t::number_float: out += v.dump(); return;
    case Json::value_t::array: {
      // Returning here keeps an empty array on one line in the indented form too; empty objects do
      // the same.
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    // Neither kind has a JSON text form; null keeps the surrounding output parsable.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

std::string encode(const Json& v) {
  std::string out;
  write(out, v, "", 0);
  return out;
}

void appendString(std::string& out, std::string_view v) { writeString(out, v); }

std::string encodeIndent(const Json& v, std::string_view indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

// The limit applies to the text as received. Repair may make it longer, since one bad byte becomes
// the three bytes of U+FFFD.
Result<Json> decode(std::string_view text, size_t limit) {
  if (text.size() > limit) {
    return fail(fmt::format("message of {} bytes is larger than {} bytes", text.size(), limit), ErrorKind::TooLarge);
  }
  // text is pointed at this string after a repair, so it must outlive the parsing below.
  std::string clean;
  if (!validUtf8(text)) {
    clean = toValidUtf8(text);
    text = clean;
  }
  // The last argument turns exceptions off: bad syntax comes back as a discarded value.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    // Give a short reason in the way JSON decoders usually do.
    try {
      // Parses the bad text again with exceptions on, just to obtain the message. Only failing
      // input pays for the second pass.
      Json ignored = Json::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const Json::parse_error& e) {
      // Cuts the library's lead-in with exception id and position; a message without "syntax
      // error" is kept whole.
      std::string what = e.what();
      auto p = what.find("syntax error");
      if (p != std::string::npos) what = what.substr(p);
      return fail("invalid JSON: " + what, ErrorKind::Invalid);
    } catch (...) {
    }
    return fail("invalid JSON", ErrorKind::Invalid);
  }
  return v;
}

// The pointer refers into obj and holds only while obj is neither changed nor destroyed. Both
// paths end with the last case-insensitive match: "id" in {"id":1,"ID":2} gives 2. A value that is
// not an object gives nullptr, so the get overloads treat it as an absent member and succeed.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) found = &it.value();
  }
  if (found) {
    // An exact match exists; a later case-variant still wins (last value).
    const Json* last = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFold(it.key(), name)) last = &it.value();
    }
    return last;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

Error typeError(const Json& v, std::string_view name, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v), quote(name), type),
               ErrorKind::Invalid);
}

Status get(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(typeError(*v, name, "string"));
  out = v->get<std::string>();
  return ok();
}

Status get(const Json& obj, std::string_view name, bool& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return ok();
  if (!v->is_boolean()) return fail(typeError(*v, name, "bool"));
  out = v->get<bool>();
  return ok();
}

Status get(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return ok();
  if (v->is_number_integer()) {
    // is_number_integer is also true for unsigned values, so the range must be checked before the
    // conversion: 9223372036854775808 would wrap to a negative number. A number such as 1.0 is a
    // float and fails below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail(typeError(*v, name, "int64"));
    out = v->get<int64_t>();
    return ok();
  }
  return fail(typeError(*v, name, "int64"));
}

Status get(const Json& obj, std::string_view name, int& out) {
  // Starting from out means that an absent or null member writes the same value back at the end.
  int64_t x = out;
  if (auto st = get(obj, name, x); !st) return st;
  // x began within int range, so being outside it proves that the member was found and member
  // cannot give nullptr here.
  if (x < INT32_MIN || x > INT32_MAX) return fail(typeError(*member(obj, name), name, "int"));
  out = static_cast<int>(x);
  return ok();
}

Status get(const Json& obj, std::string_view name, uint64_t& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return ok();
  // The parser stores non-negative integers as unsigned, so parsed text passes unless it is
  // negative or a float. A Json built in code from a signed int fails here even when it is
  // positive.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return ok();
  }
  return fail(typeError(*v, name, "uint64"));
}

Status get(const Json& obj, std::string_view name, double& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return ok();
  // Integers are accepted too; above 2^53 the conversion to double may round them.
  if (!v->is_number()) return fail(typeError(*v, name, "float64"));
  out = v->get<double>();
  return ok();
}

// An empty v leaves an existing member as it is rather than removing it. A null obj turns into an
// object at the first member set, and stays null if none is. The two functions below behave alike.
void putNonEmpty(Json& obj, const char* name, const std::string& v) {
  if (!v.empty()) obj[name] = v;
}
void putNonZero(Json& obj, const char* name, int64_t v) {
  if (v != 0) obj[name] = v;
}
void putTrue(Json& obj, const char* name, bool v) {
  if (v) obj[name] = true;
}

}  // namespace ambrel::json
