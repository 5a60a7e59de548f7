// The local release journal at scale: a journal of 1,000,000 release records
// is replayed with nothing kept (the journal's own cost), opened (replayed
// into a release table), compacted, and then, through a
// Server, a collection that expires 100,000 releases runs against it. Prints
// wall time, the process's CPU time and the peak resident memory of each
// phase beside the file size and what the tables hold afterwards.
//
//   journal_scale -dir DIR [-records N] [-expired M]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attest/records.h"
#include "attest/reference_values.h"
#include "base/flags.h"
#include "base/log.h"
#include "release_records.h"
#include "service/local_release_store.h"
#include "service/server.h"
#include "service/tables.h"

using namespace tolvek;
using namespace tolvek::service;

namespace {

long StatusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  }
  return 0;
}
// Lets VmHWM start again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The kernel's high-water mark can miss a peak that a large temporary,
// mapped and unmapped again, makes between two of its updates: a thread also
// samples the resident size every millisecond, and the higher figure counts.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] { Run(); }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  long PeakKib() const { return std::max(peak_kib_.load(), StatusKib("VmHWM")); }

 private:
  void Run() {
    const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    while (!stop_) {
      std::FILE* f = std::fopen("/proc/self/statm", "r");
      long size = 0, resident = 0;
      if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) == 2 && resident * page_kib > peak_kib_) {
          peak_kib_ = resident * page_kib;
        }
        std::fclose(f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<long> peak_kib_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Phase {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  long rss0 = StatusKib("VmRSS");
  PeakSampler peak;
  void Print(const std::string& name) const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("journal.%s.seconds %.3f\n", name.c_str(), wall);
    std::printf("journal.%s.cpu_seconds %.3f\n", name.c_str(), CpuSeconds() - cpu0);
    std::printf("journal.%s.peak_rss_above_start_bytes %ld\n", name.c_str(), (peak.PeakKib() - rss0) * 1024);
  }
};

class NoVerifier : public attest::Verifier {
 public:
  Result<attest::Claims> Verify(const Context&, const attest::Evidence&, const std::string&) const override {
    return Fail("not used");
  }
};

std::string Hex32(std::size_t i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032zx", i);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::int64_t records = 1000000;
  std::int64_t expired = 100000;
  FlagSet fs("journal_scale");
  fs.String("dir", &dir, "directory for the journal files");
  fs.Int("records", &records, "release records in the journal");
  fs.Int("expired", &expired, "of which expire in the collection");
  if (auto code = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *code;
  if (dir.empty()) {
    std::fprintf(stderr, "journal_scale: -dir is required\n");
    return 2;
  }
  const std::string path = dir + "/releases.jsonl";
  const Time now = SystemNow();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t i = 0; i < records; ++i) {
      attest::ReleaseRequest req = bench::TypicalRelease("nonce-" + Hex32(static_cast<std::size_t>(i)), 600);
      const Time exp = now.Add(i < expired ? std::chrono::minutes(10) : std::chrono::hours(1));
      out << EncodeStoreEvent(
                 {.op = "release", .id = Hex32(static_cast<std::size_t>(i)), .release = req, .expires = exp})
          << '\n';
    }
  }
  {
    // On disk before anything is timed: the kernel's writeback of the fresh
    // file would otherwise run during the open and weigh on it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      std::fprintf(stderr, "journal_scale: cannot sync %s\n", path.c_str());
      return 1;
    }
    ::close(fd);
  }
  const auto file_bytes = std::filesystem::file_size(path);
  std::printf("journal.file_bytes %ju\n", static_cast<std::uintmax_t>(file_bytes));

  {
    // The journal's own share of an open: reading and decoding every record,
    // with nothing kept.
    ResetPeak();
    Phase replay;
    std::int64_t applied = 0;
    auto store = LocalReleaseStore::Open(
        path, [](StoreEvent&&) {}, applied);
    if (!store || applied != records) {
      std::fprintf(stderr, "replay failed\n");
      return 1;
    }
    replay.Print("replay_" + std::to_string(records));
    (void)(*store)->Close();
  }

  {
    ReleaseTable table;
    ResetPeak();
    Phase open;
    // As the Server's open does.
    table.BeginLoad();
    table.Reserve(LocalReleaseStore::EstimatedRecords(path));
    std::int64_t applied = 0;
    auto store = LocalReleaseStore::Open(
        path,
        [&table](StoreEvent&& e) {
          if (e.op == "release" && e.release) {
            table.Put(std::move(e.id), Release{.req = std::move(*e.release), .expires = e.expires});
          }
        },
        applied);
    table.EndLoad();
    if (!store || applied != records) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    open.Print("open_" + std::to_string(records));
    const long tables_kib = StatusKib("VmRSS") - open.rss0;
    std::printf("journal.open_%jd.tables_bytes %ld\n", static_cast<std::intmax_t>(records), tables_kib * 1024);
    std::printf(
        "journal.open_%jd.peak_beyond_tables_per_file_byte %.3f\n", static_cast<std::intmax_t>(records),
        static_cast<double>((open.peak.PeakKib() - open.rss0 - tables_kib) * 1024) / static_cast<double>(file_bytes));

    ResetPeak();
    Phase compact;
    auto st = (*store)->Compact([&table](const SnapshotSink& sink) {
      Status out = Ok();
      StoreEvent e{.op = "release"};
      table.ForEach([&](const std::string& id, const Release& r) {
        if (!out) return;
        e.id = id;
        e.release = r.req;
        e.expires = r.expires;
        out = sink(e);
      });
      return out;
    });
    if (!st) {
      std::fprintf(stderr, "compact: %s\n", st.error().Message().c_str());
      return 1;
    }
    compact.Print("compact_" + std::to_string(records));
    (void)(*store)->Close();
  }

  auto srv =
      NewServer(std::make_shared<NoVerifier>(), std::make_shared<attest::ReferenceValues>(), "http://127.0.0.1:1",
                "bench-token-0123456789", std::make_shared<const Logger>([](std::string_view) {}));
  if (!srv) return 1;
  (*srv)->now = [now] { return now; };
  if (auto st = (*srv)->OpenStore(path); !st) {
    std::fprintf(stderr, "OpenStore: %s\n", st.error().Message().c_str());
    return 1;
  }
  (*srv)->now = [now] { return now.Add(std::chrono::minutes(20)); };
  ResetPeak();
  Phase collect;
  (*srv)->GC();
  collect.Print("collect_" + std::to_string(expired));
  (void)(*srv)->Close();
  return 0;
}
