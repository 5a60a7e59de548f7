/*
 * Exercises Config::Normalize through a table of input records, each paired with the record
 * expected afterwards and an exact error message, then checks ValidSchema, Config::Shared and the
 * JSON encoding and decoding. Each row is normalised on a copy, and a successful result must
 * normalise again to itself. The expected records pin the order of steps: an empty type becomes
 * "file" first, then counters are checked, then a negative retry is rejected or a zero retry
 * defaulted to 1000, and only then are the type, dsnFile, schema and postgres defaults handled. A
 * registered custom type is shown to get only the retry default.
 */
#include "state/config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/registry.h"

namespace tolvek::state {
namespace {

// The fixed tail of every schema error; schema_case splices the quoted schema in front of it.
const std::string kSchemaMsgTail = " must match ^[a-z_][a-z0-9_]{0,62}$";

// One table row: the input, the record expected after Normalize whether or not it failed, and the
// exact error text, which is empty when Normalize must succeed.
struct NormalizeCase {
  std::string name;
  Config in;
  Config want;      // the record afterwards, also after a failure
  std::string err;  // empty: success
};

// A bare postgres record with only the type and DSN file set, the minimum that passes the dsnFile
// check.
Config Postgres(std::string dsn) {
  Config c;
  c.Type = "postgres";
  c.DSNFile = std::move(dsn);
  return c;
}

// What Normalize should make of Postgres(dsn): schema "tolvek", 10 connections, 250 ms polling and
// a 1000 ms leader retry.
Config PostgresDefaults(std::string dsn) {
  Config c = Postgres(std::move(dsn));
  c.Schema = "tolvek";
  c.MaxConns = 10;
  c.PollMillis = 250;
  c.Leader.RetryMillis = 1000;
  return c;
}

std::vector<NormalizeCase> NormalizeCases() {
  std::vector<NormalizeCase> cases;
  // Rows keep the order they are added in; err defaults to empty, meaning success is expected.
  auto add = [&](std::string name, Config in, Config want, std::string err = "") {
    cases.push_back({std::move(name), std::move(in), std::move(want), std::move(err)});
  };

  {
    Config want;
    want.Type = "file";
    want.Leader.RetryMillis = 1000;
    // An all-zero record gets type "file" plus the 1000 ms retry default and nothing else.
    add("zero config becomes file", Config{}, want);
  }
  {
    // Postgres-only fields are neither defaulted nor checked for "file".
    Config in;
    in.Type = "file";
    in.Schema = "NOT VALID";
    in.MaxConns = -1;
    in.Leader.RetryMillis = 7;
    // Expected equals input: a non-zero retry of 7 is kept, and the invalid schema and negative
    // MaxConns pass because file records skip those rules.
    add("file skips postgres rules", in, in);
  }
  add("postgres defaults", Postgres("/run/dsn"), PostgresDefaults("/run/dsn"));
  {
    Config in = Postgres("/d");
    in.MaxConns = -3;
    in.PollMillis = 1;
    in.Schema = "custom_1";
    in.Leader.RetryMillis = 5;
    Config want = in;
    want.MaxConns = 10;
    // MaxConns -3 becomes 10, while PollMillis 1, RetryMillis 5 and the custom schema stay, so the
    // defaults replace only values at or below zero and never small positive ones.
    add("negative maxConns defaulted, small values kept", in, want);
  }
  {
    Config in = Postgres("/d");
    in.PollMillis = -5;
    Config want = PostgresDefaults("/d");
    add("negative pollMillis defaulted", in, want);
  }
  {
    Config in;
    in.Type = "postgres";
    Config want = in;
    want.Leader.RetryMillis = 1000;
    // The failed record already has the retry default but no schema, connection or polling
    // defaults, so the dsnFile check runs after retry defaulting and before the postgres defaults.
    add("postgres needs dsnFile", in, want, "stateBackend.dsnFile is required for type postgres");
  }

  // Schema pattern.
  auto schema_case = [&](std::string name, std::string schema, bool ok) {
    Config in = Postgres("/d");
    in.Schema = schema;
    Config want = in;
    want.Leader.RetryMillis = 1000;
    if (ok) {
      want.MaxConns = 10;
      want.PollMillis = 250;
      add(std::move(name), in, want);
    } else {
      std::string q = "\"" + schema + "\"";
      // The error prints a trailing line feed as a backslash followed by n, so for "abc" plus a
      // line feed the expected quote is built the same way.
      if (schema.ends_with('\n')) q = "\"" + schema.substr(0, schema.size() - 1) + "\\n\"";
      add(std::move(name), in, want, "stateBackend.schema " + q + kSchemaMsgTail);
    }
  };
  schema_case("schema with upper case", "Tolvek", false);
  // 1 + 62 = 63 characters, the most that the pattern's {0,62} allows after the first character;
  // the 64-character row below fails.
  schema_case("schema of 63 chars", "a" + std::string(62, 'b'), true);
  schema_case("schema of 64 chars", "a" + std::string(63, 'b'), false);
  schema_case("schema starting with underscore", "_x9", true);
  schema_case("schema starting with digit", "9x", false);
  schema_case("schema with hyphen", "a-b", false);
  // The pattern must match the whole string, so a line feed after otherwise valid characters is
  // still rejected.
  schema_case("schema with trailing line feed", "abc\n", false);
  schema_case("single char schema", "z", true);

  // Counters.
  {
    Config in;
    in.Counters = "shared";
    Config want = in;
    want.Type = "file";  // already defaulted when the check runs
    // The retry stays 0 in the expected record, so the shared-counters check fails before the
    // leader default is applied.
    add("shared counters with empty type", in, want,
        "stateBackend.counters: shared needs a shared backend (type postgres)");
  }
  {
    Config in = Postgres("/d");
    in.Counters = "shared";
    Config want = PostgresDefaults("/d");
    want.Counters = "shared";
    add("shared counters with postgres", in, want);
  }
  {
    Config in;
    in.Counters = "local";
    Config want = in;
    want.Type = "file";
    want.Leader.RetryMillis = 1000;
    add("local counters with file", in, want);
  }
  {
    Config in;
    in.Counters = "global";
    in.Leader.RetryMillis = -1;
    Config want = in;
    want.Type = "file";
    // Both counters and retry are invalid; the counters error is reported and the type is already
    // "file", so counters are checked after type defaulting and before the retry check.
    add("bad counters reported before bad retry", in, want,
        "stateBackend.counters must be \"local\" or \"shared\", got \"global\"");
  }
  {
    Config in;
    in.Type = "postgres";
    in.Counters = "a\"b\\";
    Config want = in;
    // The quote and backslash in the value are escaped in the message; with type postgres the
    // failed record is unchanged, so no default runs before the counters check.
    add("counters value is quoted with escapes", in, want,
        "stateBackend.counters must be \"local\" or \"shared\", got \"a\\\"b\\\\\"");
  }

  // Leader retry.
  {
    Config in;
    in.Type = "file";
    in.Leader.RetryMillis = -1;
    // A negative retry is an error, not a value to default, and the record is left exactly as
    // given.
    add("negative retry fails for file", in, in,
        "stateBackend.leader.retryMillis must not be negative");
  }
  {
    Config in = Postgres("");
    in.Leader.RetryMillis = -1000;
    // An empty DSN and a negative retry together yield the retry error with nothing defaulted, so
    // the retry check comes before the dsnFile check.
    add("negative retry reported before missing dsn", in, in,
        "stateBackend.leader.retryMillis must not be negative");
  }

  // Unknown types.
  {
    Config in;
    in.Type = "mysql";
    in.Schema = "Whatever";
    Config want = in;
    want.Leader.RetryMillis = 1000;
    // An unknown type still gets the retry default and keeps its invalid schema untouched; the
    // type check follows retry defaulting.
    add("unknown type", in, want,
        "stateBackend.type must be \"file\" or \"postgres\", got \"mysql\"");
  }
  {
    Config in;
    in.Type = "FILE";
    Config want = in;
    want.Leader.RetryMillis = 1000;
    // Type names are compared exactly, so "FILE" does not count as "file".
    add("type names are case-sensitive", in, want,
        "stateBackend.type must be \"file\" or \"postgres\", got \"FILE\"");
  }
  {
    Config in;
    in.Type = "x\ty";
    Config want = in;
    want.Leader.RetryMillis = 1000;
    // The tab inside the type is written as a backslash followed by t in the message.
    add("unknown type is quoted with escapes", in, want,
        "stateBackend.type must be \"file\" or \"postgres\", got \"x\\ty\"");
  }
  return cases;
}

TEST(ConfigNormalize, Table) {
  for (const NormalizeCase& tc : NormalizeCases()) {
    // SCOPED_TRACE labels every failure in this iteration with the row name, since all rows run
    // inside one test.
    SCOPED_TRACE(tc.name);
    // Normalize changes its receiver, so each row works on a copy and tc.in stays intact.
    Config c = tc.in;
    Status s = c.Normalize();
    if (tc.err.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), tc.err);
    }
    // The record is compared after a failure too, which pins how far Normalize got before
    // stopping; both sides are printed as JSON on a mismatch.
    EXPECT_EQ(c, tc.want) << c.ToJSON() << " != " << tc.want.ToJSON();

    if (s) {
      // A normalised record normalises to itself.
      Config again = c;
      ASSERT_TRUE(again.Normalize().has_value());
      EXPECT_EQ(again, c);
    }
  }
}

// A type with a registered opener passes the type check but gets only the retry default; MaxConns
// -3 and the invalid schema stay, because the postgres rules apply only to the name "postgres".
TEST(ConfigNormalize, RegisteredTypeGetsNoPostgresDefaults) {
  const std::string type = "normalize-test-registered";
  // Normalize never calls this opener; the type only has to be present in the registry.
  Register(type, [](Config) -> Result<std::shared_ptr<Backend>> { return Fail("unused"); });
  Config c;
  c.Type = type;
  c.MaxConns = -3;
  c.Schema = "Not A Schema";
  Config want = c;
  want.Leader.RetryMillis = 1000;
  ASSERT_TRUE(c.Normalize().has_value());
  EXPECT_EQ(c, want);

  // Once the opener is gone the type is unknown again.
  Register(type, nullptr);
  Config d;
  d.Type = type;
  // After Register(type, nullptr) the same type fails with the unknown-type message, which names
  // only file and postgres.
  Status s = d.Normalize();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "stateBackend.type must be \"file\" or \"postgres\", got \"" + type + "\"");
}

// ValidSchema against ^[a-z_][a-z0-9_]{0,62}$: empty fails, a leading underscore is allowed, a
// leading digit, upper case, space, dot, dollar, line feed at either end or any byte outside the
// class fails, and 63 characters is the limit; the NUL row gives its length explicitly so the
// embedded zero byte stays in the string.
TEST(ValidSchema, Table) {
  struct Case {
    std::string schema;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"a", true},
      {"_", true},
      {"__", true},
      {"tolvek", true},
      {"t0lvek_9", true},
      {"0abc", false},
      {"Abc", false},
      {"abC", false},
      {"a b", false},
      {"a.b", false},
      {"a$", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"_" + std::string(62, '9'), true},
      {"_" + std::string(63, '9'), false},
      {"abc\n", false},
      {"\nabc", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ValidSchema(tc.schema), tc.ok) << '"' << tc.schema << '"';
  }
}

// Shared is false only for "" and "file" and true for any other string, including unknown types
// such as "mysql" and "FILE", without normalising first.
TEST(ConfigShared, Table) {
  struct Case {
    std::string type;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"", false}, {"file", false}, {"postgres", true}, {"mysql", true}, {"FILE", true},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Type = tc.type;
    EXPECT_EQ(c.Shared(), tc.shared) << '"' << tc.type << '"';
  }
}

TEST(ConfigJSON, OmitsEmptyAndZero) {
  struct Case {
    std::string name;
    Config in;
    std::string json;
  };
  Config full;
  full.Type = "postgres";
  full.DSNFile = "/run/dsn";
  full.Schema = "tolvek";
  full.MaxConns = 10;
  full.PollMillis = 250;
  full.Leader.RetryMillis = 1000;
  full.Counters = "local";
  Config negatives;
  negatives.MaxConns = -1;
  negatives.Leader.RetryMillis = -2;
  Config html;
  html.DSNFile = "<a&b>";
  Config only_counters;
  only_counters.Counters = "shared";

  const std::vector<Case> cases = {
      {"zero", Config{}, "{}"},
      {"full", full,
       R"({"type":"postgres","dsnFile":"/run/dsn","schema":"tolvek","maxConns":10,)"
       R"("pollMillis":250,"leader":{"retryMillis":1000},"counters":"local"})"},
      {"negatives are not zero", negatives, R"({"maxConns":-1,"leader":{"retryMillis":-2}})"},
      {"html-safe", html, R"({"dsnFile":"\u003ca\u0026b\u003e"})"},
      {"zero leader omitted", only_counters, R"({"counters":"shared"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.in.ToJSON(), tc.json);
    // Decoding the expected JSON must give back the original record, so omitted keys decode as
    // empty or zero.
    Result<Config> back = ParseConfigJSON(tc.json);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, tc.in);
  }
}

// Key names match regardless of case at both levels, including inside the leader object, and an
// unknown key is ignored rather than rejected.
TEST(ConfigJSON, DecodesKeysWithoutRegardToCase) {
  Result<Config> c = ParseConfigJSON(
      R"({"TYPE":"postgres","dsnfile":"/d","Schema":"s","MAXCONNS":3,"pollmillis":4,)"
      R"("Leader":{"RETRYMILLIS":5},"Counters":"local","unknown":true})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Type, "postgres");
  EXPECT_EQ(c->DSNFile, "/d");
  EXPECT_EQ(c->Schema, "s");
  EXPECT_EQ(c->MaxConns, 3);
  EXPECT_EQ(c->PollMillis, 4);
  EXPECT_EQ(c->Leader.RetryMillis, 5);
  EXPECT_EQ(c->Counters, "local");
}

// A string where a number belongs, a fractional retry, a number where a string belongs, a
// top-level array and truncated input are each rejected.
TEST(ConfigJSON, RejectsWrongTypes) {
  for (const char* text : {R"({"maxConns":"ten"})", R"({"leader":{"retryMillis":1.5}})",
                           R"({"type":1})", R"([])", R"({"type":)"}) {
    EXPECT_FALSE(ParseConfigJSON(std::string(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace tolvek::state
