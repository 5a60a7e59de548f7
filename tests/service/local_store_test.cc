// The local release journal on real files: what OpenStore replays, repairs,
// refuses and compacts, what the hooks append, and what a failing disk
// leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "jsonl/file_test_util.h"
#include "jsonl/journal_lock.h"
#include "server_test_support.h"
#include "service/local_release_store.h"

namespace tolvek::service {
namespace {

using jsonl::testing::FaultyIo;
using jsonl::testing::ModeOf;
using jsonl::testing::ReadFile;
using jsonl::testing::TempDir;
using jsonl::testing::WriteFile;
using testing_support::ReleaseBody;
using testing_support::Req;
using testing_support::TestServer;
using namespace std::chrono_literals;

const Time kStart = Time::FromUnix(1767225600, 0);  // the TestServer's clock

std::string Line(const StoreEvent& e) { return EncodeStoreEvent(e) + "\n"; }

StoreEvent ReleaseEvent(const std::string& id, Time expires) {
  return {.op = "release", .id = id, .release = Req("nonce-" + id), .expires = expires};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string CreatedID(const net::Response& resp) {
  auto pos = resp.body.find("\"releaseId\":\"");
  if (pos == std::string::npos) return "";
  return resp.body.substr(pos + 13, 32);
}

TEST(OpenStore, SurvivesARestart) {
  TempDir dir;
  const std::string path = dir.File("state/sub/releases.jsonl");
  std::string id;
  {
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
    EXPECT_EQ(ModeOf(dir.File("state")), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadFile(path), "");
    auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody("0123456789abcdef0123"));
    ASSERT_EQ(resp.status, 201) << resp.body;
    id = CreatedID(resp);
    // Durable before the answer: the record is in the file already.
    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"op\":\"release\",\"id\":\"" + id + "\""), std::string::npos) << lines[0];
    ASSERT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = id, .reason = "tee"}).has_value());
    ASSERT_TRUE(ts.srv->Close().has_value());
  }
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
  auto r = ts.srv->Ledger().FindRelease(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kConsumed);
  EXPECT_EQ(r->fail_reason, "tee");
  EXPECT_EQ(r->req.nonce, "0123456789abcdef0123");
}

TEST(OpenStore, RepairsTheTailAndRefusesCorruptLines) {
  const std::string a = EncodeStoreEvent(ReleaseEvent("a", kStart.Add(10min)));
  const std::string b = EncodeStoreEvent(ReleaseEvent("b", kStart.Add(10min)));
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ids;  // releases present after a successful open
    std::string after;             // file after a successful open
    std::string error;             // non-empty: the open fails with it (%p: the path)
    std::string cut;               // the warning's line and bytes when a tail is cut
  };
  // One byte changed in a complete last record: it still ends with its line
  // feed, so no crash tore it.
  std::string damaged = b;
  damaged[damaged.size() - 1] = 'x';
  const std::vector<Case> cases = {
      {"missing line feed", a + "\n" + b, {"a", "b"}, a + "\n" + b + "\n", "", ""},
      {"torn last line", a + "\n" + b.substr(0, 20), {"a"}, a + "\n", "", R"("line":2,"bytes":20)"},
      {"form feed after the last record", a + "\n\f", {"a"}, a + "\n", "", R"("line":2,"bytes":1)"},
      {"zeros after the last record", a + "\n" + std::string(4096, '\0'), {"a"}, a + "\n", "",
       R"("line":2,"bytes":4096)"},
      {"blank lines and CRLF", "\n" + a + "\r\n  \n" + b + "\n\n", {"a", "b"}, "\n" + a + "\r\n  \n" + b + "\n\n", "",
       ""},
      {"unknown op", "{\"op\":\"later\"}\n" + a + "\n", {"a"}, "{\"op\":\"later\"}\n" + a + "\n", "", ""},
      {"op-less last line", a + "\n{\"id\":\"b\"}\n", {}, "", "release store %p: corrupt journal line 2: missing op", ""},
      {"damaged complete last line", a + "\n" + damaged + "\n", {}, "", "release store %p: corrupt journal line 2: ",
       ""},
      {"corrupt line, blank first line", "\n{oops\n" + a + "\n", {}, "",
       "release store %p: corrupt journal line 2: ", ""},
      {"corrupt line followed by a blank line", a + "\n" + b.substr(0, 20) + "\n\n", {}, "",
       "release store %p: corrupt journal line 2: ", ""},
      {"missing op", "{\"id\":\"x\"}\n" + a + "\n", {}, "", "release store %p: corrupt journal line 1: missing op", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("releases.jsonl");
    WriteFile(path, c.content, 0644);
    TestServer ts;
    auto st = ts.srv->OpenStore(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      std::string want = c.error;
      want.replace(want.find("%p"), 2, path);
      EXPECT_EQ(st.error().Message().substr(0, want.size()), want) << st.error().Message();
      EXPECT_EQ(ReadFile(path), c.content);
      // Nothing is attached: a later open may still try.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadFile(path), c.after);
    for (const auto& id : c.ids) EXPECT_TRUE(ts.srv->Ledger().FindRelease(id).has_value()) << id;
    const auto cuts = ts.logs.WithMsg("journal tail cut");
    if (c.cut.empty()) {
      EXPECT_TRUE(cuts.empty());
    } else {
      ASSERT_EQ(cuts.size(), 1u);
      EXPECT_NE(cuts[0].find(R"("level":"WARN")"), std::string::npos) << cuts[0];
      EXPECT_NE(cuts[0].find(R"("path":")" + path + "\"," + c.cut), std::string::npos) << cuts[0];
    }
    // The next record starts a line of its own and comes back after a restart.
    auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody("0123456789abcdef0123"));
    ASSERT_EQ(resp.status, 201) << resp.body;
    ASSERT_TRUE(ts.srv->Close().has_value());
    TestServer again;
    ASSERT_TRUE(again.srv->OpenStore(path).has_value());
    EXPECT_TRUE(again.srv->Ledger().FindRelease(CreatedID(resp)).has_value());
    again.ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable&) {
      EXPECT_EQ(releases.size(), c.ids.size() + 1);
    });
  }
}

TEST(OpenStore, ALongJournalReplaysInOrder) {
  // Long enough to be applied batch by batch beside the reading, with
  // records that only come out right in file order: a consume and an expire
  // of earlier releases, a release put again under a known ID.
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(10min)));
    if (i == 100) content += Line({.op = "consume", .id = "r50", .reason = "tee"});
    if (i == 2000) content += Line({.op = "expire", .id = "r60", .at = kStart});
  }
  StoreEvent again = ReleaseEvent("r70", kStart.Add(20min));
  again.release->nonce = "nonce-again";
  content += Line(again);
  content += Line({.op = "consume", .id = "r2999"});

  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt line 2500" : "torn tail");
    TempDir dir;
    const std::string path = dir.File("releases.jsonl");
    std::string text = content;
    if (corrupt) {
      std::size_t pos = 0;
      for (int line = 1; line < 2500; ++line) pos = text.find('\n', pos) + 1;
      text.insert(pos, "{oops\n");
    } else {
      text += "{\"op\":\"release\",\"id\":\"torn";
    }
    WriteFile(path, text, 0600);
    TestServer ts;
    auto st = ts.srv->OpenStore(path);
    if (corrupt) {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find("corrupt journal line 2500: "), std::string::npos) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto r50 = ts.srv->Ledger().FindRelease("r50");
    ASSERT_TRUE(r50.has_value());
    EXPECT_EQ(r50->state, ReleaseState::kConsumed);
    EXPECT_EQ(r50->fail_reason, "tee");
    EXPECT_FALSE(ts.srv->Ledger().FindRelease("r60").has_value());
    auto r70 = ts.srv->Ledger().FindRelease("r70");
    ASSERT_TRUE(r70.has_value());
    EXPECT_EQ(r70->req.nonce, "nonce-again");
    EXPECT_TRUE(r70->expires.Equal(kStart.Add(20min)));
    EXPECT_EQ(ts.srv->Ledger().FindRelease("r2999")->state, ReleaseState::kConsumed);
    ts.ledger().Inspect([](const ReleaseTable& releases, const RenewalTable&) {
      EXPECT_EQ(releases.size(), 2999u);
      EXPECT_EQ(releases.NotConsumed(), 2997u);
      std::string why;
      EXPECT_TRUE(releases.IndexesConsistent(&why)) << why;
      EXPECT_TRUE(releases.NonceTaken("nonce-r1234"));
      EXPECT_TRUE(releases.NonceTaken("nonce-again"));
      EXPECT_FALSE(releases.NonceTaken("nonce-r60"));
      EXPECT_FALSE(releases.NonceTaken("nonce-r70"));
    });
  }
}

TEST(OpenStore, RefusesASecondStoreAndAFileInPlaceOfADirectory) {
  TempDir dir;
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(dir.File("one.jsonl")).has_value());
  auto st = ts.srv->OpenStore(dir.File("two.jsonl"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "store already open");
  EXPECT_FALSE(std::filesystem::exists(dir.File("two.jsonl")));

  WriteFile(dir.File("plain"), "x");
  TestServer other;
  st = other.srv->OpenStore(dir.File("plain/releases.jsonl"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mkdir " + dir.File("plain") + ": not a directory");
}

// Two services on one journal would each append at their own end of the
// file and overwrite each other's records.
TEST(OpenStore, AJournalServesOneServerAtATime) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  // Past the compaction threshold: the file the first server keeps is the
  // one its compaction renamed into place.
  std::string content;
  for (int i = 0; i < 1001; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min)));
  WriteFile(path, content);
  const auto inode = [&path] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t written = inode();
  TestServer first;
  ASSERT_TRUE(first.srv->OpenStore(path).has_value());
  ASSERT_NE(inode(), written);
  const std::string compacted = ReadFile(path);
  {
    TestServer second;
    auto st = second.srv->OpenStore(path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "release store " + path + " is already open elsewhere");
    EXPECT_TRUE(ReadFile(path) == compacted);
  }
  auto resp = first.DoAuth("POST", "/v1/releases", ReleaseBody("0123456789abcdef0123"));
  ASSERT_EQ(resp.status, 201) << resp.body;
  ASSERT_TRUE(first.srv->Close().has_value());
  TestServer third;
  ASSERT_TRUE(third.srv->OpenStore(path).has_value());
  EXPECT_TRUE(third.srv->Ledger().FindRelease(CreatedID(resp)).has_value());
  EXPECT_TRUE(third.srv->Ledger().FindRelease("r1000").has_value());
}

TEST(OpenStore, RemovesTheTemporariesOfCompactionsThatACrashStopped) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  WriteFile(path, Line(ReleaseEvent("a", kStart.Add(5min))));
  WriteFile(dir.File(".releases-Ab12Cd"), std::string(3000, 'x'));
  WriteFile(dir.File(".releases-Zz99Yy"), "");
  // Not a name a compaction gives its temporary: perhaps another journal.
  WriteFile(dir.File(".releases-journal"), Line(ReleaseEvent("b", kStart.Add(5min))));
  // A compaction in progress elsewhere holds its temporary: left alone.
  const std::string live = dir.File(".releases-live01");
  WriteFile(live, "{}\n");
  const int held = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ScopeExit close_held([held] { ::close(held); });
  auto locked = jsonl::TryLockFile(held, live);
  ASSERT_TRUE(locked.has_value() && *locked);

  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".releases-journal", ".releases-live01", "releases.jsonl"}));
  const auto removed = ts.logs.WithMsg("leftover compaction file removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_NE((removed[0] + removed[1]).find(R"(.releases-Ab12Cd","bytes":3000)"), std::string::npos)
      << removed[0] << removed[1];
  EXPECT_TRUE(ts.srv->Ledger().FindRelease("a").has_value());
}

TEST(OpenStore, ACompactionWhoseRenameCannotBeMadeDurableFails) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  std::string content;
  for (int i = 0; i < 1001; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min)));
  WriteFile(path, content);
  {
    TestServer ts;
    FaultyIo io;
    io.fail_dir_fsync = true;
    auto st = ts.srv->OpenStore(path, &io);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "compact release store: fsync " + dir.path() + ": input/output error");
    // Detached: what the service records now stays in memory.
    EXPECT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "r0"}).has_value());
  }
  // Whichever file the disk kept holds every release.
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
  for (int i : {0, 500, 1000}) EXPECT_TRUE(ts.srv->Ledger().FindRelease("r" + std::to_string(i)).has_value()) << i;
  EXPECT_EQ(ts.srv->Ledger().FindRelease("r0")->state, ReleaseState::kPending);
}

TEST(OpenStore, CollectsAndCompactsOnlyPastAThousandRecords) {
  for (int records : {1000, 1001}) {
    SCOPED_TRACE(records);
    TempDir dir;
    const std::string path = dir.File("releases.jsonl");
    // records - 2 live releases, one expired release, one consumption;
    // a blank line that only compaction removes.
    std::string content = "\n" + Line(ReleaseEvent("old", kStart.Add(-1s)));
    for (int i = 0; i < records - 2; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min)));
    content += Line({.op = "consume", .id = "r0"});
    WriteFile(path, content);
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
    EXPECT_FALSE(ts.srv->Ledger().FindRelease("old").has_value());
    const std::string expire = Line({.op = "expire", .id = "old", .at = kStart});
    if (records == 1000) {
      // Not compacted: the expire record was appended; it is on disk once
      // the store is closed (its flush runs beside the caller).
      ASSERT_TRUE(ts.srv->Close().has_value());
      EXPECT_EQ(ReadFile(path), content + expire);
      continue;
    }
    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(records - 2));
    for (const auto& l : lines) {
      auto e = DecodeStoreEvent(l);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->op, "release");
      EXPECT_NE(e->id, "old");
      EXPECT_EQ(e->consumed, e->id == "r0") << l;
      EXPECT_TRUE(e->at.IsZero());
    }
    EXPECT_EQ(ModeOf(path), 0600u);
    // Nothing left beside it, and appends follow the snapshot.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    ASSERT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "r1"}).has_value());
    ASSERT_TRUE(ts.srv->Close().has_value());  // what was queued is on disk
    EXPECT_EQ(Lines(ReadFile(path)).back(), EncodeStoreEvent({.op = "consume", .id = "r1"}));
  }
}

TEST(OpenStore, AFailedCompactionStopsTheStartAndLeavesTheFileWhole) {
  struct Case {
    const char* name;
    long write_budget;
    bool fail_fsync;
    std::string want;  // the error after "compact release store: <op> <temporary file>"
  };
  const std::vector<Case> cases = {
      {"full disk", 5, false, ": no space left on device"},
      {"failing flush", -1, true, ": input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("releases.jsonl");
    std::string content;
    for (int i = 0; i < 1001; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min)));
    WriteFile(path, content);
    {
      TestServer ts;
      FaultyIo io;
      io.write_budget = c.write_budget;
      io.fail_fsync = c.fail_fsync;
      auto st = ts.srv->OpenStore(path, &io);
      ASSERT_FALSE(st.has_value());
      const std::string msg = st.error().Message();
      const std::string op = c.fail_fsync ? "fsync " : "write ";
      EXPECT_EQ(msg.rfind("compact release store: " + op + dir.File(".releases-"), 0), 0u) << msg;
      EXPECT_TRUE(msg.ends_with(c.want)) << msg;
      // Detached: what the service records now stays in memory.
      EXPECT_TRUE(LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "r0"}).has_value());
      EXPECT_TRUE(ReadFile(path) == content);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
    // The next start finds everything and compacts.
    TestServer ts;
    ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
    for (int i : {0, 500, 1000}) EXPECT_TRUE(ts.srv->Ledger().FindRelease("r" + std::to_string(i)).has_value()) << i;
    EXPECT_EQ(Lines(ReadFile(path)).size(), 1001u);
  }
}

TEST(OpenStore, SnapshotHoldsReleasesThenRenewals) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  std::string content;
  RenewalRecord rec{.id = std::string(64, 'c'), .release_id = "r0", .req = Req(""), .pub_key = Bytes(32, 7),
                    .tee = "snp", .measurement = "ab", .renew_until = kStart.Add(1h)};
  content += Line({.op = "consume", .id = "missing", .renewal = rec});
  for (int i = 0; i < 1000; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(5min)));
  WriteFile(path, content);
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines.back(), EncodeStoreEvent({.op = "renewal", .renewal = rec}));
}

TEST(ServerClose, LaterChangesStayInMemoryButTheirAppendFails) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
  ASSERT_TRUE(ts.srv->Close().has_value());
  EXPECT_TRUE(ts.srv->Close().has_value());
  auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody("0123456789abcdef0123"));
  EXPECT_EQ(resp.status, 500) << resp.body;
  auto st = LedgerTestPeer::Persist(ts.srv->Ledger(), {.op = "consume", .id = "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "release store closed");
  EXPECT_EQ(ReadFile(path), "");
}

// The store itself, with a disk that fails under it.
struct StoreRig {
  TempDir dir;
  std::string path = dir.File("releases.jsonl");
  FaultyIo io;
  std::vector<StoreEvent> applied;
  std::unique_ptr<LocalReleaseStore> store;

  void Open() {
    applied.clear();
    std::int64_t n = 0;
    auto s = LocalReleaseStore::Open(path, [this](const StoreEvent& e) { applied.push_back(e); }, n, &io);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store = std::move(*s);
  }
  // Queues the events and waits until the journal's flusher has them on
  // disk, as a section does once it has let the table lock go.
  Status Persist(std::vector<StoreEvent> events) {
    if (auto st = store->Persist(events); !st) return st;
    return store->Journal()->Wait(store->Journal()->Queued());
  }
};

TEST(LocalReleaseStore, ABatchIsOneWriteAndOneFlush) {
  StoreRig rig;
  rig.Open();
  std::vector<StoreEvent> batch;
  for (int i = 0; i < 100; ++i) batch.push_back({.op = "expire", .id = "r" + std::to_string(i), .at = kStart});
  rig.io.writes = rig.io.fsyncs = 0;
  ASSERT_TRUE(rig.Persist(batch).has_value());
  EXPECT_EQ(rig.io.writes, 1);
  EXPECT_EQ(rig.io.fsyncs, 1);
  std::string want;
  for (const auto& e : batch) want += Line(e);
  EXPECT_EQ(ReadFile(rig.path), want);
}

// A failed flush is cut back off the file, so that it still opens to what was
// durable; and the store refuses every later change until it is opened again,
// since memory went ahead on the failed records.
TEST(LocalReleaseStore, AFailedFlushIsCutBackAndRefusesUntilReopened) {
  struct Case {
    const char* name;
    long write_budget;
    bool fail_fsync;
    bool fail_truncate;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"disk full part-way", 10, false, false, "release store write: write "},
      {"failing fsync", -1, true, false, "release store fsync: fsync "},
      {"disk full and the cut fails", 10, false, true, "release store write: write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig rig;
    rig.Open();
    const StoreEvent first = ReleaseEvent("a", kStart);
    const StoreEvent lost = {.op = "consume", .id = "a"};
    const StoreEvent next = {.op = "consume", .id = "a", .reason = "tee"};
    ASSERT_TRUE(rig.Persist({first}).has_value());
    rig.io.write_budget = c.write_budget;
    rig.io.fail_fsync = c.fail_fsync;
    rig.io.fail_truncate = c.fail_truncate;
    auto st = rig.Persist({lost});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.error_prefix + rig.path + ": ", 0), 0u) << st.error().Message();
    rig.io = FaultyIo();
    auto again = rig.Persist({next});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), st.error().Message());
    rig.store.reset();
    // Opened again (a torn tail that the cut left behind is cut at open),
    // the store holds what was durable and takes changes again.
    rig.Open();
    std::vector<std::string> got;
    for (const auto& e : rig.applied) got.push_back(EncodeStoreEvent(e));
    EXPECT_EQ(got, std::vector<std::string>{EncodeStoreEvent(first)});
    ASSERT_TRUE(rig.Persist({next}).has_value());
  }
}

// A snapshot of fixed records.
SnapshotSource SnapshotOf(std::vector<StoreEvent> events) {
  return [events = std::move(events)](const SnapshotSink& sink) -> Status {
    for (const StoreEvent& e : events) {
      if (auto st = sink(e); !st) return st;
    }
    return Ok();
  };
}

TEST(LocalReleaseStore, AFailedCompactionLeavesTheFileAsItWas) {
  StoreRig rig;
  rig.Open();
  ASSERT_TRUE(rig.Persist({ReleaseEvent("a", kStart), ReleaseEvent("b", kStart)}).has_value());
  const std::string before = ReadFile(rig.path);
  rig.io.write_budget = 5;
  auto st = rig.store->Compact(SnapshotOf({ReleaseEvent("a", kStart)}));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("no space left on device"), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadFile(rig.path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.dir.path()), {}), 1);
  rig.io = FaultyIo();
  ASSERT_TRUE(rig.store->Compact(SnapshotOf({ReleaseEvent("a", kStart)})).has_value());
  EXPECT_EQ(ReadFile(rig.path), Line(ReleaseEvent("a", kStart)));
}


// The tables as a compaction would write them, in a fixed order.
std::vector<std::string> TablesOf(ReleaseLedger& l) {
  std::vector<std::string> out;
  for (const StoreEvent& e : LedgerTestPeer::Snapshot(l)) out.push_back(EncodeStoreEvent(e));
  std::sort(out.begin(), out.end());
  return out;
}

void CopyDir(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    if (e.is_regular_file()) std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

// Runs one compaction of the ledger's local journal to its end and logs it.
void CompactNow(ReleaseLedger& l, std::int64_t min_records, std::int64_t ratio) {
  l.CompactLocalIfGrown(min_records, ratio);
  auto journal = LedgerTestPeer::LocalJournal(l);
  while (journal->Compacting()) std::this_thread::sleep_for(1ms);
  l.CompactLocalIfGrown(min_records, ratio);
}

// A journal grown past the settings compacts while registrations go on, and
// the directory as a crash would leave it at any step opens to the tables
// that the service had at that moment.
TEST(LocalCompaction, CompactsWhileServingAndACrashAtAnyStepOpensToTheSameTables) {
  TempDir dir;
  const std::string path = dir.File("state/releases.jsonl");
  std::filesystem::create_directories(dir.File("state"));
  // 400 releases, 100 of them consumed, 150 expired: 650 records, 250 live.
  std::string content;
  for (int i = 0; i < 400; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(10min)));
  for (int i = 0; i < 100; ++i) content += Line({.op = "consume", .id = "r" + std::to_string(i), .reason = "tee"});
  for (int i = 100; i < 250; ++i) content += Line({.op = "expire", .id = "r" + std::to_string(i), .at = kStart});
  WriteFile(path, content);
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path).has_value());
  ReleaseLedger& ledger = ts.srv->Ledger();
  auto journal = LedgerTestPeer::LocalJournal(ledger);
  ASSERT_EQ(journal->Records(), 650u);

  // Not due: too few records, or not enough more than the live entries.
  for (auto [min_records, ratio] : {std::pair{650, 2}, std::pair{100, 3}}) {
    ledger.CompactLocalIfGrown(min_records, ratio);
    EXPECT_FALSE(journal->Compacting());
  }
  EXPECT_EQ(ReadFile(path), content);

  struct Crash {
    std::string step;
    std::string dir;
    std::vector<std::string> tables;
  };
  std::vector<Crash> crashes;
  std::vector<std::string> registered;
  const auto register_one = [&](const std::string& nonce) {
    auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody(nonce));
    EXPECT_EQ(resp.status, 201) << resp.body;
    return CreatedID(resp);
  };
  std::thread held_back;
  std::string held_back_id;
  // The tables after the last step's registration. At "swapping" the hook runs
  // under the journal's file lock, and the ledger's lock must not be taken
  // there (the ledger takes them the other way round when it closes); nothing
  // changed the tables since that registration.
  std::vector<std::string> tables_now;
  journal->SetCompactStepHook([&](std::string_view step) {
    // The registration that waited for the flusher across the swap is
    // answered once the swap is over.
    if (step == "swapped") {
      held_back.join();
      registered.push_back(held_back_id);
    }
    const std::string copy = dir.File("crash-" + std::string(step));
    CopyDir(dir.File("state"), copy);
    crashes.push_back({std::string(step), copy, step == "swapping" ? tables_now : TablesOf(ledger)});
    const std::string nonce = "nonce-during-" + std::string(step) + "-0123";
    if (step == "swapping") {
      // The flusher is held back: this one's record goes to the new file.
      held_back = std::thread([&, nonce] { held_back_id = register_one(nonce); });
      return;
    }
    // Registrations go on, answered once on disk.
    registered.push_back(register_one(nonce));
    tables_now = TablesOf(ledger);
  });
  CompactNow(ledger, 100, 2);
  ASSERT_EQ(crashes.size(), 4u);
  const auto done = ts.logs.WithMsg("release journal compacted");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("records":650,"snapshot":250,)"), std::string::npos) << done[0];
  EXPECT_TRUE(ts.logs.WithMsg("release store compaction failed").empty());

  // The file is the snapshot and what came after it; nothing beside it.
  auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody("nonce-after-compaction-01"));
  ASSERT_EQ(resp.status, 201) << resp.body;
  registered.push_back(CreatedID(resp));
  const std::vector<std::string> final_tables = TablesOf(ledger);
  ASSERT_TRUE(ts.srv->Close().has_value());
  EXPECT_EQ(Lines(ReadFile(path)).size(), 250u + 5u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("state")), {}), 1);
  EXPECT_EQ(ModeOf(path), 0600u);
  {
    TestServer again;
    ASSERT_TRUE(again.srv->OpenStore(path).has_value());
    EXPECT_EQ(TablesOf(again.srv->Ledger()), final_tables);
    ASSERT_EQ(registered.size(), 5u);
    for (const auto& id : registered) EXPECT_TRUE(again.srv->Ledger().FindRelease(id).has_value()) << id;
  }
  for (const Crash& c : crashes) {
    SCOPED_TRACE(c.step);
    TestServer after;
    ASSERT_TRUE(after.srv->OpenStore(c.dir + "/releases.jsonl").has_value());
    EXPECT_EQ(TablesOf(after.srv->Ledger()), c.tables);
    // A temporary left behind is removed at open.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(c.dir), {}), 1);
  }
}

// A failed compaction leaves the old file in use, counts in the store's
// failures and is logged once; the service goes on taking changes.
TEST(LocalCompaction, AFailureIsCountedLoggedOnceAndTheServiceGoesOn) {
  TempDir dir;
  const std::string path = dir.File("releases.jsonl");
  std::string content;
  for (int i = 0; i < 300; ++i) content += Line(ReleaseEvent("r" + std::to_string(i), kStart.Add(10min)));
  for (int i = 0; i < 300; ++i) content += Line({.op = "expire", .id = "r" + std::to_string(i), .at = kStart});
  WriteFile(path, content);
  FaultyIo io;
  TestServer ts;
  ASSERT_TRUE(ts.srv->OpenStore(path, &io).has_value());
  // Every write fails while the compaction runs, and nothing else writes
  // meanwhile.
  auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody("0123456789abcdef0123"));
  ASSERT_EQ(resp.status, 201) << resp.body;
  io.write_budget = 0;
  CompactNow(ts.srv->Ledger(), 100, 2);
  io.write_budget = -1;
  const auto failed = ts.logs.WithMsg("release store compaction failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("no space left on device"), std::string::npos) << failed[0];
  EXPECT_EQ(ts.srv->Ledger().Health().failures[static_cast<std::size_t>(StoreOp::kCompact)], 1u);
  EXPECT_TRUE(ts.srv->Ledger().Health().refusing == std::nullopt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody("0123456789abcdef0124"));
  ASSERT_EQ(resp.status, 201) << resp.body;
  ASSERT_TRUE(ts.srv->Close().has_value());
  EXPECT_EQ(Lines(ReadFile(path)).size(), 602u);
}

}  // namespace
}  // namespace tolvek::service
