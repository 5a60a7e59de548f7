// The connection string as the backend uses it: checked once, merged with the
// session settings that every connection of the backend carries, and with the
// spellings of its password known, so that no text leaving the backend quotes
// them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvek::state::postgres {

// What every session of the backend carries, so that a replica that freezes or
// drops off the network cannot hold the store lock for longer than these
// bounds.
//
// The server-side settings travel as "-c name=value" in the startup
// "options", placed before the operator's own options (from the connection
// string, or PGOPTIONS when the string has none): the server applies them in
// order, so an operator's value for the same setting wins. The client-side
// keepalives are set only when the connection string leaves them unset; a
// value given there wins (a value from a service file loses to ours).
struct SessionSettings {
  // Longer than the 15-second budget of a whole exclusive section, so it never
  // ends a healthy unit; ends the session (and so its transaction and lock) of
  // a client that stopped talking inside one.
  std::chrono::milliseconds idle_in_transaction_timeout{30'000};
  // The server's own bound on a lock wait, as long as the longest budget a
  // lock wait runs under (connect and migrate): the client's deadline normally
  // ends the wait first, this ends it when the cancel request never arrives.
  std::chrono::milliseconds lock_timeout{30'000};
  // TCP keepalives, set on both ends, so that either side notices a peer
  // gone off the network in about idle + interval * count seconds rather than
  // after the kernel's two hours.
  int keepalives_idle_seconds = 10;
  int keepalives_interval_seconds = 5;
  int keepalives_count = 3;
  // Sent data left unacknowledged this long ends the connection.
  std::chrono::milliseconds tcp_user_timeout{30'000};
};

// Replaces every occurrence of a secret in a text. Holds copies of the
// secrets, wiped when it goes away.
class Redactor {
 public:
  Redactor() = default;
  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  // Empty secrets are ignored.
  void Add(std::string_view secret);
  std::string Apply(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

inline constexpr std::string_view kRedacted = "[redacted]";

// A checked connection string, ready for PQconnectStartParams.
class ConnInfo {
 public:
  ~ConnInfo();
  ConnInfo(const ConnInfo&) = delete;
  ConnInfo& operator=(const ConnInfo&) = delete;

  // Null-terminated keyword and value arrays (libpq's form).
  const char* const* Keywords() const { return keyword_ptrs_.data(); }
  const char* const* Values() const { return value_ptrs_.data(); }
  // The text with every spelling of the password replaced.
  std::string Redact(std::string_view text) const { return redactor_.Apply(text); }

 private:
  friend Result<std::shared_ptr<const ConnInfo>> ParseConnInfo(std::string_view dsn,
                                                               const SessionSettings& session);
  ConnInfo() = default;
  void Seal();

  std::vector<std::string> keywords_;
  std::vector<std::string> values_;  // may hold the password: wiped
  std::vector<const char*> keyword_ptrs_;
  std::vector<const char*> value_ptrs_;
  Redactor redactor_;
};

// The fixed text of a connection string refused before use: the client's own
// message may quote pieces of it, password included.
inline constexpr std::string_view kInvalidConnInfo = "invalid connection string";

// Parses `dsn` (key=value or URI form) and merges `session` into it. Refuses,
// with kInvalidConnInfo and nothing of the string, a string the client cannot
// parse, a URI whose user information holds an unencoded "@" or "/" (the
// client would read part of the password as a host, a port or a database
// name and quote it in its errors), and a port that is not a number.
Result<std::shared_ptr<const ConnInfo>> ParseConnInfo(std::string_view dsn, const SessionSettings& session = {});

}  // namespace tolvek::state::postgres
