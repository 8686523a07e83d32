// A command-line flag parser: one or two leading dashes, the value after "="
// or as the next word, a boolean flag alone meaning true, parsing that stops at
// the first word that is not a flag. Errors are returned, never fatal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel {

class FlagSet {
 public:
  // `name` is the command the flags belong to (shown in the help listing).
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Define flags bound to caller-owned variables. The variable takes the
  // default at once. Defining a name twice is a programming error (throws).
  void stringVar(std::string* p, std::string name, std::string def, std::string usage);
  void boolVar(bool* p, std::string name, bool def, std::string usage);
  void intVar(int64_t* p, std::string name, int64_t def, std::string usage);

  bool has(std::string_view name) const;

  // Parses the words after the command. On a help request (-h, -help,
  // --help when no such flag is defined) the flag listing is written to the
  // output and the error "flag: help requested" (ErrorKind::Invalid) is
  // returned. Words after the first non-flag are left in args().
  Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }
  bool parsed() const { return parsed_; }

  // Sets a flag by name as the command line would. A refused value gives the
  // value's own error ("parse error", "value out of range").
  Status set(std::string_view name, std::string_view value);
  // Whether the flag was set by parse() or set().
  bool isSet(std::string_view name) const;
  // Names of the flags set so far, sorted.
  std::vector<std::string> setNames() const;

  // The listing of the flags, sorted by name, as printed for a help request:
  //   "  -name value\n    \tusage (default ...)\n"
  std::string defaults() const;

  // Where the help listing goes (standard error by default).
  void setOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defText;
    void* ptr;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  void define(Flag f);
  static Status setValue(Flag& f, std::string_view value);
  Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> rest_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
};

// The error kind and text of a help request.
bool isHelpRequest(const Error& e);

}  // namespace ambrel
