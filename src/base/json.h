// JSON by the wire rules: compact, members in the order they were added,
// "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 written as U+FFFD.
// Decoding checks the size first, matches member names without regard to
// case (the last matching member wins) and treats a wrong type as an error.
// Include only where JSON is needed: the header is heavy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ambrel::json {

using Json = nlohmann::ordered_json;

std::string encode(const Json& v);
// Appends v as a JSON string by the same rules, for answers written straight
// as text where building Json values would cost more than the writing.
void appendString(std::string& out, std::string_view v);
// Indented form (two spaces per level, no trailing line feed).
std::string encodeIndent(const Json& v, std::string_view indent = "  ");

// Parses text of at most `limit` bytes.
Result<Json> decode(std::string_view text, size_t limit);

// The last member whose name equals `name` without regard to ASCII case;
// nullptr when there is none.
const Json* member(const Json& obj, std::string_view name);

// Typed reads of one member. An absent member or a JSON null leaves `out`
// unchanged and succeeds; a value of another type fails.
Status get(const Json& obj, std::string_view name, std::string& out);
Status get(const Json& obj, std::string_view name, bool& out);
Status get(const Json& obj, std::string_view name, int64_t& out);
Status get(const Json& obj, std::string_view name, int& out);
Status get(const Json& obj, std::string_view name, uint64_t& out);
Status get(const Json& obj, std::string_view name, double& out);

// Sets obj[name] = v unless v is empty (the omit-when-empty rule).
void putNonEmpty(Json& obj, const char* name, const std::string& v);
void putNonZero(Json& obj, const char* name, int64_t v);
void putTrue(Json& obj, const char* name, bool v);

// "json: cannot unmarshal <kind> into field <name> of type <type>"
Error typeError(const Json& v, std::string_view name, std::string_view type);

}  // namespace ambrel::json
