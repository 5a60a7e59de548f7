// A command-line flag parser with the common syntax: -name value, -name=value,
// one or two dashes alike; booleans by name alone or name=true/false; durations
// with unit suffixes; parsing stops at the first argument that is not a flag
// ("-" alone and "--" end it too).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tolvek {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // The pointers must outlive Parse; the current value is the default.
  void String(std::string name, std::string* p, std::string usage);
  void Bool(std::string name, bool* p, std::string usage);
  void Int(std::string name, std::int64_t* p, std::string usage);
  void Duration(std::string name, tolvek::Duration* p, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError the message (e.g. "flag provided but not defined: -x") and the
  // usage text are written to `err`; on kHelp the usage alone.
  Outcome Parse(const std::vector<std::string>& args, std::string* err);
  const std::vector<std::string>& Rest() const { return rest_; }

  // Parse for a program with no positional arguments, reporting on stderr:
  // -h/-help prints the usage and gives exit status 0; a bad flag or a
  // leftover argument prints what is wrong and the usage and gives 2. nullopt
  // means the program goes on.
  std::optional<int> ParseCommandLine(const std::vector<std::string>& args);

  // "Usage of <program>:" then each flag in name order with its type, help
  // text and non-zero default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, usage, def_text, type;
    bool is_bool = false;
    std::function<Status(const std::string&)> set;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tolvek
