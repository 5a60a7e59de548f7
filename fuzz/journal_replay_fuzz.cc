// Arbitrary bytes as a release journal file: opening never crashes, a
// refused file is left as it was, the only repairs are a line feed after a
// good last record or the cut of a last line that has none (so the file ends
// with a line feed and the next record starts a line of its own), and a file
// that opened once opens again to the same records (the repairs of the first
// open are final). Such a file then compacts while records are appended at
// every step of the compaction: the result opens to the same tables as
// everything appended, and the directory as a crash would leave it at any
// step opens to the tables of that moment.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "service/ledger/release_ledger.h"
#include "service/local_release_store.h"
#include "service/store_event.h"

namespace {

// Outlives every static object, so the clean-up at exit can still read it.
char dir_buf[64] = "/tmp/journal-replay-fuzz-XXXXXX";

const std::string& Dir() {
  static const std::string dir = [] {
    if (::mkdtemp(dir_buf) == nullptr) abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir_buf, ec);
    });
    return std::string(dir_buf);
  }();
  return dir;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records applied by one open, re-encoded; false when the open failed.
bool Open(const std::string& path, std::vector<std::string>& out) {
  using tolvek::service::LocalReleaseStore;
  using tolvek::service::StoreEvent;
  out.clear();
  static const tolvek::Logger quiet([](std::string_view) {});
  std::int64_t applied = 0;
  auto store = LocalReleaseStore::Open(
      path, [&out](const StoreEvent& e) { out.push_back(tolvek::service::EncodeStoreEvent(e)); }, applied,
      nullptr, &quiet);
  if (applied != static_cast<std::int64_t>(out.size())) abort();
  if (!store) return false;
  if (!(*store)->Close()) abort();
  return true;
}

using tolvek::Ok;
using tolvek::Status;
using tolvek::service::EncodeStoreEvent;
using tolvek::service::ReleaseLedger;
using tolvek::service::StoreEvent;

const tolvek::Logger& Quiet() {
  static const tolvek::Logger quiet([](std::string_view) {});
  return quiet;
}

ReleaseLedger NewLedger() {
  return ReleaseLedger([] { return tolvek::Time::FromUnix(1767225600, 0); }, []() -> const tolvek::Logger& { return Quiet(); });
}

// The tables as a snapshot would hold them, in a fixed order.
std::vector<std::string> TablesOf(const ReleaseLedger& l) {
  std::vector<std::string> out;
  l.Inspect([&out](const tolvek::service::ReleaseTable& releases, const tolvek::service::RenewalTable& renewals) {
    releases.ForEach([&out](const std::string& id, const tolvek::service::Release& r) {
      out.push_back(EncodeStoreEvent({.op = "release", .id = id, .release = r.req, .expires = r.expires,
                                      .consumed = r.state == tolvek::service::ReleaseState::kConsumed,
                                      .reason = r.fail_reason}));
    });
    renewals.ForEach([&out](const std::string&, const tolvek::service::Renewal& r) {
      out.push_back(EncodeStoreEvent({.op = "renewal", .renewal = r.rec}));
    });
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Opens the journal at `path` into fresh tables; aborts when it does not open.
std::vector<std::string> TablesAt(const std::string& path) {
  ReleaseLedger l = NewLedger();
  std::int64_t applied = 0;
  auto store = tolvek::service::LocalReleaseStore::Open(
      path, [&l](StoreEvent&& e) { l.Apply(e); }, applied, nullptr, &Quiet());
  if (!store) abort();
  if (!(*store)->Close()) abort();
  return TablesOf(l);
}

void CopyFiles(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    if (e.is_regular_file()) std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

// Compacts the journal at `path` (in a directory of its own) while records
// are appended, and checks what it and a crash at each step leave.
void CheckCompaction(const std::string& path) {
  using tolvek::jsonl::GroupJournal;
  const std::string dir = std::filesystem::path(path).parent_path();
  ReleaseLedger live = NewLedger();
  std::int64_t applied = 0;
  auto opened = tolvek::service::LocalReleaseStore::Open(
      path, [&live](StoreEvent&& e) { live.Apply(e); }, applied, nullptr, &Quiet());
  if (!opened) abort();
  auto& store = *opened;
  const auto journal = store->Journal();
  struct Crash {
    std::string dir;
    std::vector<std::string> tables;
  };
  std::vector<Crash> crashes;
  int added = 0;
  const auto add = [&](bool wait) {
    // A new release, and the first one of the tables consumed.
    std::vector<StoreEvent> events;
    tolvek::attest::ReleaseRequest req;
    req.nonce = "fuzz-nonce-" + std::to_string(added);
    events.push_back({.op = "release", .id = "fuzz-" + std::to_string(added++), .release = req,
                      .expires = tolvek::Time::FromUnix(1767226000, 0)});
    const std::vector<std::string> t = TablesOf(live);
    if (!t.empty()) {
      auto first = tolvek::service::DecodeStoreEvent(t.front());
      if (first && first->op == "release") events.push_back({.op = "consume", .id = first->id, .reason = "tee"});
    }
    if (!store->Persist(events)) abort();
    for (const StoreEvent& e : events) live.Apply(e);
    if (wait && !journal->Wait(journal->Queued())) abort();
  };
  journal->SetCompactStepHook([&](std::string_view step) {
    // Not at "swapping": the flusher is held back there.
    if (step == "swapped" && !journal->Wait(journal->Queued())) abort();
    const std::string copy = dir + "-crash-" + std::string(step);
    CopyFiles(dir, copy);
    crashes.push_back({copy, TablesOf(live)});
    add(step != "swapping");
  });
  add(true);
  const auto snapshot = [](const GroupJournal::HistoryFn& history,
                           const tolvek::jsonl::LineJournal::EmitFn& emit) -> Status {
    ReleaseLedger scratch = NewLedger();
    if (auto st = history([&scratch](std::string_view line) -> Status {
          auto e = tolvek::service::DecodeStoreEvent(line);
          if (!e) return tolvek::Fail(e.error());
          scratch.Apply(*e);
          return Ok();
        });
        !st) {
      return st;
    }
    for (const std::string& rec : TablesOf(scratch)) {
      if (auto st = emit(rec); !st) return st;
    }
    return Ok();
  };
  if (!journal->StartCompaction(snapshot, std::chrono::seconds(0))) abort();
  std::optional<GroupJournal::CompactionOutcome> out;
  while (!(out = journal->TakeCompactionOutcome())) std::this_thread::yield();
  if (!out->result) abort();
  add(true);
  const std::vector<std::string> want = TablesOf(live);
  if (!store->Close()) abort();
  if (TablesAt(path) != want) abort();
  if (crashes.size() != 4) abort();
  for (const Crash& c : crashes) {
    if (TablesAt(c.dir + "/releases.jsonl") != c.tables) abort();
    std::error_code ec;
    std::filesystem::remove_all(c.dir, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A directory of its own, so that a crash copy holds the journal and its
  // temporaries only.
  std::filesystem::create_directories(Dir() + "/j");
  const std::string path = Dir() + "/j/releases.jsonl";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::string> first;
  if (!Open(path, first)) {
    // A refused file is left exactly as it was.
    if (ReadAll(path) != std::string(reinterpret_cast<const char*>(data), size)) abort();
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = ReadAll(path);
  if (!repaired.empty() && repaired.back() != '\n') abort();
  if (repaired != input + "\n") {
    if (!input.starts_with(repaired)) abort();
    if (input.find('\n', repaired.size()) != std::string::npos) abort();
  }
  std::vector<std::string> second;
  if (!Open(path, second)) abort();
  if (second != first) abort();
  if (ReadAll(path) != repaired) abort();
  CheckCompaction(path);
  return 0;
}
