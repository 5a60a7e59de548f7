// Support for tests against a real PostgreSQL server: the shared test server
// (started by ctest through scripts/pg-test-server, its connection string in
// the file named by TOLVEK_PG_DSN_FILE), private servers for fault tests,
// captured log records, and a small in-memory store to journal.
#pragma once

#include <gtest/gtest.h>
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

}  // namespace tolvek::state::postgres::testing
