// Configuration of the state backend: which backend keeps the journals and how
// to reach it. Filled from command-line flags at start and checked by
// Normalize before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"

namespace tolvek::state {

// The text of the pattern that PostgreSQL schema names must match: one
// lower-case ASCII letter or underscore, then up to 62 lower-case letters,
// digits or underscores.
inline constexpr std::string_view kSchemaPattern = "^[a-z_][a-z0-9_]{0,62}$";

// Whether `schema` matches kSchemaPattern (the whole text; a trailing line
// feed does not match).
bool ValidSchema(std::string_view schema);

// Settings of leader leases.
struct LeaderConfig {
  // Retry interval of leader leases, in milliseconds.
  std::int64_t RetryMillis = 0;

  bool operator==(const LeaderConfig&) const = default;
};

struct Config {
  std::string Type;     // backend type name; "file" when empty
  std::string DSNFile;  // file holding the PostgreSQL connection string
  std::string Schema;   // PostgreSQL schema holding the backend's tables
  std::int64_t MaxConns = 0;
  std::int64_t PollMillis = 0;
  LeaderConfig Leader;
  std::string Counters;  // "", "local" or "shared"

  bool operator==(const Config&) const = default;

  // Applies defaults and checks in place. The first failing check returns its
  // error and leaves the fields set so far as they are, so use the record
  // only after success. Normalising a normalised record changes nothing.
  Status Normalize();

  // Whether the configured type is a backend shared by replicas (neither
  // empty nor "file"). Looks at the raw field, so it works before Normalize.
  bool Shared() const;

  // Whether shared counters were asked for.
  bool SharedCounters() const;

  // The JSON form; keys whose value is empty or zero are left out, and
  // "leader" is left out when the whole record is zero.
  void WriteJSON(json::Writer& w) const;
  std::string ToJSON() const;
};

// Decodes the JSON form (member names match without regard to case, unknown
// members are ignored).
Result<Config> ConfigFromJSON(const boost::json::value& v);
Result<Config> ParseConfigJSON(std::string_view text);

}  // namespace tolvek::state
