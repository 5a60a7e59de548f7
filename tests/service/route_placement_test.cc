#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::TestServer;

enum class Store { kMemory, kLocalJournal, kShared };

// Only answers that never wait may run on the I/O threads; anything that may
// reach a database, a verifier or the broker must go to a handler thread. The
// store attached decides for registration and status reads.
TEST(Routes, AnswerOnTheIoThreadOnlyWhatNeverWaits) {
  struct Case {
    const char* method;
    const char* path;
    Store store;
    bool want_io_thread;
  };
  const Case cases[] = {
      {"GET", "/healthz", Store::kShared, true},
      {"HEAD", "/version", Store::kShared, true},
      // Readiness reads what the store and the verifier last said, never waits on them.
      {"GET", "/readyz", Store::kShared, true},
      {"GET", "/readyz", Store::kLocalJournal, true},
      {"POST", "/v1/releases", Store::kMemory, true},
      {"POST", "/v1/releases", Store::kShared, false},
      {"GET", "/v1/releases/r-1", Store::kMemory, true},
      {"HEAD", "/v1/releases/r-1", Store::kMemory, true},
      {"GET", "/v1/releases/r-1", Store::kShared, false},
      {"POST", "/v1/releases/r-1/attest", Store::kMemory, false},
      {"POST", "/v1/renewals/n-1", Store::kMemory, false},
      {"GET", "/v1/renewals/n-1/challenge", Store::kMemory, false},
      {"GET", "/metrics", Store::kMemory, false},
      // With the local journal only registration, which answers later.
      {"POST", "/v1/releases", Store::kLocalJournal, true},
      {"GET", "/healthz", Store::kLocalJournal, true},
      {"GET", "/v1/releases/r-1", Store::kLocalJournal, false},
      {"POST", "/v1/releases/r-1/attest", Store::kLocalJournal, false},
      {"GET", "/metrics", Store::kLocalJournal, false},
      // The router's own 404 and 405 answers never wait.
      {"POST", "/healthz", Store::kShared, true},
      {"GET", "/v1/releases/r-1/attest", Store::kShared, true},
      {"GET", "/nowhere", Store::kShared, true},
  };
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "route-placement";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " store " + std::to_string(static_cast<int>(c.store)));
    TestServer t;
    ASSERT_TRUE(t.srv);
    if (c.store == Store::kLocalJournal) {
      ASSERT_TRUE(t.srv->OpenStore((dir / ("releases-" + std::to_string(n++) + ".jsonl")).string()).has_value());
    } else if (c.store == Store::kShared) {
      t.AttachShared();
    }
    const std::shared_ptr<const net::Router> routes = t.srv->Routes();
    net::Request req;
    req.method = c.method;
    req.path = c.path;
    const net::Router::Match m = routes->Find(req);
    EXPECT_EQ(m.where == net::RunOn::kIoThread, c.want_io_thread);
    if (c.store == Store::kLocalJournal) {
      EXPECT_TRUE(t.srv->Close().has_value());
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvek::service
