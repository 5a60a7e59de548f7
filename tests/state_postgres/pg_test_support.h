// Support for tests against a real PostgreSQL server: the shared test server
// (started by ctest through scripts/pg-test-server, its connection string in
// the file named by TOLVEK_PG_DSN_FILE), private servers for fault tests,
// captured log records, and a small in-memory store to journal.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "state/postgres/postgres_backend.h"

namespace tolvek::state::postgres::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::string RunScript(const std::string& args) {
  const std::string cmd = std::string(TOLVEK_SOURCE_DIR) + "/scripts/pg-test-server " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int rc = ::pclose(p);
    if (rc != 0) ADD_FAILURE() << "pg-test-server " << args << " failed: " << out;
  }
  return out;
}

// A server of the test's own, for tests that stop and restart it.
class PrivateServer {
 public:
  PrivateServer() {
    char tmpl[] = "/tmp/tolvek-pg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    RunScript("start " + dir_);
    dsn_ = ReadText(dir_ + "/dsn");
  }
  ~PrivateServer() { RunScript("stop " + dir_); }
  const std::string& Dsn() const { return dsn_; }
  const std::string& Dir() const { return dir_; }
  void Halt() { RunScript("halt " + dir_); }
  void Resume() { RunScript("resume " + dir_); }

 private:
  std::string dir_;
  std::string dsn_;
};

// The connection string of the shared test server; a server is started for
// this process when ctest did not name one.
inline const std::string& SharedDsn() {
  static const std::string dsn = [] {
    if (const char* f = std::getenv("TOLVEK_PG_DSN_FILE"); f && *f) return ReadText(f);
    static PrivateServer* own = new PrivateServer;  // left for the exit; stopped below
    std::atexit([] { delete own; });
    return own->Dsn();
  }();
  return dsn;
}

// A schema no other test uses.
inline std::string FreshSchema(std::string_view prefix = "t") {
  static std::atomic<int> n{0};
  std::random_device rd;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000) + "_" +
         std::to_string(n++);
}

// Log records captured as text lines.
class Logs {
 public:
  std::shared_ptr<const Logger> MakeLogger() {
    return std::make_shared<const Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<boost::json::object> WithMsg(std::string_view msg) {
    std::vector<boost::json::object> out;
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      auto v = boost::json::parse(l);
      if (v.as_object().at("msg").as_string() == msg) out.push_back(v.as_object());
    }
    return out;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline Result<std::shared_ptr<PostgresBackend>> OpenBackend(const std::string& schema, Logs& logs,
                                                            std::int64_t poll_millis = 0,
                                                            const std::string& dsn = SharedDsn()) {
  Config c;
  c.Type = "postgres";
  c.Schema = schema;
  c.PollMillis = poll_millis;
  OpenSettings s;
  s.dsn = dsn;
  s.log = logs.MakeLogger();
  return Open(c, s);
}

// A store of text records: what Apply saw, and how often Reset ran.
struct MemStore {
  std::mutex mu;
  std::vector<std::string> records;
  int resets = 0;
  int lock_count = 0;
  std::function<Status(std::string_view)> reject;  // optional: refuse some records

  struct CountingLock {
    MemStore* s;
    void lock() {
      s->mu.lock();
      ++s->lock_count;
    }
    void unlock() { s->mu.unlock(); }
  } counting{this};

  JournalOptions Options() {
    JournalOptions o;
    o.Apply = [this](std::string_view r) -> Status {
      if (reject) {
        if (Status s = reject(r); !s) return s;
      }
      records.emplace_back(r);
      return Ok();
    };
    o.Lock = Lockable(counting);
    o.Reset = [this] {
      records.clear();
      ++resets;
    };
    return o;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return records;
  }
};

// Waits (bounded) until `pred` holds; returns whether it did.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A TCP relay on 127.0.0.1 in front of the server, standing in for a server
// or network that stalls: once a client sends bytes holding `stall_on`,
// nothing more passes on any connection, old or new (their sockets stay open,
// as with a frozen peer), until Resume.
class StallingRelay {
 public:
  StallingRelay(int target_port, std::string stall_on) : target_port_(target_port), needle_(std::move(stall_on)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    for (auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    ::close(listener_);
  }
  int Port() const { return port_; }
  bool Stalled() const { return stalled_.load(); }
  void Resume() { resumed_ = true; }

  // `dsn` (key=value form with a port=) pointed at the relay.
  std::string Via(const std::string& dsn) const {
    const std::size_t at = dsn.find("port=");
    const std::size_t end = dsn.find(' ', at);
    return dsn.substr(0, at) + "port=" + std::to_string(port_) + (end == std::string::npos ? "" : dsn.substr(end));
  }

 private:
  bool Passing() const { return !stalled_.load() || resumed_.load(); }

  void Run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      if (Passing()) {
        for (auto& [fd, bytes] : held_) (void)!::write(fd, bytes.data(), bytes.size());
        held_.clear();
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (Passing()) {
        for (auto& [client, server] : pairs_) {
          fds.push_back({client, POLLIN, 0});
          fds.push_back({server, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.emplace_back(client, server);
        } else {
          if (client >= 0) ::close(client);
          ::close(server);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const std::size_t pair = (i - 1) / 2;
        const bool from_client = (i - 1) % 2 == 0;
        if (pair >= pairs_.size() || pairs_[pair].first < 0) continue;
        const int in = from_client ? pairs_[pair].first : pairs_[pair].second;
        const int out = from_client ? pairs_[pair].second : pairs_[pair].first;
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) {
          ::shutdown(out, SHUT_WR);
          ::close(in);
          ::close(out);
          pairs_[pair] = {-1, -1};
          continue;
        }
        if (from_client && !stalled_ && std::string_view(buf.data(), n).find(needle_) != std::string_view::npos) {
          stalled_ = true;
          held_.emplace_back(out, std::string(buf.data(), n));
          continue;
        }
        (void)!::write(out, buf.data(), n);
      }
      std::erase_if(pairs_, [](const std::pair<int, int>& p) { return p.first < 0; });
    }
  }

  int listener_ = -1;
  int port_ = 0;
  const int target_port_;
  const std::string needle_;
  std::atomic<bool> stop_{false}, stalled_{false}, resumed_{false};
  std::vector<std::pair<int, int>> pairs_;               // client, server; only the relay's thread
  std::vector<std::pair<int, std::string>> held_;        // bytes held back at the stall
  std::thread thread_;
};

inline int PortOf(const std::string& dsn) {
  const std::size_t at = dsn.find("port=");
  return at == std::string::npos ? 5432 : std::stoi(dsn.substr(at + 5));
}

}  // namespace tolvek::state::postgres::testing
