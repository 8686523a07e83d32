/*
 * Parses flags written with one or two dashes into variables that belong to the caller.
 * Definitions store a typed pointer and write the default through it at once; parse then walks the
 * arguments through parseOne until the first one that is no flag. The set method gives other code,
 * such as the config file reader, the same conversions by name. Both ways record the name in
 * actual_, which separates given flags from defaults. The bound variables must outlive any parse
 * or set.
 */
#include "config/flags.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.h"

namespace ambrel {

namespace {

// isHelpRequest recognises the error by this exact text, so wrapping that error on its way up
// would hide the request.
constexpr const char* kHelpRequested = "flag: help requested";

// Only these spellings count; "yes" or "tRUE" is a parse error.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return fail("parse error", ErrorKind::Invalid);
}

Result<int64_t> parseInt(std::string_view s) {
  long long v = 0;
  if (!parseInt64(s, v)) {
    // Tell an overflow apart from text that is no number at all.
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // A lone sign leaves no digits and is a parse error, while "99999999999999999999" is all
    // digits and therefore out of range.
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    return fail(allDigits ? "value out of range" : "parse error", ErrorKind::Invalid);
  }
  return static_cast<int64_t>(v);
}

}  // namespace

bool isHelpRequest(const Error& e) { return e.message() == kHelpRequested; }

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  out_ = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
}

void FlagSet::define(Flag f) {
  // A duplicate definition is a mistake in the program, not in the user's input, hence an
  // exception and not a Status.
  if (flags_.count(f.name)) throw std::logic_error("flag redefined: " + f.name);
  std::string n = f.name;
  flags_.emplace(std::move(n), std::move(f));
}

void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // The variable already holds its default, so def can be moved into the text that the help shows.
  define(Flag{std::move(name), std::move(usage), Kind::String, std::move(def), p});
}

// The default overwrites whatever the variable held, so an initial value in the bound struct has
// no effect.
void FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  define(Flag{std::move(name), std::move(usage), Kind::Bool, def ? "true" : "false", p});
}

void FlagSet::intVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  define(Flag{std::move(name), std::move(usage), Kind::Int, std::to_string(def), p});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

bool FlagSet::has(std::string_view name) const { return find(name) != nullptr; }

// kind says what type ptr really points to. When the text does not convert, the variable keeps its
// old value.
Status FlagSet::setValue(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.ptr) = std::string(value);
      return ok();
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return fail(b.error());
      *static_cast<bool*>(f.ptr) = *b;
      return ok();
    }
    case Kind::Int: {
      auto n = parseInt(value);
      if (!n) return fail(n.error());
      *static_cast<int64_t*>(f.ptr) = *n;
      return ok();
    }
  }
  return ok();
}

Status FlagSet::set(std::string_view name, std::string_view value) {
  Flag* f = find(name);
  if (!f) return fail(fmt::format("no such flag -{}", name), ErrorKind::Invalid);
  // A rejected value returns before the name is marked as set.
  if (auto st = setValue(*f, value); !st) return st;
  actual_[std::string(name)] = true;
  return ok();
}

bool FlagSet::isSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

std::vector<std::string> FlagSet::setNames() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : actual_) out.push_back(k);
  return out;
}

// One flag at args[i]. Gives false when args[i] is not a flag (parsing ends).
Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& s = args[i];
  // An empty argument or a lone "-" ends the flags without moving i, so it stays among the
  // remaining arguments; "--" is stepped over.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return fail(fmt::format("bad flag syntax: {}", s), ErrorKind::Invalid);
  // From here on i points at the argument after the flag, which may be its value.
  ++i;
  bool hasValue = false;
  std::string value;
  // Only the first "=" separates: "--stun=a=b" gives "stun" the value "a=b". "--server=" counts as
  // having a value, an empty one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  Flag* f = find(name);
  if (!f) {
    // Reached only when the command has not defined a flag of that name itself.
    if (name == "help" || name == "h") {
      out_(fmt::format("Usage of ambrelnode {}:\n{}", name_, defaults()));
      return fail(kHelpRequested, ErrorKind::Invalid);
    }
    return fail(fmt::format("flag provided but not defined: -{}", name), ErrorKind::Invalid);
  }
  // A switch never takes the next argument: "--tray false" turns it on, and "false" ends the
  // flags.
  if (f->kind == Kind::Bool) {
    if (hasValue) {
      if (auto st = setValue(*f, value); !st)
        return fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, st.error().message()),
                    ErrorKind::Invalid);
    } else {
      *static_cast<bool*>(f->ptr) = true;
    }
  } else {
    if (!hasValue && i < args.size()) {
      // The next argument is taken whatever it looks like, so "--server --tray" sets the server to
      // "--tray".
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name), ErrorKind::Invalid);
    if (auto st = setValue(*f, value); !st)
      return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, st.error().message()),
                  ErrorKind::Invalid);
  }
  // A repeated flag simply overwrites, so the last one wins.
  actual_[name] = true;
  return true;
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  parsed_ = true;
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    auto r = parseOne(args, i);
    // Flags handled before the bad one keep their new values, and rest_ stays empty.
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return ok();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.usage;
    // Empty, false and 0 defaults are left out of the help text.
    bool zero = (f.kind == Kind::String && f.defText.empty()) || (f.kind == Kind::Bool && f.defText == "false") ||
                (f.kind == Kind::Int && f.defText == "0");
    if (!zero) out += " (default " + (f.kind == Kind::String ? quote(f.defText) : f.defText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace ambrel
