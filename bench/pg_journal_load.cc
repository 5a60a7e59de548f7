// Load driver for the PostgreSQL journal (run by scripts/bench postgres).
// Every figure is printed as one "name value" line.
//
//   pg_journal_load units DSN SCHEMA CLIENTS SECONDS
//       two replicas (backend + journal + store) on one schema; CLIENTS
//       threads split across them run exclusive sections that each append one
//       record, the shape of a claim or a commit, grouped per replica as the
//       service groups its sections. Prints sections per second
//       (and the count and seconds behind it) and this process's CPU time per
//       section.
//   pg_journal_load visibility DSN SCHEMA SAMPLES
//       one replica appends, another (default poll interval) sees the record
//       through its polling thread; prints p50 and p99 of the delay.
//   pg_journal_load startup DSN SCHEMA ROWS LIVE
//       fills a store with ROWS records, times opening it (and the peak
//       memory so far), compacts it to LIVE records and times opening again.
//   pg_journal_load fill-releases DSN SCHEMA ROWS LIVE
//       fills the release service's store ("attest-releases") with ROWS
//       release records of the service's own shape, of which the last LIVE
//       expire in an hour and the others expired an hour ago, for timing the
//       start of a real replica on it.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attest/records.h"
#include "base/time.h"
#include "release_records.h"
#include "base/context.h"
#include "service/ledger/release_ledger.h"
#include "service/ledger/section_group.h"
#include "service/store_event.h"
#include "state/postgres/event_journal.h"
#include "state/postgres/postgres_backend.h"

namespace {

using namespace tolvek;
using namespace tolvek::state;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Replica {
  std::mutex mu;
  service::SectionGroup groups{service::kMaxSectionGroup};
  std::shared_ptr<postgres::PostgresBackend> backend;
  std::shared_ptr<Journal> journal;
  std::function<void(std::string_view)> on_apply = [](std::string_view) {};
  std::int64_t opened = 0;

  void Open(const std::string& dsn, const std::string& schema, const std::string& store, int max_conns = 10) {
    Config c;
    c.Type = "postgres";
    c.Schema = schema;
    c.MaxConns = max_conns;
    postgres::OpenSettings s;
    s.dsn = dsn;
    s.log = std::make_shared<const Logger>([](std::string_view) {});
    auto b = postgres::Open(c, s);
    if (!b) Die(b.error());
    backend = *b;
    JournalOptions o;
    o.Apply = [this](std::string_view r) -> Status {
      on_apply(r);
      return Ok();
    };
    o.Lock = Lockable(mu);
    auto j = backend->OpenJournal(store, o, opened);
    if (!j) Die(j.error());
    journal = *j;
  }
  ~Replica() {
    // Teardown: nothing to report from a destructor.
    if (journal) (void)journal->Close();
    if (backend) (void)backend->Close();
  }
  [[noreturn]] static void Die(const Error& e) {
    std::fprintf(stderr, "pg_journal_load: %s\n", e.Message().c_str());
    std::exit(1);
  }
};

int Units(const std::string& dsn, const std::string& schema, int clients, int seconds) {
  Replica r[2];
  for (auto& x : r) x.Open(dsn, schema, "bench-units", clients);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> done{0}, failed{0};
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      Replica& me = r[i % 2];
      std::int64_t n = 0;
      const ContextPtr ctx = Context::Background();
      while (!stop.load()) {
        const std::string rec = "{\"op\":\"consume\",\"id\":\"" + std::to_string(i) + "-" + std::to_string(n++) + "\"}";
        // As the service runs its sections: queued for a group, whose leader
        // takes the replica's lock and runs every queued section in one
        // exclusive section of the journal.
        Status own = Ok();
        service::SectionGroup::Entry e;
        e.ctx = ctx.get();
        e.body = [&] { own = me.journal->Exclusive([&] { return me.journal->Append(rec); }); };
        if (me.groups.Join(e) || me.groups.Await(e)) {
          std::vector<service::SectionGroup::Entry*> group;
          {
            std::lock_guard lock(me.mu);
            group = me.groups.Take();
            Status unit = me.journal->Exclusive([&] {
              for (auto* g : group) {
                g->body();
                g->ran = true;
              }
              return Status(Ok());
            });
            for (auto* g : group) g->outcome = unit;
          }
          me.groups.Finish(group);
        }
        (e.ran && own && e.outcome ? done : failed).fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("postgres.sections_per_sec %.1f\n", static_cast<double>(done.load()) / wall);
  // The raw counts, for sums over alternating windows.
  std::printf("postgres.sections_done %lld\n", static_cast<long long>(done.load()));
  std::printf("postgres.sections_seconds %.3f\n", wall);
  std::printf("postgres.sections_failed %lld\n", static_cast<long long>(failed.load()));
  std::printf("postgres.cpu_us_per_section %.1f\n", done.load() ? cpu * 1e6 / static_cast<double>(done.load()) : 0.0);
  return 0;
}

int Visibility(const std::string& dsn, const std::string& schema, int samples) {
  Replica writer, reader;
  writer.Open(dsn, schema, "bench-visibility");
  std::mutex m;
  std::vector<double> delays;
  reader.on_apply = [&](std::string_view rec) {
    // The record carries the steady-clock time of its append in microseconds.
    const auto at = rec.find(':');
    const long long sent = std::stoll(std::string(rec.substr(at + 1)));
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    std::lock_guard lock(m);
    delays.push_back(static_cast<double>(now - sent) / 1000.0);
  };
  reader.Open(dsn, schema, "bench-visibility");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(0, 40);
  for (int i = 0; i < samples; ++i) {
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    const std::string rec = "{\"t\":" + std::to_string(now) + "}";
    {
      std::lock_guard lock(writer.mu);
      if (Status s = writer.journal->Append(rec); !s) Replica::Die(s.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
  }
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    {
      std::lock_guard lock(m);
      if (static_cast<int>(delays.size()) >= samples) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(m);
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) { return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(p * (delays.size() - 1))]; };
  std::printf("postgres.visibility_samples %zu\n", delays.size());
  std::printf("postgres.visibility_p50_ms %.1f\n", pct(0.50));
  std::printf("postgres.visibility_p99_ms %.1f\n", pct(0.99));
  return 0;
}

int Startup(const std::string& dsn, const std::string& schema, long long rows, long long live) {
  const std::string store = "bench-startup";
  {
    Replica setup;
    setup.Open(dsn, schema, "bench-setup");
    auto r = setup.backend->Core().db->Exec(
        "INSERT INTO \"" + schema +
            "\".state_events (store, through, data) SELECT $1, 0, '{\"op\":\"put\",\"id\":\"' || g || "
            "'\",\"payload\":\"0123456789abcdef0123456789abcdef0123456789abcdef\"}' FROM generate_series(1, $2) g",
        {store, std::to_string(rows)}, postgres::DeadlineIn(std::chrono::minutes(5)));
    if (!r) Replica::Die(r.error());
  }
  auto timed_open = [&](const char* name) {
    const auto t0 = Clock::now();
    Replica r;
    r.Open(dsn, schema, store);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("postgres.startup_%s_records %lld\n", name, static_cast<long long>(r.opened));
    std::printf("postgres.startup_%s_seconds %.2f\n", name, s);
    // The process's peak so far: the replay's rows go to an Apply that keeps
    // nothing, so this is what reading the store costs the client.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("postgres.startup_%s_peak_rss_kib %ld\n", name, ru.ru_maxrss);
  };
  timed_open("before_compaction");
  {
    Replica r;
    r.Open(dsn, schema, store);
    std::lock_guard lock(r.mu);
    Status s = r.journal->Compact([&] {
      std::vector<std::string> snap;
      for (long long i = 0; i < live; ++i) snap.push_back("{\"op\":\"put\",\"id\":\"" + std::to_string(i) + "\"}");
      return snap;
    });
    if (!s) Replica::Die(s.error());
  }
  timed_open("after_compaction");
  return 0;
}

int FillReleases(const std::string& dsn, const std::string& schema, long long rows, long long live) {
  Config c;
  c.Type = "postgres";
  c.Schema = schema;
  postgres::OpenSettings s;
  s.dsn = dsn;
  s.log = std::make_shared<const Logger>([](std::string_view) {});
  auto b = postgres::Open(c, s);  // migrates the schema when it is new
  if (!b) Replica::Die(b.error());
  // One record as the service writes it, with placeholders that the insert
  // fills per row: an ID of 32 hex digits and a nonce made from it.
  auto record = [](Time expires) {
    return service::EncodeStoreEvent(
        {.op = "release", .id = "@ID@", .release = bench::TypicalRelease("nonce-@ID@", 3600), .expires = expires});
  };
  const Time now = SystemNow();
  const auto t0 = Clock::now();
  auto r = (*b)->Core().db->Exec(
      "INSERT INTO \"" + schema +
          "\".state_events (store, through, data) SELECT 'attest-releases', 0, replace(CASE WHEN g > $1 - $2 THEN $3 "
          "ELSE $4 END, '@ID@', lpad(to_hex(g), 32, '0')) FROM generate_series(1, $1::bigint) g",
      {std::to_string(rows), std::to_string(live), record(now.Add(std::chrono::hours(1))),
       record(now.Add(-std::chrono::hours(1)))},
      postgres::DeadlineIn(std::chrono::minutes(10)));
  if (!r) Replica::Die(r.error());
  std::printf("postgres.service_store_records %lld\n", rows);
  std::printf("postgres.service_store_live_records %lld\n", live);
  std::printf("postgres.service_store_record_bytes %zu\n", record(now).size() + 2 * (32 - 4));
  std::printf("postgres.service_store_fill_seconds %.1f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  (void)(*b)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "units") return Units(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
  if (a.size() == 4 && a[0] == "visibility") return Visibility(a[1], a[2], std::stoi(a[3]));
  if (a.size() == 5 && a[0] == "startup") return Startup(a[1], a[2], std::stoll(a[3]), std::stoll(a[4]));
  if (a.size() == 5 && a[0] == "fill-releases") return FillReleases(a[1], a[2], std::stoll(a[3]), std::stoll(a[4]));
  std::fprintf(stderr,
               "usage: pg_journal_load units DSN SCHEMA CLIENTS SECONDS | visibility DSN SCHEMA SAMPLES | "
               "startup DSN SCHEMA ROWS LIVE | fill-releases DSN SCHEMA ROWS LIVE\n");
  return 2;
}
