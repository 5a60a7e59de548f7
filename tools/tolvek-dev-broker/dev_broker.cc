/*
 * Runs a development token broker behind a loopback HTTP server: Serve takes each request through
 * path, method, bearer-token, body-size, JSON-parse and request-shape checks, then either
 * misbehaves as the Options ask or mints a random "dev-" token. CheckOptions must accept the
 * Options before Create opens the optional record file. Serve appends each parsed body to that
 * file through Record. Stop, Wait and WaitForStop share stopped_ under stop_mu_, so Stop releases
 * requests held by -delay or -hang. Every request ends in one info log line with its status and,
 * on any non-token outcome, a detail.
 */
#include "dev_broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/secure.h"
#include "base/text.h"

namespace tolvek::devbroker {
namespace {

constexpr std::string_view kTokenPath = "/v1/token";
// Clients read at most 1 MiB of an answer; the oversize knob goes past that
// with a body that would be valid JSON if read whole.
constexpr std::size_t kOversizeBytes = (1 << 20) + (64 << 10);

// Every JSON answer ends with a newline and carries no-store, so neither an error nor a token is
// cached.
void AnswerJSON(net::Response& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader("Cache-Control", "no-store");
  body.push_back('\n');
  resp.body = std::move(body);
}

void AnswerError(net::Response& resp, int status, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Member("error", message);
  w.EndObject();
  AnswerJSON(resp, status, w.Take());
}

bool IsStringArray(const boost::json::value& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

// Returns "" when the key is absent or not a string; Serve calls it only after CheckTokenRequest
// has proved the required members are strings.
std::string StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

}  // namespace

Status CheckOptions(const Options& o) {
  if (o.token.empty()) return Fail("TOLVEK_BROKER_TOKEN must be set (fail closed)");
  if (o.delay < Duration::zero()) return Fail("-delay must not be negative");
  if (o.fail_status != 0 && (o.fail_status < 200 || o.fail_status > 599)) {
    return Fail("-fail-status must be an HTTP status from 200 to 599");
  }
  // Each bool adds 0 or 1, so -garbage together with -hang gives 2 and is refused. -delay is not
  // counted, so it may be combined with any one mode.
  int modes = (o.fail_status != 0) + o.garbage + o.oversize + o.hang;
  if (modes > 1) return Fail("choose at most one of -fail-status, -garbage, -oversize and -hang");
  if (o.token_member != "token" && o.token_member != "access_token") {
    return Fail("-token-member must be \"token\" or \"access_token\"");
  }
  return Ok();
}

// The first loop checks the type of every member that is present and rejects unknown keys. The
// second loop checks presence. A body with a wrongly typed member and a missing one therefore
// reports the type error.
std::string CheckTokenRequest(const boost::json::value& body) {
  if (!body.is_object()) return "request body must be a JSON object";
  const auto& o = body.get_object();
  static constexpr std::string_view kRequiredStrings[] = {"namespace", "agent", "session", "user", "tier"};
  static constexpr std::string_view kOptionalStrings[] = {"principalVerified", "parentSession", "forkRoot"};
  static constexpr std::string_view kOptionalLists[] = {"groups", "inheritedTaints"};
  auto in = [](std::string_view k, auto& set) {
    for (auto s : set) {
      if (s == k) return true;
    }
    return false;
  };
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    const auto& v = kv.value();
    if (in(k, kRequiredStrings)) {
      if (!v.is_string()) return "member " + Quote(k) + " must be a string";
    } else if (in(k, kOptionalStrings)) {
      if (!v.is_string()) return "member " + Quote(k) + " must be a string";
      if (v.get_string().empty()) return "member " + Quote(k) + " must be left out when empty";
    } else if (in(k, kOptionalLists)) {
      if (!IsStringArray(v)) return "member " + Quote(k) + " must be an array of strings";
      if (v.get_array().empty()) return "member " + Quote(k) + " must be left out when empty";
    } else if (k == "scopes") {
      // "scopes" must be present, but null is accepted in its place, unlike the optional members,
      // which must be left out.
      if (!v.is_null() && !IsStringArray(v)) return "member \"scopes\" must be null or an array of strings";
    } else if (k == "ttlSeconds") {
      // A JSON number like 1.5 fails here. A value above the int64 maximum parses as uint64 and
      // fails at the next check. Values 0 and -5 fail at the check after that.
      if (!v.is_int64() && !v.is_uint64()) return "member \"ttlSeconds\" must be an integer";
      if (!v.is_int64()) return "member \"ttlSeconds\" is out of range";
      if (v.get_int64() <= 0) return "member \"ttlSeconds\" must be > 0";
    } else {
      return "unknown member " + Quote(k);
    }
  }
  for (auto k : kRequiredStrings) {
    if (!o.contains(k)) return "missing member " + Quote(k);
  }
  if (!o.contains("scopes")) return "missing member \"scopes\"";
  if (!o.contains("ttlSeconds")) return "missing member \"ttlSeconds\"";
  return "";
}

// Mode 0600 applies only when the file is created, and O_APPEND lets a restarted broker add to an
// existing record.
Result<std::unique_ptr<Broker>> Broker::Create(Options opts, std::shared_ptr<const Logger> log) {
  if (auto st = CheckOptions(opts); !st) return Fail(std::move(st.error()));
  int fd = -1;
  if (!opts.record_file.empty()) {
    fd = ::open(opts.record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail("open " + opts.record_file + ": " + std::strerror(errno));
    }
  }
  return std::unique_ptr<Broker>(new Broker(std::move(opts), std::move(log), fd));
}

Broker::Broker(Options opts, std::shared_ptr<const Logger> log, int record_fd)
    : opts_(std::move(opts)), log_(std::move(log)), record_fd_(record_fd) {}

Broker::~Broker() {
  // The shared token is wiped on destruction so it does not stay in freed memory.
  if (record_fd_ >= 0) ::close(record_fd_);
  Wipe(opts_.token);
}

void Broker::Stop() {
  {
    // stopped_ is set under the lock, so a waiter cannot check it and then miss the notification.
    MutexLock lk(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.NotifyAll();
}

// The loop ends when Stop has run or when WaitUntil returns false. It returns true only if no Stop
// was seen, which Serve treats as permission to answer.
bool Broker::Wait(Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  MutexLock lk(stop_mu_);
  while (!stopped_ && stop_cv_.WaitUntil(stop_mu_, until)) {
  }
  return !stopped_;
}

void Broker::WaitForStop() {
  MutexLock lk(stop_mu_);
  while (!stopped_) stop_cv_.Wait(stop_mu_);
}

// A record file counts as not immediate because Record blocks on record_mu_ and on write calls.
bool Broker::AnswersAtOnce() const { return opts_.delay == Duration::zero() && !opts_.hang && record_fd_ < 0; }

void Broker::Record(std::string_view body) {
  if (record_fd_ < 0) return;
  std::string line(body);
  line.push_back('\n');
  // One write per line under the mutex, so concurrent requests never interleave.
  MutexLock lk(record_mu_);
  std::size_t off = 0;
  // Loops because write may take only part of the line; EINTR retries the same offset. Any other
  // error logs once and drops the rest of that line.
  while (off < line.size()) {
    ssize_t n = ::write(record_fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_->Error("cannot record request", {{"err", std::string(std::strerror(errno))}});
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

// The lambda holds every outcome so that each early return still reaches the single log line at
// the end.
void Broker::Serve(net::Request& req, net::Response& resp) {
  std::vector<Attr> attrs{{"method", req.method}, {"path", req.path}, {"remote", req.remote}};
  std::string detail;

  // Everything but the answer itself; the log line below names the outcome.
  [&] {
    if (req.path != kTokenPath) {
      resp.status = 404;
      resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
      resp.body = "404 page not found\n";
      return;
    }
    if (req.method != "POST") {
      resp.status = 405;
      resp.SetHeader("Allow", "POST");
      resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
      resp.body = "Method Not Allowed\n";
      return;
    }

    // The bearer scheme is case-sensitive with exactly one space, and the token
    // is compared in constant time.
    std::string auth = req.Header("Authorization");
    // "Bearer " is 7 bytes. "bearer abc" fails the prefix test, and "Bearer  abc" compares " abc"
    // against the token and fails.
    constexpr std::string_view kScheme = "Bearer ";
    bool ok = auth.size() >= kScheme.size() && std::string_view(auth).substr(0, kScheme.size()) == kScheme &&
              ConstantTimeEqual(std::string_view(auth).substr(kScheme.size()), opts_.token);
    // The header copy is wiped whether or not it matched, before any answer is built.
    Wipe(auth);
    if (!ok) {
      detail = "missing or invalid bearer token";
      AnswerError(resp, 401, detail);
      return;
    }

    // Checked before parsing, so a cut-off body is never parsed or recorded.
    if (req.body_truncated) {
      detail = "request body too large";
      AnswerError(resp, 400, detail);
      return;
    }
    // Recording happens only after a successful parse. A body that parses but has the wrong shape
    // is still recorded before CheckTokenRequest rejects it.
    auto parsed = json::ParseAll(req.body);
    if (!parsed) {
      detail = "invalid JSON: " + parsed.error().Message();
      AnswerError(resp, 400, detail);
      return;
    }
    // The exact bytes the caller sent, one request a line; a body that spans
    // lines is re-encoded compactly so the file stays one JSON value a line.
    if (req.body.find_first_of("\r\n") == std::string::npos) {
      Record(req.body);
    } else {
      Record(boost::json::serialize(*parsed));
    }

    detail = CheckTokenRequest(*parsed);
    if (!detail.empty()) {
      AnswerError(resp, 400, detail);
      return;
    }
    const auto& o = parsed->get_object();
    // get_int64 cannot fail here because CheckTokenRequest already required ttlSeconds to be a
    // positive int64.
    const std::int64_t ttl = o.at("ttlSeconds").get_int64();
    // Request fields join the log attributes only after validation, so rejected requests log just
    // method, path and remote.
    for (const char* k : {"namespace", "agent", "session", "user", "tier"}) {
      attrs.emplace_back(k, StringMember(o, k));
    }
    attrs.emplace_back("ttlSeconds", static_cast<long long>(ttl));

    // Misbehaviour is checked in a fixed order: hang, then delay, then fail-status, garbage and
    // oversize. A delay therefore runs before whichever single mode is also set.
    if (opts_.hang) {
      WaitForStop();
      detail = "shutting down";
      AnswerError(resp, 503, detail);
      return;
    }
    // Wait returning false means Stop ran during the delay, so the request answers 503 instead of
    // continuing.
    if (opts_.delay > Duration::zero() && !Wait(opts_.delay)) {
      detail = "shutting down";
      AnswerError(resp, 503, detail);
      return;
    }
    if (opts_.fail_status != 0) {
      detail = "injected failure";
      AnswerError(resp, static_cast<int>(opts_.fail_status), detail);
      return;
    }
    if (opts_.garbage) {
      resp.status = 200;
      resp.SetHeader("Content-Type", "text/html; charset=utf-8");
      resp.body = "<html><body>this is not a token</body></html>\n";
      detail = "garbage answer";
      return;
    }
    if (opts_.oversize) {
      // The body is {"<member>":"AAA…"}, valid JSON only when read whole past the client limit.
      std::string body = "{\"" + opts_.token_member + "\":\"";
      body.append(kOversizeBytes, 'A');
      body += "\"}";
      AnswerJSON(resp, 200, std::move(body));
      detail = "oversize answer";
      return;
    }

    auto random = RandomBytes(32);
    if (!random) {
      detail = "cannot draw a token: " + random.error().Message();
      AnswerError(resp, 500, detail);
      return;
    }
    // The local copies of the random bytes and the token are wiped once the token is in the
    // writer. The token still leaves in the answer body.
    std::string token = "dev-" + Base64UrlEncode(*random);
    Wipe(*random);
    json::Writer w;
    w.BeginObject();
    w.Member(opts_.token_member, token);
    w.MemberInt("ttlSeconds", ttl);
    w.EndObject();
    Wipe(token);
    AnswerJSON(resp, 200, w.Take());
  }();

  attrs.emplace_back("status", resp.status);
  if (!detail.empty()) attrs.emplace_back("detail", detail);
  // Logged at info even for 4xx and 5xx answers; status and detail tell the outcomes apart.
  log_->Log(Level::kInfo, "token request", attrs);
}

}  // namespace tolvek::devbroker
