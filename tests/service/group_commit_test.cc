// Group commit through the Server with the local journal: concurrent
// registrations, some answered on a handler thread and some as on an I/O
// thread, share flushes; a flush that fails fails every registration waiting
// on it and every one after, and what was answered 201 is exactly what the
// file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jsonl/file_test_util.h"
#include "server_test_support.h"
#include "service/local_release_store.h"

namespace tolvek::service {
namespace {

using jsonl::testing::FaultyIo;
using jsonl::testing::TempDir;
using testing_support::ReleaseBody;
using testing_support::TestServer;

// Fails exactly one fsync: the `fail_at`-th, counted from the first append.
// Called by the journal's flusher only.
class OneFailingFsync : public FaultyIo {
 public:
  explicit OneFailingFsync(int fail_at) : fail_at_(fail_at) {}
  int Fsync(int fd) override {
    fail_fsync = ++calls_ == fail_at_;
    return FaultyIo::Fsync(fd);
  }

 private:
  int fail_at_;
  int calls_ = 0;
};

// A registration as the I/O thread serves it: the handler takes the answer
// over and returns at once; the answer is filled in here once the committer
// flusher gave it (a dropped answer is a 500, as the server sends it).
net::Response DeferredRegistration(TestServer& ts, const std::string& body) {
  class Captured : public net::DeferredResponse {
   public:
    explicit Captured(std::promise<std::function<void(net::Response&)>>& p) : p_(p) {}
    ~Captured() override {
      if (!given_) p_.set_value(nullptr);
    }
    void Finish(std::function<void(net::Response&)> fill) override {
      given_ = true;
      p_.set_value(std::move(fill));
    }

   private:
    std::promise<std::function<void(net::Response&)>>& p_;
    bool given_ = false;
  };
  std::promise<std::function<void(net::Response&)>> answer;
  bool deferred = false;
  net::Request req;
  req.method = "POST";
  req.target = req.path = "/v1/releases";
  req.headers = {{"Authorization", std::string("Bearer ") + testing_support::kToken}};
  req.body = body;
  req.defer = [&]() -> std::unique_ptr<net::DeferredResponse> {
    deferred = true;
    return std::make_unique<Captured>(answer);
  };
  net::Response resp;
  ts.handler(req, resp);
  if (!deferred) return resp;  // refused before any section ran
  auto fill = answer.get_future().get();
  if (!fill) return net::Response{.status = 500};
  net::Response later;
  fill(later);
  return later;
}

TEST(GroupCommit, AFailingFsyncFailsItsGroupAndEveryLaterChange) {
  constexpr int kClients = 8;
  constexpr int kEach = 20;
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  // Each client waits for its answer before the next, so a flush carries at
  // most kClients records and the fifth comes well before the end.
  OneFailingFsync io(5);
  std::vector<std::string> created;
  std::vector<std::string> failed;
  {
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenStore(path, &io).has_value());
    std::mutex out_mu;
    // Once a registration failed, every later one of that client must too.
    std::atomic<bool> any_failed{false};
    std::atomic<int> created_after_failure{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          const bool after = any_failed.load();
          // Half the clients wait on a handler thread, half are answered
          // later as on an I/O thread.
          const std::string body = ReleaseBody("nonce-" + std::to_string(c) + "-" + std::to_string(i) + "-padding");
          auto resp = c % 2 == 0 ? ts.DoAuth("POST", "/v1/releases", body) : DeferredRegistration(ts, body);
          std::lock_guard<std::mutex> l(out_mu);
          if (resp.status == 201) {
            if (after) ++created_after_failure;
            created.push_back(resp.body.substr(resp.body.find("\"releaseId\":\"") + 13, 32));
          } else {
            any_failed = true;
            failed.push_back(std::to_string(resp.status) + " " + resp.body);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(created_after_failure.load(), 0);
    ASSERT_FALSE(failed.empty());
    for (const auto& f : failed) EXPECT_EQ(f, "500 {\"error\":\"cannot persist release\",\"reason\":\"store\"}\n");
    EXPECT_EQ(created.size() + failed.size(), static_cast<std::size_t>(kClients * kEach));
    auto errors = ts.logs.WithMsg("release store");
    ASSERT_EQ(errors.size(), failed.size());
    for (const auto& e : errors) EXPECT_NE(e.find("release store fsync: fsync " + path), std::string::npos) << e;
    // The store refuses until it is opened again, also on other routes.
    auto refused = ts.DoAuth("POST", "/v1/releases", ReleaseBody("nonce-after-the-failure-0"));
    EXPECT_EQ(refused.status, 500) << refused.body;
    ASSERT_TRUE(ts.srv->Close().has_value());
  }
  // The failed group was cut back: the file opens and holds exactly the
  // registrations that were answered 201.
  std::vector<std::string> replayed;
  std::int64_t n = 0;
  auto store = LocalReleaseStore::Open(
      path, [&](StoreEvent&& e) { replayed.push_back(e.id); }, n);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  std::sort(replayed.begin(), replayed.end());
  std::sort(created.begin(), created.end());
  EXPECT_EQ(replayed, created);
}

}  // namespace
}  // namespace tolvek::service
