// The attestation service's token signing keys fetched from a URL, so that a
// rotation of its keys needs no edit and no restart here.
//
// The set is fetched once at start (Load), then again in the background on
// a thread of its own (Start/Stop): after the max-age of the last answer's
// Cache-Control, at least kJwksMinRefresh and at most kJwksMaxRefresh apart,
// kJwksDefaultRefresh without one, kJwksMinRefresh after a failure. A token
// under a kid the set does not hold asks for one more fetch (RefreshForKid):
// one fetch serves every caller waiting at the time, and such fetches happen
// at most once every kJwksUnknownKidInterval by the injected clock.
//
// A fetched set is a JWKS. Keys of a kind not supported here, or breaking the
// key rules of key_set.h, are skipped with one WARN per kid; an answer that
// is not 200, is larger than kJwksMaxBody, does not read as a JWKS, or holds
// no usable key is a failed refresh. A failed refresh keeps the last good set
// and is logged at WARN once per distinct message until a fetch succeeds.
//
// Verifications see whole sets: the current set is swapped under the lock as
// one pointer, and a caller keeps the set it took for as long as it needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "attest/trustee/fetch.h"
#include "attest/trustee/key_set.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tolvek::attest {

inline constexpr std::size_t kJwksMaxBody = 1 << 20;
inline constexpr std::chrono::seconds kJwksMinRefresh{30};
inline constexpr std::chrono::seconds kJwksMaxRefresh{24 * 3600};
inline constexpr std::chrono::seconds kJwksDefaultRefresh{5 * 60};
inline constexpr std::chrono::seconds kJwksUnknownKidInterval{30};
inline constexpr std::chrono::seconds kJwksFetchTimeout{10};

// The max-age directive of a Cache-Control value (names without regard to
// case, the value optionally quoted); nullopt when absent or unreadable.
// no-store and no-cache read as a max-age of 0.
std::optional<Duration> ParseMaxAge(std::string_view cache_control);
// How long until the next background fetch after an answer with this
// Cache-Control: its max-age within [kJwksMinRefresh, kJwksMaxRefresh],
// kJwksDefaultRefresh without one.
Duration RefreshInterval(std::string_view cache_control);

struct SkippedKey {
  std::string kid;
  std::string why;  // the key's error, e.g. `attest: jwk "a": unsupported kty "oct"`
};
struct FetchedKeySet {
  KeySet keys;
  std::vector<SkippedKey> skipped;
};
// A fetched JWKS: unusable keys are skipped, not fatal. Errors: "attest:
// jwks: <reading error>", "attest: jwks: no usable key".
Result<FetchedKeySet> ParseFetchedKeySet(std::span<const std::uint8_t> body);

class RemoteKeySet {
 public:
  struct Options {
    std::string url;
    std::shared_ptr<const Getter> getter;
    std::shared_ptr<const Logger> log;  // absent: the default logger
    Clock now;                          // absent: the wall clock
    std::chrono::milliseconds fetch_timeout{kJwksFetchTimeout};
  };

  explicit RemoteKeySet(Options opts);
  // Stops the background thread.
  ~RemoteKeySet();
  RemoteKeySet(const RemoteKeySet&) = delete;
  RemoteKeySet& operator=(const RemoteKeySet&) = delete;

  // One fetch under `ctx` (and the fetch limit); the error of a failed one
  // is returned. Used at start, before Start. Start and Stop are called by
  // the owner only, not concurrently.
  Status Load(const Context& ctx) TOLVEK_EXCLUDES(mu_);
  // The background thread; Stop cancels a fetch in progress and returns once
  // the thread has ended. Both are idempotent.
  void Start() TOLVEK_EXCLUDES(mu_);
  void Stop() TOLVEK_EXCLUDES(mu_);

  // The current set; never null after a successful Load.
  std::shared_ptr<const KeySet> Current() const TOLVEK_EXCLUDES(mu_);
  // The set to verify a token under `kid` with: the current set when it
  // holds the kid; otherwise the set after one more fetch, waited for until
  // `ctx` ends (or the fetch limit without a deadline). Without a running
  // background thread, or within kJwksUnknownKidInterval of the last such
  // fetch, the current set.
  std::shared_ptr<const KeySet> RefreshForKid(const std::string& kid, const Context& ctx) TOLVEK_EXCLUDES(mu_);

  // Asks the background thread for a fetch now (an operator's reload), not
  // waited for: a failure keeps the current set as any refresh does. Does
  // nothing without a running background thread.
  void RequestRefresh() TOLVEK_EXCLUDES(mu_);

  // The wait before the next background fetch, as the last fetch set it.
  Duration NextInterval() const TOLVEK_EXCLUDES(mu_);
  // Fetches completed (success or failure), for tests.
  std::uint64_t Generation() const TOLVEK_EXCLUDES(mu_);

 private:
  struct [[nodiscard]] Outcome {
    Result<FetchedKeySet> set;
    std::string cache_control;
  };
  Outcome Fetch(const Context& ctx) const;
  // Swaps in a good set or keeps the old one, logging as described above;
  // returns the error of a failed fetch.
  Status ApplyLocked(Outcome outcome) TOLVEK_REQUIRES(mu_);
  void Loop() TOLVEK_EXCLUDES(mu_);
  Time Clocked() const { return opts_.now ? opts_.now() : SystemNow(); }
  const Logger& Log() const { return opts_.log ? *opts_.log : *DefaultLogger(); }

  const Options opts_;
  // Cancelled by Stop: ends a fetch in progress.
  const std::shared_ptr<Context> stop_ctx_ = Context::Background();

  mutable Mutex mu_;
  CondVar cv_;
  std::shared_ptr<const KeySet> current_ TOLVEK_GUARDED_BY(mu_);
  Duration next_interval_ TOLVEK_GUARDED_BY(mu_){kJwksDefaultRefresh};
  std::uint64_t generation_ TOLVEK_GUARDED_BY(mu_) = 0;
  bool running_ TOLVEK_GUARDED_BY(mu_) = false;
  bool stop_ TOLVEK_GUARDED_BY(mu_) = false;
  bool fetching_ TOLVEK_GUARDED_BY(mu_) = false;         // the thread is fetching
  bool kid_fetching_ TOLVEK_GUARDED_BY(mu_) = false;     // ... for an unknown kid
  bool kid_request_ TOLVEK_GUARDED_BY(mu_) = false;      // a fetch for a kid is due
  bool refresh_request_ TOLVEK_GUARDED_BY(mu_) = false;  // a fetch was asked for now
  std::optional<Time> last_kid_fetch_ TOLVEK_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> warned_kids_ TOLVEK_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> warned_errors_ TOLVEK_GUARDED_BY(mu_);
  std::thread thread_;  // touched only by Start and Stop, from the owner's thread
};

}  // namespace tolvek::attest
