// Request-duration histograms in the Prometheus text form: fixed buckets in
// seconds, one series per label set, cumulative "_bucket" lines with "le",
// then "_sum" and "_count". Observing takes the family's own short lock (never
// a table or counter lock of the Server) and then only atomic increments.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "net/http.h"

namespace tolvek::service {

// Upper bounds in seconds, ascending; the "+Inf" bucket follows them.
inline constexpr std::array<double, 11> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class DurationHistogram {
 public:
  // `label_names` are the names of the label values Observe gets, in order.
  DurationHistogram(std::string name, std::string help, std::vector<std::string> label_names);
  DurationHistogram(const DurationHistogram&) = delete;
  DurationHistogram& operator=(const DurationHistogram&) = delete;

  // One observation for the series of `label_values` (as many as the label
  // names). A negative duration counts as zero.
  void Observe(const std::vector<std::string>& label_values, std::chrono::nanoseconds d) TOLVEK_EXCLUDES(mu_);

  // Appends HELP, TYPE and every series (in label order) to `out`. A family
  // without labels shows its one series even before the first observation.
  void Render(std::string& out) const TOLVEK_EXCLUDES(mu_);

  // One series, for callers that look it up once and then observe it
  // without the family's lock (the series of one route and status class).
  struct Series {
    // Observations per bucket (not cumulative); the last is "+Inf".
    std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
  };
  // The series of `label_values`, created (and shown) from now on; it stays
  // valid as long as the family.
  Series& SeriesFor(const std::vector<std::string>& label_values) TOLVEK_EXCLUDES(mu_);
  static void ObserveInto(Series& s, std::chrono::nanoseconds d);

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable Mutex mu_;
  // Series are never removed: a pointer handed out stays valid.
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_ TOLVEK_GUARDED_BY(mu_);
};

// The process's request-duration histograms, shown by /metrics.
// tolvek_attest_http_request_duration_seconds{route, status}: `route` is the
// matched route pattern ("POST /v1/releases/{id}/attest") or "unmatched",
// `status` the status class ("2xx", "4xx", "5xx").
DurationHistogram& HttpRequestDurations();
// tolvek_attest_broker_request_duration_seconds: one exchange with the
// identity broker's token endpoint, whatever its outcome.
DurationHistogram& BrokerRequestDurations();
// tolvek_attest_trustee_request_duration_seconds: one call to the
// attestation service, whatever its outcome.
DurationHistogram& TrusteeRequestDurations();
// tolvek_attest_store_section_duration_seconds: one section on the release
// tables, from asking for the table lock (or queueing for it) to its end,
// with the store's database round trips inside it.
DurationHistogram& StoreSectionDurations();

// Observes the time from its construction to its end into `hist`'s one
// series (a family without labels).
class ScopedDuration {
 public:
  explicit ScopedDuration(DurationHistogram& hist) : hist_(hist), start_(std::chrono::steady_clock::now()) {}
  ~ScopedDuration() { hist_.Observe({}, std::chrono::steady_clock::now() - start_); }
  ScopedDuration(const ScopedDuration&) = delete;
  ScopedDuration& operator=(const ScopedDuration&) = delete;

 private:
  DurationHistogram& hist_;
  const std::chrono::steady_clock::time_point start_;
};

// "2xx" for 200..299 and so on; "other" outside 100..599.
std::string StatusClass(int status);

// Wraps `inner` so that each request's duration lands in `hist` under its
// route pattern (never the path as sent, which carries IDs) and status class.
// An answer taken over with Request::defer is measured until it is finished.
net::Handler InstrumentHandler(net::Handler inner, DurationHistogram& hist);
// The same for the handler of one route, labelled `label` (the route's
// pattern; "" for the router's own answer, shown as "unmatched"), for
// Router::WrapAll: each series is looked up once, on its first observation,
// so a request costs no lookup and no allocation.
net::Handler InstrumentRoute(const std::string& label, net::Handler inner, DurationHistogram& hist);

}  // namespace tolvek::service
