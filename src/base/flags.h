// A command-line flag parser with the common syntax: -name value, -name=value,
// one or two dashes alike; booleans by name alone or name=true/false; durations
// with unit suffixes; parsing stops at the first argument that is not a flag
// ("-" alone and "--" end it too). Programs that take no positional arguments
// use ParseCommandLine, which refuses what is left over.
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

  enum class [[nodiscard]] Outcome { kOk, kHelp, kError };
  // On kError the message (e.g. "flag provided but not defined: -x") and the
  // usage text are written to `err`; on kHelp the usage alone.
  Outcome Parse(const std::vector<std::string>& args, std::string* err);
  const std::vector<std::string>& Rest() const { return rest_; }

  // Parse for a program with no positional arguments: -h/-help prints the
  // usage on standard output and gives exit status 0; a bad flag or a
  // leftover argument prints what is wrong and the usage on standard error
  // and gives 2. nullopt means the program goes on. A leftover word stops
  // the program because everything after it would be dropped unread.
  std::optional<int> ParseCommandLine(const std::vector<std::string>& args);

  // What is wrong with a non-empty Rest(): `unexpected argument "w"`, and
  // when the word follows a boolean flag given by its name alone, how to give
  // that flag a value.
  std::string LeftoverError() const;

  // Text printed after the flags, e.g. the environment variables read.
  void SetUsageFooter(std::string footer) { footer_ = std::move(footer); }

  // "Usage of <program>:" then each flag in name order with its type, help
  // text and non-zero default, then the footer.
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
  // The boolean flag given by its name alone just before Rest(), if any.
  std::string bool_before_rest_;
  std::string footer_;
};

}  // namespace tolvek
