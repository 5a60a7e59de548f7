/*
 * Tests bind flags to fields of a Values struct, parse argument lists, and check the values
 * written, the unparsed Rest, the outcome, and the error or usage text. Flags must be defined
 * before Parse, and Rest is read after it. ParseCommandLine is also checked: it turns the same
 * parsing into an optional exit status and prints help to standard output and complaints to
 * standard error.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// These defaults are what Usage reports. Empty, zero and false defaults (path, zero, none,
// verbose) get no "(default …)" suffix, as UsageText shows.
struct Values {
  std::string listen = ":8082";
  std::string path;
  bool verbose = false;
  bool on = true;
  std::int64_t count = 10;
  std::int64_t zero = 0;
  Duration wait = 30s;
  Duration none = 0s;
};

// Each flag keeps a pointer into v, so v must outlive fs, and parsing writes straight into v. The
// backquoted word in the path help becomes the type word shown in usage ("-path file").
FlagSet Make(Values& v) {
  FlagSet fs("prog");
  fs.String("listen", &v.listen, "listen address");
  fs.String("path", &v.path, "read from `file`");
  fs.Bool("v", &v.verbose, "verbose");
  fs.Bool("on", &v.on, "switch");
  fs.Int("count", &v.count, "how many");
  fs.Int("zero", &v.zero, "starts at zero");
  // The newline gives the help a second indented usage line, and the default goes after the last
  // line.
  fs.Duration("wait", &v.wait, "wait time\nsecond line");
  fs.Duration("none", &v.none, "no default");
  return fs;
}

TEST(Flags, SyntaxVariants) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool verbose;
    std::vector<std::string> rest;
  };
  // A value after a non-boolean flag is taken verbatim even if it looks like a flag. A bare
  // boolean never consumes the next word, which stays in Rest. "--" is consumed, and parsing stops
  // at the first non-flag word.
  const Case cases[] = {
      {{}, ":8082", false, {}},
      {{"-listen", "a"}, "a", false, {}},
      {{"--listen", "a"}, "a", false, {}},
      {{"-listen=a"}, "a", false, {}},
      {{"--listen=a=b"}, "a=b", false, {}},
      {{"-listen="}, "", false, {}},
      {{"-listen", "-v"}, "-v", false, {}},          // a value may look like a flag
      {{"-v"}, ":8082", true, {}},
      {{"--v=true"}, ":8082", true, {}},
      {{"-v=false"}, ":8082", false, {}},
      {{"-v", "false"}, ":8082", true, {"false"}},    // booleans take a value only after '='
      {{"-v", "--", "-listen", "x"}, ":8082", true, {"-listen", "x"}},  // "--" is dropped
      {{"-", "-v"}, ":8082", false, {"-", "-v"}},     // "-" alone is an argument
      {{"arg", "-v"}, ":8082", false, {"arg", "-v"}},  // parsing stops at the first argument
      {{"-listen", "a", "rest", "-listen", "b"}, "a", false, {"rest", "-listen", "b"}},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet fs = Make(v);
    std::string err;
    // err is filled only on failure, so it is printed only as a diagnostic here.
    ASSERT_EQ(fs.Parse(c.args, &err), FlagSet::Outcome::kOk) << err;
    EXPECT_EQ(v.listen, c.listen);
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(fs.Rest(), c.rest);
  }
}

TEST(Flags, TypedValues) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t count;
    Duration wait;
    bool on;
  };
  // Integers accept 0x, 0o, 0b, a leading-0 octal prefix, and single underscores between digits,
  // up to the int64 maximum. Durations need units except for a bare "0". Booleans accept 0, F,
  // FALSE and T, and a later flag overrides an earlier one.
  const Case cases[] = {
      {{"-count", "42"}, 42, 30s, true},
      {{"-count=-7"}, -7, 30s, true},
      {{"-count", "0x1f"}, 31, 30s, true},
      {{"-count", "0o17"}, 15, 30s, true},
      {{"-count", "017"}, 15, 30s, true},
      {{"-count", "0b101"}, 5, 30s, true},
      {{"-count", "1_000"}, 1000, 30s, true},
      {{"-count", "9223372036854775807"}, 9223372036854775807, 30s, true},
      {{"-wait", "1m30s"}, 10, 90s, true},
      {{"-wait=1.5s"}, 10, 1500ms, true},
      {{"-wait", "0"}, 10, 0s, true},
      {{"-on=false"}, 10, 30s, false},
      {{"-on=0"}, 10, 30s, false},
      {{"-on=F"}, 10, 30s, false},
      {{"-on=FALSE", "-on=T"}, 10, 30s, true},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet fs = Make(v);
    std::string err;
    ASSERT_EQ(fs.Parse(c.args, &err), FlagSet::Outcome::kOk) << c.args[0] << ": " << err;
    // Cases that leave count alone expect its default, 10, unchanged.
    EXPECT_EQ(v.count, c.count) << c.args.back();
    EXPECT_EQ(v.wait, c.wait) << c.args.back();
    EXPECT_EQ(v.on, c.on) << c.args.back();
  }
}

TEST(Flags, ErrorsCarryMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // An unknown flag is named with one dash whatever it was given with, and parsing stops there.
  // One past the int64 maximum reports "value out of range", not "parse error". A duration without
  // a unit is rejected.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-version", "-listen=:1"}, "flag provided but not defined: -version"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-count", "abc"}, R"(invalid value "abc" for flag -count: parse error)"},
      {{"-count", "1.5"}, R"(invalid value "1.5" for flag -count: parse error)"},
      {{"-count", ""}, R"(invalid value "" for flag -count: parse error)"},
      {{"-count", "1__0"}, R"(invalid value "1__0" for flag -count: parse error)"},
      {{"-count", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -count: value out of range)"},
      {{"-wait", "5"}, R"(invalid value "5" for flag -wait: parse error)"},
      {{"-wait", "soon"}, R"(invalid value "soon" for flag -wait: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet fs = Make(v);
    std::string err;
    ASSERT_EQ(fs.Parse(c.args, &err), FlagSet::Outcome::kError) << c.msg;
    // On error, err holds the message, a newline, then the whole usage text.
    EXPECT_EQ(err, c.msg + "\n" + fs.Usage());
  }
}

TEST(Flags, HelpWhenNotDefined) {
  // Help is returned even after a valid flag such as -v. err then holds the usage alone, with no
  // message before it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-v", "-h"}}) {
    Values v;
    FlagSet fs = Make(v);
    std::string err;
    EXPECT_EQ(fs.Parse(args, &err), FlagSet::Outcome::kHelp) << args.back();
    EXPECT_EQ(err, fs.Usage());
  }
  // A program that defines -h gets the flag, not the help outcome.
  bool h = false;
  FlagSet fs("prog");
  // Defining h takes over -h, so the help outcome is never produced for it.
  fs.Bool("h", &h, "human readable");
  std::string err;
  EXPECT_EQ(fs.Parse({"-h"}, &err), FlagSet::Outcome::kOk);
  EXPECT_TRUE(h);
}

TEST(Flags, UsageText) {
  Values v;
  FlagSet fs = Make(v);
  // Flags are listed sorted by name, and string defaults are quoted. A one-letter flag with no
  // type word keeps its help on the same line after a tab, while all others put it on the next
  // line, indented.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \thow many (default 10)\n"
            "  -listen string\n"
            "    \tlisten address (default \":8082\")\n"
            "  -none duration\n"
            "    \tno default\n"
            "  -on\n"
            "    \tswitch (default true)\n"
            "  -path file\n"
            "    \tread from file\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \twait time\n"
            "    \tsecond line (default 30s)\n"
            "  -zero int\n"
            "    \tstarts at zero\n");
}

}  // namespace
}  // namespace tolvek

namespace tolvek {
namespace {

// The exit status a program takes from its command line, and where the text
// goes: the usage asked for is the answer (standard output), every complaint
// goes to standard error with the usage after it.
TEST(Flags, CommandLineExitStatus) {
  // nullopt means the program should go on running. A value is the exit status to stop with.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
    std::string out;  // what standard output starts with
    std::string err;  // what standard error starts with
  };
  // Help exits 0 with the usage on standard output, and errors exit 2. Unlike Parse, any leftover
  // argument is an error here. Only a word directly after a bare boolean gets the "=" hint; after
  // "--" the plain message is used.
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"-n", "3"}, std::nullopt, "", ""},
      {{"-h"}, 0, "Usage of tool:", ""},
      {{"--help"}, 0, "Usage of tool:", ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of tool:"},
      {{"-n", "x"}, 2, "", "invalid value \"x\" for flag -n: parse error\nUsage of tool:"},
      {{"-n", "3", "stray"}, 2, "", "unexpected argument \"stray\"\nUsage of tool:"},
      // A word after a boolean flag ends the flags: everything after it,
      // here -n 5, would be dropped unread.
      {{"-on", "false", "-n", "5"}, 2, "",
       "unexpected argument \"false\" after -on: a boolean flag takes its value after \"=\", as in -on=false\n"
       "Usage of tool:"},
      {{"-on", "stray"}, 2, "", "unexpected argument \"stray\"\nUsage of tool:"},
      {{"-on", "--", "false"}, 2, "", "unexpected argument \"false\"\nUsage of tool:"},
      {{"-on=true", "-n", "5"}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::int64_t n = 0;
    bool on = false;
    FlagSet fs("tool");
    fs.Int("n", &n, "a count");
    fs.Bool("on", &on, "a switch");
    // The footer is added after the flag list in every usage this set prints.
    fs.SetUsageFooter("\nEnvironment:\n  TOOL_TOKEN\tthe secret\n");
    // Both streams are captured before the call, so nothing printed during parsing escapes the
    // checks.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto got = fs.ParseCommandLine(c.args);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    // The emptiness checks make a case fail if anything is written to a stream it expects to stay
    // silent.
    EXPECT_EQ(out.empty(), c.out.empty()) << out;
    EXPECT_EQ(err.empty(), c.err.empty()) << err;
    // The usage ends with the footer wherever it is printed.
    if (got.has_value()) {
      EXPECT_TRUE((out + err).ends_with("  TOOL_TOKEN\tthe secret\n")) << out << err;
    }
  }
}

}  // namespace
}  // namespace tolvek
