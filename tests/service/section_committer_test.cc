// The committer thread that runs flushing sections under the table lock: one
// at a time, in the order each submitter queued them, woken each after its
// own section; and through the Server, a failing flush that fails exactly
// one registration among concurrent ones.
#include "service/section_committer.h"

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

TEST(SectionCommitter, RunsSectionsOneAtATimeInQueueOrderUnderTheLock) {
  constexpr int kSubmitters = 6;
  constexpr int kEach = 150;
  Mutex mu;
  // Written by the sections and by a thread that takes `mu` itself: a
  // section that ran without the lock is a data race under TSan and a lost
  // update here.
  long total = 0;
  std::vector<std::pair<int, int>> ran;  // (submitter, its sequence number)
  std::thread::id runner;
  bool one_runner = true;
  std::atomic<bool> done{false};
  long direct_count = 0;

  SectionCommitter c(mu, 4);
  std::thread direct([&] {
    while (!done.load()) {
      MutexLock l(mu);
      ++total;
      ++direct_count;
    }
  });
  std::vector<std::thread> subs;
  for (int s = 0; s < kSubmitters; ++s) {
    subs.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        bool after = false;
        c.Run([&] {
          ++total;
          ran.emplace_back(s, i);
          if (runner == std::thread::id()) runner = std::this_thread::get_id();
          one_runner = one_runner && runner == std::this_thread::get_id();
          after = true;
        });
        // Woken only once its own section has run.
        EXPECT_TRUE(after);
      }
    });
  }
  for (auto& t : subs) t.join();
  done = true;
  direct.join();
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kSubmitters * kEach));
  EXPECT_EQ(total, direct_count + static_cast<long>(ran.size()));
  EXPECT_TRUE(one_runner);
  std::map<int, int> next;
  for (auto [s, i] : ran) {
    EXPECT_EQ(i, next[s]) << "submitter " << s;
    next[s] = i + 1;
  }
}

TEST(SectionCommitter, ASectionThatThrowsFailsOnlyItsSubmitter) {
  Mutex mu;
  SectionCommitter c(mu, 8);
  EXPECT_THROW(c.Run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int ran = 0;
  c.Run([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(SectionCommitter, RunsWhatIsQueuedBeforeStopping) {
  Mutex mu;
  int ran = 0;
  std::vector<std::thread> subs;
  {
    SectionCommitter c(mu, 2);
    for (int s = 0; s < 4; ++s) {
      subs.emplace_back([&] {
        for (int i = 0; i < 20; ++i) c.Run([&] { ++ran; });
      });
    }
    for (auto& t : subs) t.join();
  }
  EXPECT_EQ(ran, 80);
}

// Fails exactly one fsync: the `fail_at`-th, counted from the first append.
// Called by the committer only, with the table lock held.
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
// gave it (a dropped answer is a 500, as the server sends it).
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

TEST(SectionCommitter, AFailingFsyncFailsExactlyThatRegistration) {
  constexpr int kClients = 6;
  constexpr int kEach = 20;
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  OneFailingFsync io(37);
  std::vector<std::string> created;
  std::vector<std::string> failed;
  {
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenStore(path, &io).has_value());
    std::mutex out_mu;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          // Half the clients wait on a handler thread, half are answered
          // later as on an I/O thread.
          const std::string body = ReleaseBody("nonce-" + std::to_string(c) + "-" + std::to_string(i) + "-padding");
          auto resp = c % 2 == 0 ? ts.DoAuth("POST", "/v1/releases", body) : DeferredRegistration(ts, body);
          std::lock_guard<std::mutex> l(out_mu);
          if (resp.status == 201) {
            created.push_back(resp.body.substr(resp.body.find("\"releaseId\":\"") + 13, 32));
          } else {
            failed.push_back(std::to_string(resp.status) + " " + resp.body);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "500 {\"error\":\"cannot persist release\",\"reason\":\"store\"}\n");
    auto errors = ts.logs.WithMsg("release store");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("release store fsync: fsync " + path), std::string::npos) << errors[0];
    EXPECT_EQ(created.size(), static_cast<std::size_t>(kClients * kEach - 1));
    ASSERT_TRUE(ts.srv->Close().has_value());
  }
  // The failed record was cut back: the file opens and holds exactly the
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
