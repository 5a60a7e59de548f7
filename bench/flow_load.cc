// End-to-end load: concurrent workers that each register a release and attest
// it with sample evidence, against a running service and identity broker; in
// the same run, the crypto floor: what two cores could reach doing only the
// bare primitives one attestation needs.
//
// Evidence is prepared before the timed phase (the workload chooses the nonce
// at registration), so the driver's own crypto does not compete with the
// service for the machine's cores while it is measured. For the same reason the
// driver is one thread on epoll speaking plain HTTP/1.1 with keep-alive, the
// way wrk does: what it costs is small beside what it measures.
//
// With -attest-service the flows cross two replicas of one shared store: each
// registers on one and attests on the other. No retry is needed for the
// attestation: a claim catches up with every committed record under the
// store's lock, so a registration answered 201 is always seen, and an
// "unknown release" answer counts as a failure.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/reference_values.h"
#include "attest/sample_verifier.h"
#include "attest/seal.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/secure.h"

using namespace tolvek;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Prepared {
  std::string nonce;
  std::string attest_body;
};

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the crypto floor, with bare OpenSSL calls ----
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

EVP_PKEY* Keygen(const char* alg) {
  EVP_PKEY* k = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> c(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  EVP_PKEY_keygen_init(c.get());
  EVP_PKEY_keygen(c.get(), &k);
  return k;
}

// Seconds per one set of primitives: Ed25519 verify + sign, X25519 keygen +
// derive, HKDF-SHA256, AES-256-GCM over a token-sized message.
double FloorSecondsPerAttestation(int iters) {
  std::unique_ptr<EVP_PKEY, PkeyFree> ed(Keygen("ED25519"));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(Keygen("X25519"));
  unsigned char msg[300];
  RAND_bytes(msg, sizeof msg);
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
    EVP_DigestSignInit_ex(m.get(), nullptr, nullptr, nullptr, nullptr, ed.get(), nullptr);
    EVP_DigestSign(m.get(), sig, &siglen, msg, sizeof msg);
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  int sink = 0;
  auto t0 = SteadyClock::now();
  for (int i = 0; i < iters; ++i) {
    {  // Ed25519 verify of the sample report
      std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
      EVP_DigestVerifyInit_ex(m.get(), nullptr, nullptr, nullptr, nullptr, ed.get(), nullptr);
      sink += EVP_DigestVerify(m.get(), sig, siglen, msg, sizeof msg);
    }
    unsigned char shared[32];
    size_t slen = sizeof shared;
    {  // X25519 key generation and agreement
      std::unique_ptr<EVP_PKEY, PkeyFree> eph(Keygen("X25519"));
      std::unique_ptr<EVP_PKEY_CTX, CtxFree> d(EVP_PKEY_CTX_new_from_pkey(nullptr, eph.get(), nullptr));
      EVP_PKEY_derive_init(d.get());
      EVP_PKEY_derive_set_peer(d.get(), peer.get());
      EVP_PKEY_derive(d.get(), shared, &slen);
    }
    unsigned char key[32];
    {  // HKDF-SHA256
      std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> k(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
      char digest[] = "SHA256";
      char info[] = "bench";
      OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                        OSSL_PARAM_construct_octet_string("key", shared, slen),
                        OSSL_PARAM_construct_octet_string("info", info, sizeof info - 1), OSSL_PARAM_construct_end()};
      EVP_KDF_derive(k.get(), key, sizeof key, p);
    }
    {  // AES-256-GCM
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
      unsigned char iv[12] = {0}, out[128], tag[16];
      int n = 0;
      EVP_EncryptInit_ex2(c.get(), gcm, key, iv, nullptr);
      EVP_EncryptUpdate(c.get(), nullptr, &n, msg, 40);
      EVP_EncryptUpdate(c.get(), out, &n, msg, 64);
      EVP_EncryptFinal_ex(c.get(), out + n, &n);
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
      sink += tag[0];
    }
    {  // Ed25519 sign of the response digest
      std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
      unsigned char s2[64];
      size_t l2 = sizeof s2;
      EVP_DigestSignInit_ex(m.get(), nullptr, nullptr, nullptr, nullptr, ed.get(), nullptr);
      EVP_DigestSign(m.get(), s2, &l2, msg, 32);
      sink += s2[0];
    }
  }
  double per = Seconds(SteadyClock::now() - t0) / iters;
  EVP_KDF_free(kdf);
  EVP_CIPHER_free(gcm);
  if (sink == 42) std::fputs("", stderr);  // keeps the work observable
  return per;
}

// The rate two cores reach doing only the primitives: two threads at once, as
// two busy cores (often two hardware threads of one core) run slower than one.
// `cpu_per`, when given, receives the CPU seconds one set of primitives took
// (the threads' own CPU time, which other processes on a busy machine do not
// inflate as they do the wall time), to set beside the service's CPU time.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double FloorRate(int iters_per_thread, std::vector<double>* cpu_per = nullptr) {
  constexpr int kCores = 2;
  std::vector<std::thread> ts;
  std::array<double, kCores> cpu{};
  auto t0 = SteadyClock::now();
  for (int i = 0; i < kCores; ++i) {
    ts.emplace_back([&, i] {
      const double c0 = ThreadCpuSeconds();
      FloorSecondsPerAttestation(iters_per_thread);
      cpu[static_cast<std::size_t>(i)] = ThreadCpuSeconds() - c0;
    });
  }
  for (auto& t : ts) t.join();
  const double rate = kCores * iters_per_thread / Seconds(SteadyClock::now() - t0);
  if (cpu_per) cpu_per->push_back((cpu[0] + cpu[1]) / (kCores * iters_per_thread));
  return rate;
}

// Iterations per thread of one floor measurement: long enough to be stable,
// short beside a load phase.
constexpr int kFloorIters = 600;

// ---- the load driver ----

// A service replica the driver talks to.
struct Target {
  sockaddr_in addr{};
  std::string host;  // the Host header
};

// One client running flows one after another, with a keep-alive connection to
// each target. With two targets a flow registers on one and attests on the
// other, the direction alternating from flow to flow.
struct Conn {
  int fds[2] = {-1, -1};
  int cur = 0;  // the target of the request in flight
  int fd() const { return fds[cur]; }
  enum class Phase { kRegister, kAttest } phase = Phase::kRegister;
  std::size_t flow = 0;  // index into the prepared flows
  std::string out;       // bytes still to send
  std::size_t sent = 0;
  std::string in;  // bytes received for the current response
  SteadyClock::time_point started;
};

int Connect(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A complete response in `in`: status and body; nullopt while incomplete.
// The service always frames with Content-Length.
struct Parsed {
  int status = 0;
  std::string body;
  bool close = false;
};
std::optional<Parsed> TakeResponse(std::string& in, bool* bad) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Parsed p;
  if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) {
    *bad = true;
    return std::nullopt;
  }
  p.status = std::atoi(in.c_str() + 9);
  std::size_t length = 0;
  bool has_length = false;
  std::size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    auto eol = in.find("\r\n", pos);
    std::string line = in.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    if (name == "content-length") {
      length = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
      has_length = true;
    } else if (name == "connection" && value.find("close") != std::string::npos) {
      p.close = true;
    }
  }
  if (!has_length) {
    *bad = true;
    return std::nullopt;
  }
  if (in.size() < end + 4 + length) return std::nullopt;
  p.body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  return p;
}

std::string ReleaseId(const std::string& body) {
  auto v = json::ParseFirst(body);
  if (!v || !v->is_object()) return std::string();
  const auto* id = v->as_object().if_contains("releaseId");
  return id != nullptr && id->is_string() ? std::string(id->as_string().c_str()) : std::string();
}

struct LoadResult {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  bool ran_out = false;
  std::vector<double> latencies_ms;
  double elapsed_s = 0;
  std::string first_error;
};

LoadResult RunLoad(std::span<const Target> targets, const std::string& auth, std::span<const Prepared> flows,
                   std::size_t concurrency, Duration duration) {
  LoadResult res;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(concurrency);
  std::size_t next_flow = 0;
  auto fail = [&](const std::string& what) {
    if (res.failed++ == 0) res.first_error = what;
  };
  // Closes connection i's link to target t; the next use connects again.
  auto drop = [&](std::size_t i, int t) {
    Conn& c = conns[i];
    if (c.fds[t] >= 0) ::close(c.fds[t]);
    c.fds[t] = -1;
  };
  // Makes target t current for connection i, connecting when needed; false
  // when no connection could be made.
  auto use = [&](std::size_t i, int t) {
    Conn& c = conns[i];
    c.cur = t;
    c.in.clear();
    if (c.fds[t] >= 0) return true;
    c.fds[t] = Connect(targets[static_cast<std::size_t>(t)].addr);
    if (c.fds[t] < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i * 2 + static_cast<std::uint64_t>(t);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fds[t], &ev);
    return true;
  };
  const int ntargets = static_cast<int>(targets.size());
  // Queues the next request of connection i; false when no flow is left.
  auto start_flow = [&](std::size_t i) {
    if (next_flow >= flows.size()) {
      res.ran_out = true;
      return false;
    }
    Conn& c = conns[i];
    c.flow = next_flow++;
    c.phase = Conn::Phase::kRegister;
    c.started = SteadyClock::now();
    if (!use(i, static_cast<int>(c.flow % static_cast<std::size_t>(ntargets)))) {
      fail("cannot connect");
      return false;
    }
    const std::string& host = targets[static_cast<std::size_t>(c.cur)].host;
    const std::string body =
        R"({"namespace":"bench","agent":"a","session":"s","user":"u","tier":"t","ttlSeconds":300,"nonce":")" +
        flows[c.flow].nonce + "\"}";
    c.out = "POST /v1/releases HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + auth +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    c.sent = 0;
    return true;
  };
  auto flush = [&](std::size_t i) {
    Conn& c = conns[i];
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
      c.sent += static_cast<std::size_t>(n);
    }
    return true;
  };

  const auto t0 = SteadyClock::now();
  const auto stop_at = t0 + duration;
  bool stopping = false;
  std::size_t active = 0;
  // A retired connection is closed, so it never reports again.
  auto retire = [&](std::size_t i) {
    drop(i, 0);
    drop(i, 1);
    --active;
  };
  // After a response (or a failure): the next flow, on a fresh connection when
  // `fresh`, or retirement at the end.
  auto next_flow_or_retire = [&](std::size_t i, bool fresh) {
    if (stopping) return retire(i);
    if (fresh) drop(i, conns[i].cur);
    if (!start_flow(i)) return retire(i);
    if (!flush(i)) {
      fail("send failed");
      retire(i);
    }
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    ++active;
    next_flow_or_retire(i, true);
  }
  std::vector<epoll_event> events(conns.size());
  char buf[16384];
  while (active > 0) {
    if (!stopping && SteadyClock::now() >= stop_at) stopping = true;
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[static_cast<std::size_t>(k)].data.u64 / 2;
      const int t = static_cast<int>(events[static_cast<std::size_t>(k)].data.u64 % 2);
      Conn& c = conns[i];
      // The idle link to the other target has nothing to say.
      if (t != c.cur || c.fd() < 0) continue;
      if (!flush(i)) {
        fail("send failed");
        next_flow_or_retire(i, true);
        continue;
      }
      bool gone = false;
      for (;;) {
        ssize_t r = ::recv(c.fd(), buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
        break;
      }
      bool bad = false;
      auto resp = TakeResponse(c.in, &bad);
      if (!resp) {
        if (bad || gone) {
          fail(bad ? "malformed response" : "connection closed mid-flow");
          next_flow_or_retire(i, true);
        }
        continue;
      }
      const bool fresh = resp->close || gone;
      if (c.phase == Conn::Phase::kRegister) {
        std::string id = resp->status == 201 ? ReleaseId(resp->body) : std::string();
        if (id.empty()) {
          fail("register: status " + std::to_string(resp->status) + ": " + resp->body);
          next_flow_or_retire(i, fresh);
          continue;
        }
        const std::string& body = flows[c.flow].attest_body;
        c.phase = Conn::Phase::kAttest;
        if (fresh) drop(i, c.cur);
        const int attest_on = ntargets == 2 ? 1 - c.cur : 0;
        c.out = "POST /v1/releases/" + id +
                "/attest HTTP/1.1\r\nHost: " + targets[static_cast<std::size_t>(attest_on)].host +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
        c.sent = 0;
        if (!use(i, attest_on)) {
          fail("cannot reconnect");
          retire(i);
        } else if (!flush(i)) {
          fail("send failed");
          retire(i);
        }
        continue;
      }
      if (resp->status == 200) {
        ++res.ok;
        res.latencies_ms.push_back(Seconds(SteadyClock::now() - c.started) * 1000.0);
      } else {
        fail("attest: status " + std::to_string(resp->status) + ": " + resp->body);
      }
      next_flow_or_retire(i, fresh);
    }
  }
  res.elapsed_s = Seconds(SteadyClock::now() - t0);
  for (auto& c : conns) {
    for (int fd : c.fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(ep);
  return res;
}

// CPU seconds (user + system) a process has used so far; negative when unknown.
double ProcessCpuSeconds(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(f, line)) return -1;
  // Fields after the command name, which is in parentheses and may hold spaces.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of all of a process's live threads so
// far; negative when unknown. Threads that ended meanwhile are not counted, so
// the figure is for a run in which the service keeps its threads.
long long ProcessContextSwitches(long pid) {
  if (pid <= 0) return -1;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  long long total = 0;
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
        any = true;
      }
    }
  }
  return ec || !any ? -1 : total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service, attest_service, sample_key_path, refs_path;
  std::string tee = "sample";
  std::int64_t concurrency = 48;
  Duration duration = std::chrono::seconds(10);
  std::int64_t prepared = 60000;
  std::int64_t service_pid = 0;
  std::int64_t attest_service_pid = 0;
  std::int64_t broker_pid = 0;
  std::int64_t phase_count = 5;
  FlagSet fs("flow_load");
  fs.Int("prepared", &prepared, "flows prepared before the timed phase (the run stops early when they run out)");
  fs.String("service", &service, "service base URL, http://127.0.0.1:PORT");
  fs.String("attest-service", &attest_service,
            "a second replica's base URL: each flow registers on one replica and attests on the other, alternating");
  fs.String("sample-key", &sample_key_path, "Ed25519 PEM private key that signs sample evidence");
  fs.String("reference-values", &refs_path, "reference values file (its first allowed measurement is used)");
  fs.String("tee", &tee, "teeType of the evidence: sample, or snp/tdx for a service on -verifier trustee");
  fs.Int("concurrency", &concurrency, "concurrent flows, one keep-alive connection each");
  fs.Duration("duration", &duration, "timed load, all phases together");
  fs.Int("phases", &phase_count, "load phases, with a crypto floor measurement between each two");
  fs.Int("service-pid", &service_pid, "the service's process id, to report its CPU time per attestation");
  fs.Int("attest-service-pid", &attest_service_pid, "the second replica's process id, for its CPU time");
  fs.Int("broker-pid", &broker_pid, "the identity broker's process id, to report its CPU time per attestation");
  if (auto rc = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *rc;
  const char* tok = std::getenv("TOLVEK_BROKER_TOKEN");
  constexpr std::string_view kScheme = "http://127.0.0.1:";
  if (tok == nullptr || !std::string_view(service).starts_with(kScheme) || concurrency < 1 || prepared < 1 ||
      phase_count < 1 || (!attest_service.empty() && !std::string_view(attest_service).starts_with(kScheme))) {
    std::fputs(
        "flow_load: -service (and -attest-service) http://127.0.0.1:PORT, positive counts and TOLVEK_BROKER_TOKEN "
        "are required\n",
        stderr);
    return 2;
  }
  std::vector<Target> targets;
  for (const std::string* url : {&service, &attest_service}) {
    if (url->empty()) continue;
    Target t;
    t.addr.sin_family = AF_INET;
    t.addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(url->c_str() + kScheme.size())));
    t.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.host = url->substr(std::string_view("http://").size());
    targets.push_back(std::move(t));
  }
  auto key = attest::LoadEd25519PrivatePEM(sample_key_path);
  auto refs = attest::LoadReferenceValues(refs_path);
  if (!key || !refs || refs->allowed_measurements.empty()) {
    std::fputs("flow_load: cannot read the sample key or the reference values\n", stderr);
    return 1;
  }

  // Prepare evidence for an upper bound of flows, on every core.
  std::vector<Prepared> flows(static_cast<std::size_t>(prepared));
  {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> prep;
    for (unsigned t = 0; t < threads; ++t) {
      prep.emplace_back([&] {
        for (std::size_t i = next++; i < flows.size(); i = next++) {
          Prepared& p = flows[i];
          auto rnd = RandomBytes(12);
          auto kp = attest::GenerateX25519KeyPair();
          if (!rnd || !kp) {
            broken = true;
            return;
          }
          p.nonce = "flow-" + HexEncode(*rnd);
          attest::SampleReport r;
          r.measurement = refs->allowed_measurements.front();
          r.issued_at = SystemNow().UnixSeconds();
          auto ev = attest::BuildSampleEvidence(*key, p.nonce, kp->public_key, r);
          if (!ev) {
            broken = true;
            return;
          }
          ev->tee_type = tee;
          p.attest_body = attest::ToJson(attest::AttestRequest{*ev});
        }
      });
    }
    for (auto& t : prep) t.join();
    if (broken) {
      std::fputs("flow_load: cannot prepare sample evidence\n", stderr);
      return 1;
    }
  }

  // The machine's speed drifts by a third within seconds, so the floor is not
  // measured once beside the whole load: the load runs in phases with a floor
  // measurement before each and after the last, and each phase's rate is set
  // against the mean of the floors on either side of it.
  const int phases = static_cast<int>(phase_count);
  const std::string auth = std::string("Bearer ") + tok;
  const long self = static_cast<long>(::getpid());
  struct Cpu {
    double service, attest_service, broker, driver;
  };
  auto cpu_now = [&] {
    return Cpu{ProcessCpuSeconds(service_pid), ProcessCpuSeconds(attest_service_pid), ProcessCpuSeconds(broker_pid),
               ProcessCpuSeconds(self)};
  };
  std::vector<double> floor_cpu;  // CPU seconds per set of primitives, per measurement
  std::vector<double> floors{FloorRate(kFloorIters, &floor_cpu)};
  std::vector<double> phase_ratios;
  LoadResult res;
  Cpu used{0, 0, 0, 0};
  bool cpu_known = true;
  long long switches = 0;
  bool switches_known = service_pid > 0;
  std::size_t next = 0;
  for (int i = 0; i < phases && next < flows.size(); ++i) {
    const auto slice = std::span<const Prepared>(flows).subspan(next);
    const long long switches_before = ProcessContextSwitches(service_pid);
    const Cpu before = cpu_now();
    LoadResult r = RunLoad(targets, auth, slice, static_cast<std::size_t>(concurrency), duration / phases);
    const Cpu after = cpu_now();
    const long long switches_after = ProcessContextSwitches(service_pid);
    switches_known = switches_known && switches_before >= 0 && switches_after >= 0;
    switches += switches_after - switches_before;
    floors.push_back(FloorRate(kFloorIters, &floor_cpu));
    next += r.ok + r.failed;
    cpu_known = cpu_known && before.service >= 0 && after.service >= 0;
    used.service += after.service - before.service;
    used.attest_service += after.attest_service - before.attest_service;
    used.broker += after.broker - before.broker;
    used.driver += after.driver - before.driver;
    if (r.elapsed_s > 0) {
      const double floor_around = (floors[floors.size() - 2] + floors.back()) / 2;
      phase_ratios.push_back(static_cast<double>(r.ok) / r.elapsed_s / floor_around);
    }
    res.ok += r.ok;
    if (r.failed > 0 && res.failed == 0) res.first_error = r.first_error;
    res.failed += r.failed;
    res.ran_out = res.ran_out || r.ran_out;
    res.elapsed_s += r.elapsed_s;
    res.latencies_ms.insert(res.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double floor_rate = median(floors);
  const double floor_per = 2.0 / floor_rate;  // two cores' wall time per set of primitives
  const double floor_cpu_per = median(floor_cpu);  // CPU seconds of one set of primitives

  if (res.ran_out) std::fputs("flow_load: the prepared flows ran out before the end; raise -prepared\n", stderr);
  if (res.failed > 0) std::fprintf(stderr, "flow_load: first failure: %s\n", res.first_error.c_str());
  auto& all = res.latencies_ms;
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  const double rate = res.elapsed_s > 0 ? static_cast<double>(res.ok) / res.elapsed_s : 0.0;
  std::printf("flow.concurrency %lld\n", static_cast<long long>(concurrency));
  std::printf("flow.attestations_per_s %.1f\n", rate);
  std::printf("flow.failed %llu\n", static_cast<unsigned long long>(res.failed));
  std::printf("flow.latency_p50_ms %.2f\n", pct(0.50));
  std::printf("flow.latency_p99_ms %.2f\n", pct(0.99));
  std::printf("flow.crypto_floor_us_per_attestation %.1f\n", floor_per * 1e6);
  const auto [slowest, fastest] = std::minmax_element(floors.begin(), floors.end());
  std::printf("flow.crypto_floor_us_min %.1f\n", 2e6 / *fastest);
  std::printf("flow.crypto_floor_us_max %.1f\n", 2e6 / *slowest);
  std::printf("flow.crypto_floor_rate_2_cores %.1f\n", floor_rate);
  std::printf("flow.crypto_floor_cpu_us_per_attestation %.1f\n", floor_cpu_per * 1e6);
  std::printf("flow.ratio_service_to_crypto_floor %.3f\n", median(phase_ratios));
  if (!phase_ratios.empty()) {
    const auto [lowest, highest] = std::minmax_element(phase_ratios.begin(), phase_ratios.end());
    std::printf("flow.ratio_service_to_crypto_floor_min %.3f\n", *lowest);
    std::printf("flow.ratio_service_to_crypto_floor_max %.3f\n", *highest);
  }
  // Where the machine's time goes. A phase's ratio is the floor's CPU time
  // over the machine's time per attestation (two cores' wall time over the
  // attestations), so it reaches 0.5 only when service, broker and driver
  // together spend at most twice the floor on each attestation.
  if (res.ok > 0) {
    const double n = static_cast<double>(res.ok);
    std::printf("flow.machine_us_per_attestation %.1f\n", 2.0 * res.elapsed_s / n * 1e6);
    // The raw sums, for scripts that add up several short runs in alternating
    // windows and compare the totals.
    std::printf("flow.attestations %llu\n", static_cast<unsigned long long>(res.ok));
    std::printf("flow.load_seconds %.3f\n", res.elapsed_s);
    if (cpu_known && used.service > 0) {
      // What the service alone (both replicas when there are two) spends per
      // attestation, beside the bare crypto: the ratio the rate would reach if
      // the driver and broker took no CPU.
      const double service_cpu = used.service + (attest_service_pid > 0 ? used.attest_service : 0.0);
      std::printf("flow.service_cpu_us_per_attestation %.1f\n", service_cpu / n * 1e6);
      std::printf("flow.service_cpu_seconds %.3f\n", service_cpu);
      // CPU time beside CPU time: the floor's own threads' CPU, not the wall
      // time of two cores that other processes may share.
      std::printf("flow.ratio_crypto_floor_to_service_cpu %.3f\n", floor_cpu_per / (service_cpu / n));
      // Each flow is two requests (register, attest); the first replica's
      // threads only.
      if (switches_known) {
        std::printf("flow.service_context_switches_per_attestation %.2f\n", static_cast<double>(switches) / n);
      }
      if (attest_service_pid > 0) {
        std::printf("flow.replica_a_cpu_us_per_attestation %.1f\n", used.service / n * 1e6);
        std::printf("flow.replica_b_cpu_us_per_attestation %.1f\n", used.attest_service / n * 1e6);
      }
    }
    if (broker_pid > 0) std::printf("flow.broker_cpu_us_per_attestation %.1f\n", used.broker / n * 1e6);
    std::printf("flow.driver_cpu_us_per_attestation %.1f\n", used.driver / n * 1e6);
  }
  return res.failed == 0 && res.ok > 0 ? 0 : 1;
}
