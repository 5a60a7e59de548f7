#include "service/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "attest/key_files.h"
#include "attest/reference_values.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "buildinfo/build_values.h"
#include "buildinfo/info.h"
#include "net/http.h"
#include "service/reload.h"
#include "service/server.h"
#include "service/verifiers.h"
#include "state/config.h"
#include "state/postgres/postgres_backend.h"
#include "state/registry.h"

namespace tolvek::service {
namespace {

// The identity broker's in-cluster service address.
constexpr const char* kDefaultBrokerURL = "http://tolvek-identity-broker:8081";
constexpr auto kCollectEvery = std::chrono::seconds(60);
constexpr auto kCompactCheckEvery = std::chrono::seconds(2);
constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// What the usage shows after the flags: the one setting that is not a flag,
// and the version query.
constexpr const char* kUsageFooter =
    "\nEnvironment:\n"
    "  TOLVEK_BROKER_TOKEN\n"
    "    \toperator bearer token, also presented to the identity broker (required, at least 16 bytes)\n"
    "\nCommands:\n"
    "  version\n"
    "    \tprint the version and exit\n";

struct Flags {
  std::string listen = ":8082";
  std::string broker_url = kDefaultBrokerURL;
  std::string verifier = "trustee";
  std::string trustee_url;
  std::string trustee_jwks;
  std::string trustee_jwks_url;
  std::string trustee_jwks_ca;
  std::string trustee_issuer;
  std::string trustee_path = "/attestation";
  std::string reference_values;
  std::string sample_dev_pubkey;
  std::string store_path;
  Duration renew_min_interval = std::chrono::seconds(30);
  std::string response_signing_key;
  std::string tls_cert;
  std::string tls_key;
  bool trustee_allow_missing_debug_claim = false;
  Duration trustee_max_token_age = std::chrono::minutes(10);
  std::string state_backend = "file";
  std::string state_dsn_file;
  std::string state_schema = "tolvek";
  std::int64_t state_max_conns = 10;
  std::int64_t journal_compact_records = 100000;
  std::int64_t journal_compact_ratio = 4;
  std::string log_level = "info";
};

void Register(FlagSet& fs, Flags& f) {
  fs.String("listen", &f.listen, "listen address");
  fs.String("broker-url", &f.broker_url, "identity broker base URL");
  fs.String("verifier", &f.verifier, "evidence verifier: trustee | sample (DEV ONLY)");
  fs.String("trustee-url", &f.trustee_url, "Trustee attestation service base URL (verifier=trustee)");
  fs.String("trustee-jwks", &f.trustee_jwks, "JWKS JSON or PEM file with the attestation service token signing keys");
  fs.String("trustee-jwks-url", &f.trustee_jwks_url,
            "https URL of the attestation service's JWKS, refreshed while running (instead of -trustee-jwks; "
            "http only to a loopback host)");
  fs.String("trustee-jwks-ca", &f.trustee_jwks_ca, "PEM CA file to verify -trustee-jwks-url with (default: system roots)");
  fs.String("trustee-issuer", &f.trustee_issuer, "expected attestation token issuer (optional)");
  fs.String("trustee-path", &f.trustee_path, "attestation endpoint path");
  fs.String("reference-values", &f.reference_values, "reference values JSON file (required)");
  fs.String("sample-dev-pubkey", &f.sample_dev_pubkey, "Ed25519 PEM public key for the sample verifier (DEV ONLY)");
  fs.String("store-path", &f.store_path, "durable release/renewal journal (JSONL, 0600); empty = in memory only");
  fs.Duration("renew-min-interval", &f.renew_min_interval, "minimum time between renewal attempts per renewal ID");
  fs.String("response-signing-key", &f.response_signing_key,
            "Ed25519 PKCS#8 PEM key signing attest/renew responses (agents verify with --attest-response-pubkey)");
  fs.String("tls-cert", &f.tls_cert, "serve HTTPS with this certificate (PEM); requires -tls-key");
  fs.String("tls-key", &f.tls_key, "TLS private key (PEM)");
  fs.Bool("trustee-allow-missing-debug-claim", &f.trustee_allow_missing_debug_claim,
          "accept trustee tokens without a debug claim (NOT recommended)");
  fs.Duration("trustee-max-token-age", &f.trustee_max_token_age, "reject trustee tokens with an older iat (0 = no limit)");
  fs.String("state-backend", &f.state_backend,
            "release store backend: file (-store-path, single replica) | postgres (shared, replicas >= 2)");
  fs.String("state-dsn-file", &f.state_dsn_file, "file holding the PostgreSQL DSN (state-backend=postgres)");
  fs.String("state-schema", &f.state_schema, "PostgreSQL schema (state-backend=postgres)");
  fs.Int("state-max-conns", &f.state_max_conns, "PostgreSQL connection pool size (state-backend=postgres)");
  fs.Int("journal-compact-records", &f.journal_compact_records,
         "compact the release journal (local or shared) while serving once it holds more records than this");
  fs.Int("journal-compact-ratio", &f.journal_compact_ratio,
         "and only once it holds more than this many times the live releases and renewals (at least 1)");
  fs.String("log-level", &f.log_level, "least level of the records written: debug | info | warn | error");
}

// Where start-up warns: options and policies that let through what the
// defaults refuse. They do not stop the start.
void WarnFailOpen(const Logger& log, const Flags& f, const attest::ReferenceValues& refs) {
  if (f.verifier == "trustee") {
    if (f.trustee_allow_missing_debug_claim) {
      log.Warn(
          "-trustee-allow-missing-debug-claim is on: attestation tokens without a debug claim are taken for "
          "non-debug guests");
    }
    if (f.trustee_max_token_age == Duration::zero()) {
      log.Warn("-trustee-max-token-age is 0: attestation tokens are accepted however old they are");
    }
  }
  WarnPermissivePolicy(log, refs);
}

// SIGINT and SIGTERM become a stop request, SIGHUP a reload. The set stays
// armed until `Run` returns, so a second signal during the graceful shutdown
// is absorbed instead of ending the process. The signals are blocked in the
// calling thread and so in every thread it starts later, and taken only by
// the watcher's own thread: no other thread sees a system call fail with
// EINTR. A reload runs on that thread, so reloads never overlap.
class SignalWatcher {
 public:
  SignalWatcher(std::function<void(int)> on_stop, std::function<void()> on_reload)
      : on_stop_(std::move(on_stop)), on_reload_(std::move(on_reload)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Arm();
    thread_ = std::thread([this, set] {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      io_.run();
    });
  }
  ~SignalWatcher() {
    io_.stop();
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
      if (ec) return;  // cancelled: the watcher is going away
      if (signo == SIGHUP) {
        on_reload_();
      } else {
        on_stop_(signo);
      }
      Arm();
    });
  }

  std::function<void(int)> on_stop_;
  std::function<void()> on_reload_;
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_{io_, SIGINT, SIGTERM, SIGHUP};
  std::thread thread_;
};

// A network daemon holds a descriptor per connection: the soft limit (often
// 1024, or lower) is raised to the hard one so that idle connections cannot
// starve the listener. Returns the error text when it cannot be raised.
std::optional<std::string> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return ErrnoText(errno);
  if (lim.rlim_cur == lim.rlim_max) return std::nullopt;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return ErrnoText(errno);
  return std::nullopt;
}

// What the stop wait shares with the signal watcher and the serving thread.
struct StopState {
  Mutex mu;
  CondVar cv;
  bool stop TOLVEK_GUARDED_BY(mu) = false;
  // The first signal that asked for the stop (0: none, or not a signal).
  int signo TOLVEK_GUARDED_BY(mu) = 0;
  std::optional<Status> serve_result TOLVEK_GUARDED_BY(mu);

  void RequestStop(int by_signal = 0) TOLVEK_EXCLUDES(mu) {
    MutexLock lk(mu);
    if (!stop) signo = by_signal;
    stop = true;
    cv.NotifyAll();
  }
};

// The reason of the "stopped" record for a stop signal.
std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signo);
  }
}

bool HasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Status CheckServiceURL(std::string_view flag, std::string_view url) {
  const std::string f(flag);
  auto bad = [&](std::string_view why) { return Fail(f + " " + Quote(url) + ": " + std::string(why)); };
  if (HasSpaceOrControl(url)) return bad("white space or control characters in the URL");
  const std::size_t sep = url.find("://");
  const std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Not repeated: what precedes "@" is often a password.
  if (authority.find('@') != std::string_view::npos) return Fail(f + ": user information (\"...@\") in the URL");
  std::string scheme(sep == std::string_view::npos ? std::string_view() : url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return bad("want an http:// or https:// URL");
  if (const auto tail = rest.substr(authority.size()); tail.find_first_of("?#") != std::string_view::npos) {
    return bad("a base URL takes no query or fragment");
  }
  std::string_view host = authority;
  std::string_view after_host;  // ":port" or nothing
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    after_host = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("bad IPv6 address");
    }
  } else {
    after_host = host.substr(std::min(host.find(':'), host.size()));
    host = host.substr(0, host.size() - after_host.size());
    if (host.empty()) return bad("no host");
    for (char c : host) {
      if (!IsHostChar(c)) return bad("bad host");
    }
  }
  std::string_view port;
  if (!after_host.empty()) {
    if (after_host.size() < 2 || after_host[0] != ':') return bad("bad port");
    port = after_host.substr(1);
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return bad("bad port");
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad("bad port");
  }
  return Ok();
}

Status CheckEndpointPath(std::string_view flag, std::string_view path) {
  if (!path.starts_with('/')) return Fail(std::string(flag) + " " + Quote(path) + ": must start with \"/\"");
  if (HasSpaceOrControl(path)) {
    return Fail(std::string(flag) + " " + Quote(path) + ": white space or control characters in the path");
  }
  return Ok();
}

Status CheckStateFlags(const state::Config& cfg) {
  if (cfg.Type != "postgres") {
    if (state::Registered(cfg.Type)) return Ok();
    return Fail("-state-backend must be \"file\" or \"postgres\", got " + Quote(cfg.Type));
  }
  if (cfg.DSNFile.empty()) return Fail("-state-dsn-file is required for -state-backend postgres");
  if (!cfg.Schema.empty() && !state::ValidSchema(cfg.Schema)) {
    return Fail("-state-schema " + Quote(cfg.Schema) + " must match " + std::string(state::kSchemaPattern));
  }
  return Ok();
}

Status Run(const std::vector<std::string>& args, RunExit* exit) {
  *exit = RunExit::kError;

  // 1. Flags.
  Flags f;
  FlagSet fs("tolvek-attest");
  Register(fs, f);
  fs.SetUsageFooter(kUsageFooter);
  // A leftover word is refused: parsing stops at it, so every flag after it
  // would be dropped unread (and "-bool false" would turn the option on).
  if (auto rc = fs.ParseCommandLine(args)) {
    if (*rc == 0) {
      *exit = RunExit::kHelp;
      return Ok();
    }
    *exit = RunExit::kUsage;
    return Fail("invalid command line");
  }
  const std::optional<Level> log_level = ParseLevel(f.log_level);
  if (!log_level) {
    // Refused like any malformed flag value, before anything starts.
    std::fputs(("invalid value " + Quote(f.log_level) + " for flag -log-level: want debug, info, warn or error\n" +
                fs.Usage())
                   .c_str(),
               stderr);
    *exit = RunExit::kUsage;
    return Fail("invalid command line");
  }
  state::Config state_cfg;
  state_cfg.Type = f.state_backend;
  state_cfg.DSNFile = f.state_dsn_file;
  state_cfg.Schema = f.state_schema;
  state_cfg.MaxConns = f.state_max_conns;

  // 2. Logger.
  auto log = std::make_shared<const Logger>(1, *log_level);
  if (auto err = RaiseOpenFileLimit()) log->Warn("cannot raise the open-file limit", {{"err", *err}});

  // 3-4. Reference values.
  if (f.reference_values.empty()) return Fail("-reference-values is required");
  auto refs = attest::LoadReferenceValues(f.reference_values);
  if (!refs) return Fail(refs.error());  // names the file (and the line and column where known)
  auto shared_refs = std::make_shared<const attest::ReferenceValues>(std::move(*refs));

  // 5. Verifier.
  auto verifier = BuildVerifier(f.verifier, VerifierFlags{f.sample_dev_pubkey, f.trustee_url, f.trustee_jwks,
                                                          f.trustee_jwks_url, f.trustee_jwks_ca, f.trustee_issuer,
                                                          f.trustee_path, f.trustee_allow_missing_debug_claim,
                                                          f.trustee_max_token_age},
                                log);
  if (!verifier) return Fail(verifier.error());
  if (f.verifier == "trustee") {
    // Evidence goes to trustee-url + trustee-path: both are checked here, not
    // on the first attestation.
    if (auto st = CheckServiceURL("-trustee-url", f.trustee_url); !st) return st;
    if (auto st = CheckEndpointPath("-trustee-path", f.trustee_path); !st) return st;
    if (f.trustee_max_token_age < Duration::zero()) {
      return Fail("-trustee-max-token-age must not be negative (0 means no limit)");
    }
  }
  WarnFailOpen(*log, f, *shared_refs);

  // 6. Server.
  const char* token_env = std::getenv("TOLVEK_BROKER_TOKEN");
  std::string broker_token = token_env ? token_env : "";
  const std::size_t token_size = broker_token.size();
  auto server_or = NewServer(*verifier, shared_refs, f.broker_url, broker_token, log);
  Wipe(broker_token);
  if (!server_or) return Fail(server_or.error());
  std::unique_ptr<Server> server = std::move(*server_or);
  // The operator credential guards registration: a short one can be guessed.
  if (token_size < kMinBrokerTokenBytes) {
    return Fail("TOLVEK_BROKER_TOKEN must be at least " + std::to_string(kMinBrokerTokenBytes) +
                " bytes (fail closed)");
  }
  if (auto st = CheckServiceURL("-broker-url", f.broker_url); !st) return st;

  // 7.
  server->min_renew_interval = f.renew_min_interval;
  if (f.journal_compact_records < 0) return Fail("-journal-compact-records must not be negative");
  if (f.journal_compact_ratio < 1) return Fail("-journal-compact-ratio must be at least 1");
  server->journal_compact_records = f.journal_compact_records;
  server->journal_compact_ratio = f.journal_compact_ratio;

  // 8. Response signing key.
  if (!f.response_signing_key.empty()) {
    auto key = attest::LoadEd25519PrivatePEM(f.response_signing_key);
    if (!key) return Fail(AboutFile("-response-signing-key", f.response_signing_key, key.error()));
    server->SetResponseKey(std::move(*key));
  } else {
    log->Warn(
        "no -response-signing-key: attest responses are unauthenticated; agents cannot detect an on-path "
        "substitution unless TLS is used");
  }

  // 9.
  if (f.tls_cert.empty() != f.tls_key.empty()) return Fail("-tls-cert and -tls-key must be set together");

  // 10. Release store. What is opened here is closed on every later way out:
  // the store first, then the backend it uses.
  std::string store_label;
  std::shared_ptr<state::Backend> backend;
  // A failure to close is logged: the process is on its way out either way,
  // but an operator must learn that the last writes may not have landed.
  ScopeExit close_backend([&] {
    if (!backend) return;
    if (Status st = backend->Close(); !st) log->Error("state backend close", {{"err", st.error()}});
  });
  ScopeExit close_store([&] {
    if (Status st = server->Close(); !st) log->Error("release store close", {{"err", st.error()}});
  });
  if (f.state_backend.empty() || f.state_backend == "file") {
    if (!f.store_path.empty()) {
      if (auto st = server->OpenStore(f.store_path); !st) return Fail(st.error());
      store_label = f.store_path;
    } else {
      store_label = "memory";
    }
  } else {
    if (auto st = CheckStateFlags(state_cfg); !st) return st;
    auto b = state::Open(state_cfg);
    if (!b) {
      // The connection string's file is read by the backend; its errors
      // name the flag that gave the file.
      if (b.error().Message().starts_with("state postgres: dsnFile") ||
          b.error().Message() == "state postgres: empty DSN") {
        return Fail(AboutFile("-state-dsn-file", f.state_dsn_file, b.error()));
      }
      return Fail(b.error());
    }
    backend = std::move(*b);
    if (auto st = server->OpenSharedStore(backend); !st) return Fail(st.error());
    store_label = state_cfg.Type + "/" + state_cfg.Schema;
  }

  const auto& bv = buildinfo::CompiledBuildValues();
  buildinfo::Info info = buildinfo::New("attest", bv.version, bv.commit, bv.build_date);
  // The record comes with its line feed; the route adds its own.
  std::string version_json = info.Json();
  if (version_json.ends_with('\n')) version_json.pop_back();
  server->SetVersionJSON(std::move(version_json));

  // 11. HTTP server.
  net::ServerOptions opts;
  opts.listen = f.listen;
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.read_timeout = std::chrono::seconds(30);
  opts.write_timeout = std::chrono::seconds(60);
  opts.tls_cert_file = f.tls_cert;
  opts.tls_key_file = f.tls_key;
  // What only an operator can act on: a handler that threw, a failing
  // accept, TLS handshakes that fail (the server rate-limits those).
  opts.error_log = [log](Level level, const std::string& text) { log->Log(level, text); };
  // Each route says whether it answers on the I/O thread, from what the store
  // attached above may wait on.
  net::HttpServer http(opts, server->Routes());

  // What SIGHUP reads again: the files as the flags name them.
  ReloadFiles reload_files;
  reload_files.reference_values = f.reference_values;
  if (f.verifier == "sample") {
    reload_files.verifier_flag = "-sample-dev-pubkey";
    reload_files.verifier_file = f.sample_dev_pubkey;
  } else if (!f.trustee_jwks.empty()) {
    reload_files.verifier_flag = "-trustee-jwks";
    reload_files.verifier_file = f.trustee_jwks;
  }
  reload_files.response_signing_key = f.response_signing_key;
  reload_files.tls_cert = f.tls_cert;
  reload_files.tls_key = f.tls_key;
  Reloader reloader(std::move(reload_files), *server, &http, log);

  // 12. Stop and reload requests. A SIGHUP that came during the start was
  // held back (blocked since Main began) and is taken now.
  StopState ss;
  SignalWatcher signals([&ss](int signo) { ss.RequestStop(signo); }, [&reloader] { (void)reloader.Reload(); });

  // 13. Collector. Between two collections it wakes every few seconds to
  // let a shared journal that has grown compact, which costs nothing while
  // the journal is small.
  std::thread collector([&] {
    auto next_gc = std::chrono::steady_clock::now() + kCollectEvery;
    for (;;) {
      {
        MutexLock lk(ss.mu);
        const auto next = std::min(next_gc, std::chrono::steady_clock::now() + kCompactCheckEvery);
        while (!ss.stop && ss.cv.WaitUntil(ss.mu, next)) {
        }
        if (ss.stop) return;
      }
      if (std::chrono::steady_clock::now() >= next_gc) {
        server->GC();
        next_gc = std::chrono::steady_clock::now() + kCollectEvery;
      }
      server->CompactSharedStoreIfGrown();
    }
  });
  ScopeExit join_collector([&] {
    ss.RequestStop();
    collector.join();
  });

  // 14. Serving thread; its one result never blocks it.
  std::thread serving([&] {
    Status st = http.Listen();
    if (st) st = http.Serve();
    MutexLock lk(ss.mu);
    ss.serve_result = std::move(st);
    ss.cv.NotifyAll();
  });
  ScopeExit join_serving([&] { serving.join(); });

  // 15. Start-up record.
  log->Info("tolvek-attest listening",
            {{"addr", f.listen},
             {"verifier", f.verifier},
             {"broker", f.broker_url},
             {"allowedMeasurements", static_cast<std::int64_t>(shared_refs->allowed_measurements.size())},
             {"store", store_label},
             {"version", info.String()},
             {"policy", attest::PolicySummary(*shared_refs)}});

  // 16. Wait for a listener failure or a stop request.
  std::optional<Status> served;
  int stop_signal = 0;
  {
    MutexLock lk(ss.mu);
    while (!ss.stop && !ss.serve_result.has_value()) ss.cv.Wait(ss.mu);
    if (!ss.stop) served = std::move(ss.serve_result);
    stop_signal = ss.signo;
  }
  if (served.has_value()) {
    // Nothing to drain: the listener is gone.
    log->Info("stopped", {{"reason", *served ? std::string("listener closed") : served->error().Message()},
                          {"drain", Duration::zero()}});
    if (!*served) return Fail(served->error());
    return Ok();
  }
  const auto drain_began = std::chrono::steady_clock::now();
  Status shut = http.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownDeadline));
  // Whole milliseconds: "1.5s", "3ms".
  const Duration drained =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drain_began);
  if (shut) {
    log->Info("stopped", {{"reason", SignalName(stop_signal)}, {"drain", drained}});
  } else {
    log->Info("stopped", {{"reason", SignalName(stop_signal)}, {"drain", drained}, {"err", shut.error()}});
  }
  if (!shut) return Fail(shut.error());
  *exit = RunExit::kOk;
  return Ok();
}

int Main(int argc, char** argv) {
  // Before anything else: SIGHUP's default action ends the process, and an
  // operator's reload may come at any moment, the start included. Blocked
  // here, it waits until the signal watcher takes it (or is dropped at exit).
  {
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-version" || args[0] == "version")) {
    // The text form of the build record: the version and, when the build
    // knows it, the short commit ("v0.1.0 (d65ab25d8b06)").
    const auto& bv = buildinfo::CompiledBuildValues();
    std::cout << buildinfo::New("attest", bv.version, bv.commit, bv.build_date).String() << "\n" << std::flush;
    return 0;
  }
  net::GlobalInit();
  // Backends other than "file" join the registry here, before any flag is
  // looked at.
  state::postgres::RegisterBackend();
  RunExit exit = RunExit::kError;
  Status st = Run(args, &exit);
  if (exit == RunExit::kHelp) return 0;
  if (exit == RunExit::kUsage) return 2;
  if (!st) {
    std::fprintf(stderr, "tolvek-attest: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tolvek::service
