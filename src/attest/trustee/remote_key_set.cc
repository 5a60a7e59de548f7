/*
 * Keeps a key set fetched over HTTP up to date. Fetch gets the URL through the Getter with a size
 * cap, requires status 200 and a complete body, and parses it with ParseFetchedKeySet, which skips
 * unusable JWKs instead of failing. ApplyLocked, under mu_, counts every attempt in generation_,
 * keeps the last good set on failure, and takes the next interval from Cache-Control, or the
 * minimum after an error. Loop runs on the thread Start creates and wakes at its due time, on
 * RequestRefresh, or on an unknown-kid request from RefreshForKid, which waits for the resulting
 * generation. Stop cancels any fetch in flight and joins the thread.
 */
#include "attest/trustee/remote_key_set.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps negative chars valid input for tolower.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only spaces and tabs are trimmed, the whitespace allowed in an HTTP header.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The kid of a JWK as far as it reads; "" otherwise.
std::string KidOf(const boost::json::value& jwk) {
  std::string kid;
  json::ObjectDecoder d("jwk");
  d.String("kid", &kid);
  // A JWK that does not decode is recorded with an empty kid.
  if (!d.Decode(jwk, /*strict=*/false)) return {};
  return kid;
}

// Warnings remembered at most; past this the memory starts afresh (a set
// that keeps inventing kids or errors cannot grow it without bound).
constexpr std::size_t kMaxRemembered = 1024;

// The message as it is compared for "logged already": libcurl puts the time
// an attempt took into some texts ("... after 12 ms: ..."), which would make
// every try look new.
std::string WarnKey(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  constexpr std::string_view kAfter = " after ";
  // For "Timeout after 12 ms: x": at finds " after ", the digits "12" are followed by " ms", so
  // "Timeout" is kept and ": x" remains, giving "Timeout: x".
  while (!msg.empty()) {
    const std::size_t at = msg.find(kAfter);
    if (at == std::string_view::npos) break;
    std::size_t i = at + kAfter.size();
    std::size_t digits = i;
    while (digits < msg.size() && msg[digits] >= '0' && msg[digits] <= '9') ++digits;
    if (digits > i && msg.substr(digits).starts_with(" ms")) {
      out.append(msg.substr(0, at));
      msg.remove_prefix(digits + 3);
    } else {
      // A " after " with no number of milliseconds is kept as it is, and the search goes on past
      // it.
      out.append(msg.substr(0, i));
      msg.remove_prefix(i);
    }
  }
  out.append(msg);
  return out;
}

template <class Set>
bool FirstTime(Set& seen, std::string key) {
  // When the memory is full it is emptied whole, so a message may be logged again after 1024
  // others.
  if (seen.size() >= kMaxRemembered) seen.clear();
  // True only when the key was not already present.
  return seen.insert(std::move(key)).second;
}

}  // namespace

std::optional<Duration> ParseMaxAge(std::string_view cache_control) {
  std::optional<Duration> out;
  while (!cache_control.empty()) {
    const std::size_t comma = cache_control.find(',');
    std::string_view directive = TrimAscii(cache_control.substr(0, comma));
    // The last directive has no comma after it; the loop ends once the text is used up.
    cache_control = comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    const std::size_t eq = directive.find('=');
    const std::string name = Lower(TrimAscii(directive.substr(0, eq)));
    // no-store or no-cache anywhere in the header returns zero at once, even after a max-age was
    // parsed.
    if (name == "no-store" || name == "no-cache") return Duration::zero();
    // The first usable max-age wins. A max-age with no '=' is skipped.
    if (name != "max-age" || eq == std::string_view::npos || out) continue;
    std::string_view value = TrimAscii(directive.substr(eq + 1));
    // A quoted value is accepted: max-age="60" gives 60 seconds.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // A partial parse is skipped: "60s" stops before the 's', and "-5" parses nothing.
    if (value.empty() || end != value.data() + value.size()) continue;
    // An out-of-range number still means "a long time".
    if (ec == std::errc::result_out_of_range || secs > static_cast<std::uint64_t>(kJwksMaxRefresh.count())) {
      secs = static_cast<std::uint64_t>(kJwksMaxRefresh.count());
    } else if (ec != std::errc()) {
      continue;
    }
    out = std::chrono::seconds(secs);
  }
  return out;
}

Duration RefreshInterval(std::string_view cache_control) {
  const auto max_age = ParseMaxAge(cache_control);
  // With no max-age, the default interval is used; a zero from no-store is raised to
  // kJwksMinRefresh by the clamp.
  if (!max_age) return kJwksDefaultRefresh;
  return std::clamp<Duration>(*max_age, kJwksMinRefresh, kJwksMaxRefresh);
}

Result<FetchedKeySet> ParseFetchedKeySet(std::span<const std::uint8_t> body) {
  auto keys = JwksKeys(TrimUnicodeSpace(AsChars(body)));
  if (!keys) return Fail(keys.error());

  FetchedKeySet out;
  for (const auto& k : *keys) {
    auto jwk = ParseJwk(k);
    if (!jwk) {
      // The kid and the reason are recorded for logging, and the remaining keys are still read.
      out.skipped.push_back(SkippedKey{KidOf(k), jwk.error().Message()});
      continue;
    }
    // As in ParseJwks, the copy goes into by_kid before the move into all, and a later duplicate
    // kid wins.
    if (!jwk->kid.empty()) out.keys.by_kid[jwk->kid] = jwk->key;
    out.keys.all.push_back(std::move(jwk->key));
  }
  // The fetch fails only when the document does not read or no key at all is usable.
  if (out.keys.all.empty()) return Fail("attest: jwks: no usable key");
  return out;
}

RemoteKeySet::RemoteKeySet(Options opts) : opts_(std::move(opts)) {}

// Stopping in the destructor keeps the thread from running on after the object is gone.
RemoteKeySet::~RemoteKeySet() { Stop(); }

// Fetch reads only opts_ and touches no guarded state, so it runs without mu_. cache_control is
// returned only on success.
RemoteKeySet::Outcome RemoteKeySet::Fetch(const Context& ctx) const {
  const std::string where = "key set " + Quote(opts_.url);
  auto resp = opts_.getter->Get(opts_.url, ctx, kJwksMaxBody);
  if (!resp) return {Fail(Error::Wrap(where, resp.error())), ""};
  // Every status other than 200, redirects and 304 included, is a failure.
  if (resp->status != 200) return {Fail(where + ": status " + std::to_string(resp->status)), ""};
  // A truncated body is refused instead of parsing part of a document.
  if (resp->body_truncated) {
    return {Fail(where + ": larger than " + std::to_string(kJwksMaxBody) + " bytes"), ""};
  }
  auto set = ParseFetchedKeySet(AsBytes(resp->body));
  if (!set) return {Fail(Error::Wrap(where, set.error())), ""};
  return {std::move(set), std::move(resp->cache_control)};
}

Status RemoteKeySet::ApplyLocked(Outcome outcome) {
  // generation_ counts failures too, so RefreshForKid waiters wake after any attempt.
  ++generation_;
  if (!outcome.set) {
    // After a failure the next try comes at the minimum interval.
    next_interval_ = kJwksMinRefresh;
    const std::string& msg = outcome.set.error().Message();
    // The same error, ignoring attempt timings, is logged once until a success clears the memory.
    if (FirstTime(warned_errors_, WarnKey(msg))) {
      Log().Warn(current_ ? "trustee key set refresh failed; keeping the last good set"
                          : "trustee key set fetch failed",
                 {{"url", opts_.url}, {"err", outcome.set.error()}});
    }
    // current_ is left as it was, so readers keep the last good set.
    return Fail(outcome.set.error());
  }
  for (const SkippedKey& s : outcome.set->skipped) {
    // Each skipped kid is logged once; this memory is not cleared on success.
    if (FirstTime(warned_kids_, s.kid)) {
      Log().Warn("trustee key set: key skipped", {{"url", opts_.url}, {"kid", s.kid}, {"err", s.why}});
    }
  }
  // A failure that comes back after a success is news again.
  warned_errors_.clear();
  next_interval_ = RefreshInterval(outcome.cache_control);
  // A new immutable set replaces the old one; readers still holding the old shared_ptr keep using
  // it.
  current_ = std::make_shared<const KeySet>(std::move(outcome.set->keys));
  return Ok();
}

// Runs on the caller's thread, fetching outside the lock and applying under it; its error is
// returned to the caller.
Status RemoteKeySet::Load(const Context& ctx) {
  auto outcome = Fetch(ctx);
  MutexLock l(mu_);
  return ApplyLocked(std::move(outcome));
}

// Null until the first successful fetch.
std::shared_ptr<const KeySet> RemoteKeySet::Current() const {
  MutexLock l(mu_);
  return current_;
}

Duration RemoteKeySet::NextInterval() const {
  MutexLock l(mu_);
  return next_interval_;
}

std::uint64_t RemoteKeySet::Generation() const {
  MutexLock l(mu_);
  return generation_;
}

void RemoteKeySet::Start() {
  {
    MutexLock l(mu_);
    // stop_ is never reset, so once stopped the object cannot be started again.
    if (running_ || stop_) return;
    running_ = true;
  }
  thread_ = std::thread([this] { Loop(); });
}

// stop_ is set under the lock, then stop_ctx_ is cancelled to abort a fetch in flight, and waiters
// are woken before the join. A second call finds no joinable thread.
void RemoteKeySet::Stop() {
  {
    MutexLock l(mu_);
    stop_ = true;
  }
  stop_ctx_->Cancel();
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void RemoteKeySet::Loop() {
  // The first due time comes from next_interval_, which a prior Load may have set.
  auto due = std::chrono::steady_clock::now() + NextInterval();
  for (;;) {
    {
      MutexLock l(mu_);
      // The loop guards against spurious wakeups; it leaves on stop, a kid request, a refresh
      // request or the due time.
      while (!stop_ && !kid_request_ && !refresh_request_ && std::chrono::steady_clock::now() < due) {
        cv_.WaitUntil(mu_, due);
      }
      if (stop_) {
        // With running_ false, RequestRefresh and RefreshForKid return at once from now on.
        running_ = false;
        cv_.NotifyAll();
        return;
      }
      // These flags tell RefreshForKid whether a fetch is under way and whether an unknown kid
      // asked for it.
      fetching_ = true;
      kid_fetching_ = kid_request_;
      kid_request_ = false;
      refresh_request_ = false;
    }
    // Each fetch is bounded by fetch_timeout and is also cancelled by Stop through stop_ctx_.
    auto ctx = Context::WithTimeout(stop_ctx_, opts_.fetch_timeout);
    auto outcome = Fetch(*ctx);
    {
      MutexLock l(mu_);
      (void)ApplyLocked(std::move(outcome));
      fetching_ = false;
      kid_fetching_ = false;
      // The next due time is counted from the end of this fetch.
      due = std::chrono::steady_clock::now() + next_interval_;
    }
    // Wakes RefreshForKid waiters, which then compare generation_ with their target.
    cv_.NotifyAll();
  }
}

void RemoteKeySet::RequestRefresh() {
  {
    MutexLock l(mu_);
    // Ignored when the loop is not running.
    if (!running_ || stop_) return;
    refresh_request_ = true;
  }
  cv_.NotifyAll();
}

std::shared_ptr<const KeySet> RemoteKeySet::RefreshForKid(const std::string& kid, const Context& ctx) {
  MutexLock l(mu_);
  // Returns at once when there is no set yet, the kid is already known, or the loop is not
  // running.
  if (!current_ || current_->by_kid.contains(kid) || !running_ || stop_) return current_;
  std::uint64_t target = 0;
  if (kid_request_) {
    // A queued request runs only after any fetch in progress: at generation 5 with a fetch under
    // way, it waits for 7.
    target = generation_ + (fetching_ ? 2 : 1);  // a fetch is queued: wait for it
  } else if (fetching_ && kid_fetching_) {
    // The fetch under way was started for an unknown kid and may bring this one, so only that
    // fetch is awaited.
    target = generation_ + 1;  // one is under way for another unknown kid
  } else {
    const Time now = Clocked();
    // At most one new unknown-kid fetch per kJwksUnknownKidInterval; within that interval the
    // current set is returned without waiting.
    if (last_kid_fetch_ && now.Sub(*last_kid_fetch_) < kJwksUnknownKidInterval) return current_;
    last_kid_fetch_ = now;
    kid_request_ = true;
    target = generation_ + (fetching_ ? 2 : 1);
    cv_.NotifyAll();
  }
  // Bounded by the caller's deadline; cancellation is seen within a slice.
  const auto limit = ctx.Deadline().value_or(std::chrono::steady_clock::now() + opts_.fetch_timeout);
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (generation_ < target && !stop_ && !ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) break;
    // WaitUntil releases mu_ while it waits. The 100 ms slices let a cancelled ctx be seen, since
    // cancellation does not signal cv_.
    cv_.WaitUntil(mu_, std::min(limit, now + kSlice));
  }
  // The current set is returned whether or not the target generation was reached; the caller must
  // look the kid up again.
  return current_;
}

}  // namespace tolvek::attest
