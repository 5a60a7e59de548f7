/*
 * Parses command-line arguments against flags registered by name. Each flag keeps its default as
 * text and a setter closure that parses a value and writes it through the caller's pointer. Parse
 * walks the arguments once, calls the setters in argument order, and stops at the first non-flag,
 * keeping it and everything after it as Rest(). Usage and LeftoverError build their messages from
 * the same flag table, and ParseCommandLine combines Parse, those messages and the exit statuses
 * for programs that accept no positional arguments.
 */
#include "base/flags.h"

#include <cstdio>
#include <limits>

#include "base/text.h"

namespace tolvek {

namespace {

// Accepts exactly these twelve spellings; anything else, "yes" or an empty string included, is a
// parse error.
Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail("parse error");
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used here, so a character that is neither a digit nor a letter fails
  // every digit test.
  return 99;
}

// Underscores may only separate digits (and follow a base prefix).
bool UnderscoresOk(std::string_view s) {
  // Walks the text as a small state machine: an underscore is allowed only right after a digit or
  // the base prefix, and only a digit may follow it, so "1_000" and "0x_ff" pass while "_1",
  // "1__0" and "1_" fail.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII capital letter, so 0X, 0O and 0B are recognised as well.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters count as digits only after 0x; in other bases ParseInt has already refused them
    // before this check runs.
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed directly by anything other than a digit is rejected here.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a leading 0
// for octal), digits optionally separated by underscores.
Result<std::int64_t> ParseInt(const std::string& text) {
  std::string_view s = text;
  if (s.empty()) return Fail("parse error");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A leading 0 with at least one more character picks the base: 0x, 0o and 0b are stripped as
  // two-character prefixes, and any other second character makes the number octal with only the 0
  // stripped, so "010" is 8 while a bare "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // An empty remainder after the sign or a 0x or 0b prefix is an error, as in "-" or "0x".
  if (s.empty() && !(prefixed && base == 8)) return Fail("parse error");
  bool underscores = false;
  std::uint64_t v = 0;
  // The magnitude is gathered unsigned against a limit one larger for negatives, because int64
  // reaches 2^63 below zero but only 2^63-1 above it.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    // Invalid digits are still checked after an overflow, so a malformed number is reported as a
    // parse error, not as out of range.
    if (d >= base) return Fail("parse error");
    if (range) continue;
    // Detects the step that would pass the limit without computing it: in base 10 with limit
    // 9223372036854775807, v = 922337203685477580 and d = 8 give (limit - 8) / 10 =
    // 922337203685477579 < v, so the value is out of range, while d = 7 still fits exactly.
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      range = true;
      continue;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !UnderscoresOk(text)) return Fail("parse error");
  if (range) return Fail("value out of range");
  // Two's-complement negation in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN
  // without signed overflow.
  if (neg) return static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string name, std::string* p, std::string usage) {
  // The default text is read from the pointee at registration, so the variable must already hold
  // its default when this is called.
  Flag f{name, std::move(usage), *p, "string", false, nullptr};
  f.set = [p](const std::string& v) -> Status {
    *p = v;
    return Ok();
  };
  // Registering the same name again replaces the earlier flag.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Bool(std::string name, bool* p, std::string usage) {
  // An empty type keeps Usage from printing a value placeholder after a boolean's name.
  Flag f{name, std::move(usage), *p ? "true" : "false", "", true, nullptr};
  f.set = [p](const std::string& v) -> Status {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(b.error());
    *p = *b;
    return Ok();
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Int(std::string name, std::int64_t* p, std::string usage) {
  Flag f{name, std::move(usage), std::to_string(*p), "int", false, nullptr};
  f.set = [p](const std::string& v) -> Status {
    auto n = ParseInt(v);
    if (!n) return std::unexpected(n.error());
    *p = *n;
    return Ok();
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Duration(std::string name, tolvek::Duration* p, std::string usage) {
  Flag f{name, std::move(usage), FormatDuration(*p), "duration", false, nullptr};
  f.set = [p](const std::string& v) -> Status {
    auto d = ParseDuration(v);
    // The duration parser's own error is replaced by a plain "parse error", which Parse then
    // places in its invalid-value message.
    if (!d) return Fail("parse error");
    *p = *d;
    return Ok();
  };
  flags_[std::move(name)] = std::move(f);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* err) {
  // Both results are reset, so a second Parse does not report the leftovers of the first.
  rest_.clear();
  bool_before_rest_.clear();
  std::string bool_by_name;  // the previous argument, when it was a boolean flag alone
  auto fail = [&](std::string msg) {
    if (err != nullptr) *err = msg + "\n" + Usage();
    return Outcome::kError;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A single character is never a flag, so "-" and any word stop parsing; the boolean given by
    // name just before, if any, is kept for LeftoverError's hint.
    if (s.size() < 2 || s[0] != '-') {  // a non-flag ("-" alone included)
      bool_before_rest_ = bool_by_name;
      break;
    }
    bool_by_name.clear();
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects three or more dashes and a name that starts with =, such as "---x" or "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    // The search starts at 1 because a leading = was just refused; everything after the first = is
    // the value, so "-a=b=c" sets a to "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are only special when no flag of that name is registered.
      if (name == "help" || name == "h") {
        if (err != nullptr) *err = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean takes its value only after "=": "-v false" is -v and an argument.
      if (has_value) {
        if (auto st = f.set(value); !st) {
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + st.error().Message());
        }
      } else {
        (void)f.set("true");
        // The setter was just given "true", which ParseBool accepts; the name is kept so that, if
        // the very next argument ends parsing, LeftoverError can suggest the = form.
        bool_by_name = name;
      }
      continue;
    }
    // A non-boolean flag without = takes the next argument whatever it looks like, so "-name -x"
    // sets name to "-x".
    if (!has_value && i + 1 < args.size()) {
      has_value = true;
      value = args[++i];
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (auto st = f.set(value); !st) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + st.error().Message());
    }
  }
  // Here i indexes the first leftover: the non-flag word, the argument after "--", or args.size()
  // when every argument was used.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A `word` in back quotes names the value in the usage text.
    std::string usage = f.usage;
    std::string type = f.type;
    // Only the first pair of back quotes counts; the word inside replaces the type and stays in
    // the help text without its quotes, so the help "path to `file`" prints "-name file".
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    // After the optional type, the length decides the layout: at most 4 characters, a one-letter
    // name with no type as in "  -v", takes a tab, while anything longer puts the help text on its
    // own indented line.
    if (!type.empty()) line += " " + type;
    // Short names fit on the same line as their help text.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // The default is shown only when it differs from the zero value of its kind: false, 0, 0s or
    // an empty string.
    const bool zero = f.is_bool ? f.def_text == "false"
                      : f.type == "int" ? f.def_text == "0"
                      : f.type == "duration" ? f.def_text == "0s"
                                             : f.def_text.empty();
    if (!zero) {
      // Only string defaults are quoted.
      line += f.type == "string" ? " (default " + Quote(f.def_text) + ")" : " (default " + f.def_text + ")";
    }
    out += line;
    out.push_back('\n');
  }
  out += footer_;
  return out;
}

std::string FlagSet::LeftoverError() const {
  if (rest_.empty()) return "";
  std::string msg = "unexpected argument " + Quote(rest_.front());
  // The hint is added only when the stray word itself parses as a boolean, as in "-v false".
  if (!bool_before_rest_.empty() && ParseBool(rest_.front())) {
    msg += " after -" + bool_before_rest_ + ": a boolean flag takes its value after \"=\", as in -" +
           bool_before_rest_ + "=" + rest_.front();
  }
  return msg;
}

std::optional<int> FlagSet::ParseCommandLine(const std::vector<std::string>& args) {
  std::string text;
  switch (Parse(args, &text)) {
    case Outcome::kOk:
      break;
    case Outcome::kHelp:
      // Asked for: the usage is the answer, not a complaint.
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case Outcome::kError:
      std::fputs(text.c_str(), stderr);
      return 2;
  }
  if (!rest_.empty()) {
    std::fputs((LeftoverError() + "\n" + Usage()).c_str(), stderr);
    return 2;
  }
  return std::nullopt;
}

}  // namespace tolvek
