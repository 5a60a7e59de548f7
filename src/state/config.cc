/*
 * Checks the state backend configuration, fills in its defaults, and converts it to and from JSON.
 * Normalize first checks the counters mode and the leader retry, which apply to every type. It
 * then returns early for the file type; postgres must have a DSN file and gets its schema,
 * connection and poll defaults; any other type passes only if it is registered. ConfigFromJSON
 * decodes the object and its nested leader object without normalizing. WriteJSON writes only the
 * members that are non-empty or non-zero.
 */
#include "state/config.h"

#include "base/text.h"
#include "state/registry.h"

namespace tolvek::state {
namespace {

constexpr std::string_view kTypeFile = "file";
constexpr std::string_view kTypePostgres = "postgres";
constexpr std::string_view kCountersLocal = "local";
constexpr std::string_view kCountersShared = "shared";

// Defaults that Normalize writes in place of a zero or unset value.
constexpr std::int64_t kDefaultRetryMillis = 1000;
constexpr std::int64_t kDefaultMaxConns = 10;
constexpr std::int64_t kDefaultPollMillis = 250;
constexpr std::string_view kDefaultSchema = "tolvek";

// A schema starts with a lowercase letter or "_"; later characters may also be digits.
bool SchemaHead(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool SchemaTail(char c) { return SchemaHead(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Checked by hand rather than with a regex engine: the pattern is a fixed
// character-class run, and this form costs nothing to set up and cannot
// backtrack.
bool ValidSchema(std::string_view schema) {
  // "tolvek" passes; "Tolvek" (uppercase), "9x" (leading digit) and names longer than 63
  // characters fail.
  if (schema.empty() || schema.size() > 63 || !SchemaHead(schema[0])) return false;
  for (char c : schema.substr(1)) {
    if (!SchemaTail(c)) return false;
  }
  return true;
}

Status Config::Normalize() {
  // An empty type means file; Shared below also treats empty as not shared, so both agree before
  // Normalize runs.
  if (Type.empty()) Type = kTypeFile;

  if (!Counters.empty()) {
    if (Counters == kCountersShared) {
      // Only the file type is refused for shared counters here; an unknown type is refused further
      // down.
      if (Type == kTypeFile) {
        return Fail("stateBackend.counters: shared needs a shared backend (type postgres)");
      }
    } else if (Counters != kCountersLocal) {
      return Fail("stateBackend.counters must be " + Quote(kCountersLocal) + " or " +
                  Quote(kCountersShared) + ", got " + Quote(Counters));
    }
  }

  if (Leader.RetryMillis < 0) return Fail("stateBackend.leader.retryMillis must not be negative");
  // Zero means unset and becomes 1000; only negative values are refused.
  if (Leader.RetryMillis == 0) Leader.RetryMillis = kDefaultRetryMillis;

  // The file type returns before the postgres fields, so dsnFile, schema, maxConns and pollMillis
  // are neither checked nor defaulted for it.
  if (Type == kTypeFile) return Ok();

  if (Type == kTypePostgres) {
    if (DSNFile.empty()) return Fail("stateBackend.dsnFile is required for type postgres");
    if (Schema.empty()) Schema = kDefaultSchema;
    if (!ValidSchema(Schema)) {
      return Fail("stateBackend.schema " + Quote(Schema) + " must match " +
                  std::string(kSchemaPattern));
    }
    // Unlike retryMillis, negative values here are replaced by the default instead of being
    // refused.
    if (MaxConns <= 0) MaxConns = kDefaultMaxConns;
    if (PollMillis <= 0) PollMillis = kDefaultPollMillis;
    return Ok();
  }

  // A registered type other than file or postgres gets none of the postgres checks or defaults.
  if (Registered(Type)) return Ok();
  return Fail("stateBackend.type must be " + Quote(kTypeFile) + " or " + Quote(kTypePostgres) +
              ", got " + Quote(Type));
}

bool Config::Shared() const { return !Type.empty() && Type != kTypeFile; }

bool Config::SharedCounters() const { return Counters == kCountersShared; }

void Config::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (!Type.empty()) w.Member("type", Type);
  if (!DSNFile.empty()) w.Member("dsnFile", DSNFile);
  if (!Schema.empty()) w.Member("schema", Schema);
  if (MaxConns != 0) w.MemberInt("maxConns", MaxConns);
  if (PollMillis != 0) w.MemberInt("pollMillis", PollMillis);
  // The leader object is written only when it differs from a default-constructed LeaderConfig;
  // after Normalize a RetryMillis of 1000 does differ, so it is written.
  if (Leader != LeaderConfig{}) {
    w.Key("leader");
    w.BeginObject();
    if (Leader.RetryMillis != 0) w.MemberInt("retryMillis", Leader.RetryMillis);
    w.EndObject();
  }
  if (!Counters.empty()) w.Member("counters", Counters);
  w.EndObject();
}

std::string Config::ToJSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Take();
}

Result<Config> ConfigFromJSON(const boost::json::value& v) {
  Config c;
  // The leader decoder binds to c.Leader before d is built, and the Custom callback uses it only
  // when a "leader" member is present.
  json::ObjectDecoder leader("LeaderConfig");
  leader.Int64("retryMillis", &c.Leader.RetryMillis);
  json::ObjectDecoder d("Config");
  d.String("type", &c.Type)
      .String("dsnFile", &c.DSNFile)
      .String("schema", &c.Schema)
      .Int64("maxConns", &c.MaxConns)
      .Int64("pollMillis", &c.PollMillis)
      .Custom("leader",
              [&leader](const boost::json::value& lv) { return leader.Decode(lv, false); })
      .String("counters", &c.Counters);
  if (Status s = d.Decode(v, false); !s) return std::unexpected(std::move(s).error());
  return c;
}

// The result is not normalized; the caller must call Normalize before relying on defaults.
Result<Config> ParseConfigJSON(std::string_view text) {
  Result<boost::json::value> v = json::ParseAll(text);
  if (!v) return std::unexpected(std::move(v).error());
  return ConfigFromJSON(*v);
}

}  // namespace tolvek::state
