/*
 * Times HTTP answers into DurationHistogram families and renders them as Prometheus text.
 * Instrumented wraps a handler and normally times it from entry until the handler returns. If the
 * handler calls Request::defer, a TimedDeferred times it instead, until its fill has run or until
 * it is destroyed unfinished. SeriesPick chooses the series. A RouteSeries keeps one cached Series
 * pointer per status class for a fixed route. Without one, SeriesFor looks the series up by the
 * request's route each time. Series are never removed, so cached pointers stay valid.
 */
#include "service/histogram.h"

#include <utility>

#include "service/metric_text.h"

namespace tolvek::service {
namespace {

// A label value in the exposition format: backslash, double quote and line
// feed are escaped, everything else stands as it is.
void AppendLabelValue(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The series of one route by status class, each looked up on its first use
// (a series appears in the text only once observed).
class RouteSeries {
 public:
  RouteSeries(DurationHistogram& hist, std::string label) : hist_(hist), label_(std::move(label)) {}

  DurationHistogram::Series& For(int status) {
    // For example, 404 maps to slot 3 (4xx), and 99 or 600 map to slot 5 ("other").
    const std::size_t i = (status < 100 || status > 599) ? kOther : static_cast<std::size_t>(status / 100 - 1);
    DurationHistogram::Series* s = by_class_[i].load(std::memory_order_acquire);
    // Two threads may both find the slot empty. Both then get the same map entry from SeriesFor,
    // so either store is correct. The release store pairs with the acquire load so that a reader
    // sees the series it points to.
    if (s == nullptr) {
      s = &hist_.SeriesFor({label_, StatusClass(status)});
      by_class_[i].store(s, std::memory_order_release);
    }
    return *s;
  }

 private:
  static constexpr std::size_t kOther = 5;  // after 1xx..5xx
  DurationHistogram& hist_;
  const std::string label_;
  // Every slot starts null, so no series is created before its first observation.
  std::array<std::atomic<DurationHistogram::Series*>, kOther + 1> by_class_{};
};

// Where an answer's duration lands: the series of a known route, or looked
// up by the route the router found.
struct SeriesPick {
  DurationHistogram* hist;
  std::shared_ptr<RouteSeries> route;  // null: by the request's route

  DurationHistogram::Series& For(const std::string& route_of_request, int status) const {
    if (route) return route->For(status);
    // The router leaves the route empty when nothing matched, and that request is labelled
    // "unmatched".
    return hist->SeriesFor({route_of_request.empty() ? std::string("unmatched") : route_of_request,
                            StatusClass(status)});
  }
};

// An answer taken over by the handler: its duration ends when it is finished.
class TimedDeferred final : public net::DeferredResponse {
 public:
  TimedDeferred(std::unique_ptr<net::DeferredResponse> inner, SeriesPick pick, std::string route,
                std::chrono::steady_clock::time_point start)
      : inner_(std::move(inner)), pick_(std::move(pick)), route_(std::move(route)), start_(start) {}
  // The observation then ends at destruction time.
  ~TimedDeferred() override {
    // Never finished: the connection answers 500.
    if (!finished_) Observe(500);
  }
  void Finish(std::function<void(net::Response&)> fill) override {
    // This is set before the inner Finish, so the destructor does not count the answer a second
    // time.
    finished_ = true;
    // The callback carries its own copy of the timing data rather than this object. The duration
    // ends after fill has run and is labelled with the status fill set.
    inner_->Finish([fill = std::move(fill), self = Timing{pick_, route_, start_}](net::Response& r) {
      fill(r);
      self.Observe(r.status);
    });
  }

 private:
  struct Timing {
    SeriesPick pick;
    std::string route;
    std::chrono::steady_clock::time_point start;
    void Observe(int status) const {
      DurationHistogram::ObserveInto(pick.For(route, status), std::chrono::steady_clock::now() - start);
    }
  };
  void Observe(int status) const { Timing{pick_, route_, start_}.Observe(status); }

  std::unique_ptr<net::DeferredResponse> inner_;
  SeriesPick pick_;
  std::string route_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

// Wraps `inner` so that its answer's duration lands where `pick` says.
net::Handler Instrumented(net::Handler inner, SeriesPick pick) {
  return [inner = std::move(inner), pick = std::move(pick)](net::Request& req, net::Response& resp) {
    const auto start = std::chrono::steady_clock::now();
    bool deferred = false;
    // The handler may take the answer over only while it runs, so the
    // wrapper's state lives here and the wrapped defer refers to it.
    struct DeferState {
      std::function<std::unique_ptr<net::DeferredResponse>()> original;
      const net::Request* req;
      const SeriesPick* pick;
      std::chrono::steady_clock::time_point start;
      bool* deferred;
    };
    // The handler's original defer moves into st. The wrapper is installed only if the handler had
    // a defer to begin with.
    DeferState st{std::move(req.defer), &req, &pick, start, &deferred};
    if (st.original) {
      req.defer = [s = &st]() -> std::unique_ptr<net::DeferredResponse> {
        *s->deferred = true;
        // The route is read at the moment defer is called.
        return std::make_unique<TimedDeferred>(s->original(), *s->pick, s->req->route, s->start);
      };
    }
    try {
      inner(req, resp);
    } catch (...) {
      // The wrapper points at st, which ends with this call, so it must not be left in the
      // request.
      req.defer = nullptr;
      // The server answers 500 for a handler that threw.
      DurationHistogram::ObserveInto(pick.For(req.route, 500), std::chrono::steady_clock::now() - start);
      throw;
    }
    req.defer = nullptr;
    // A deferred answer is observed by its TimedDeferred instead, so counting it here would count
    // it twice.
    if (!deferred) {
      DurationHistogram::ObserveInto(pick.For(req.route, resp.status), std::chrono::steady_clock::now() - start);
    }
  };
}

}  // namespace

DurationHistogram::DurationHistogram(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {
  // A family without labels creates its single series at once, so Render shows it with zero counts
  // before any observation.
  if (label_names_.empty()) {
    MutexLock lk(mu_);
    series_.emplace(std::vector<std::string>{}, std::make_unique<Series>());
  }
}

DurationHistogram::Series& DurationHistogram::SeriesFor(const std::vector<std::string>& label_values) {
  MutexLock lk(mu_);
  auto it = series_.find(label_values);
  // Lookups of an existing label set allocate nothing. A new label set gets a Series that then
  // stays at a fixed address.
  if (it == series_.end()) it = series_.emplace(label_values, std::make_unique<Series>()).first;
  return *it->second;
}

void DurationHistogram::Observe(const std::vector<std::string>& label_values, std::chrono::nanoseconds d) {
  ObserveInto(SeriesFor(label_values), d);
}

void DurationHistogram::ObserveInto(Series& s, std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  const double seconds = std::chrono::duration<double>(d).count();
  // The bucket is the first bound not below the duration. For example, 0.03s passes 0.005, 0.01
  // and 0.025 and lands at index 3 (0.05), while 12s passes every bound and lands at index 11,
  // "+Inf".
  std::size_t i = 0;
  while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i]) ++i;
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds and is converted to seconds only when rendered.
  s.sum_ns.fetch_add(static_cast<std::uint64_t>(d.count()), std::memory_order_relaxed);
}

void DurationHistogram::Render(std::string& out) const {
  // The header goes out before the lock, since it depends only on the constant name and help.
  AppendMetricHeader(out, name_, help_, "histogram");
  MutexLock lk(mu_);
  for (const auto& [values, series] : series_) {
    std::string labels;  // `name="value",` for each label
    // Names and values are paired up to the shorter of the two lists.
    for (std::size_t i = 0; i < label_names_.size() && i < values.size(); ++i) {
      labels.append(label_names_[i]).append("=");
      AppendLabelValue(labels, values[i]);
      labels.append(",");
    }
    // The count is the sum of the buckets read here, so "+Inf" and "_count"
    // agree even while observations arrive.
    std::uint64_t cumulative = 0;
    // The loop runs one step past the bounds to emit the "+Inf" bucket.
    for (std::size_t i = 0; i <= kDurationBuckets.size(); ++i) {
      cumulative += series->buckets[i].load(std::memory_order_relaxed);
      out.append(name_).append("_bucket{").append(labels).append("le=\"");
      out.append(i < kDurationBuckets.size() ? MetricFloat(kDurationBuckets[i]) : "+Inf");
      out.append("\"} ").append(std::to_string(cumulative)).append("\n");
    }
    // The trailing comma is dropped and the rest is wrapped in braces, so route="x",status="2xx",
    // becomes {route="x",status="2xx"}. Without labels the suffix stays empty.
    std::string plain = labels;
    if (!plain.empty()) {
      plain.pop_back();
      plain = "{" + plain + "}";
    }
    const double sum = static_cast<double>(series->sum_ns.load(std::memory_order_relaxed)) / 1e9;
    out.append(name_).append("_sum").append(plain).append(" ").append(MetricFloat(sum)).append("\n");
    out.append(name_).append("_count").append(plain).append(" ").append(std::to_string(cumulative)).append("\n");
  }
}

// The family is a function-local static, built on the first call and shared by every caller after
// that.
DurationHistogram& HttpRequestDurations() {
  static DurationHistogram h("tolvek_attest_http_request_duration_seconds",
                             "Time from the routing of a request to its answer, by route pattern and status class.",
                             {"route", "status"});
  return h;
}

DurationHistogram& BrokerRequestDurations() {
  static DurationHistogram h("tolvek_attest_broker_request_duration_seconds",
                             "Duration of the token requests to the identity broker, failures included.", {});
  return h;
}

DurationHistogram& TrusteeRequestDurations() {
  static DurationHistogram h("tolvek_attest_trustee_request_duration_seconds",
                             "Duration of the calls to the attestation service, failures included.", {});
  return h;
}

DurationHistogram& StoreSectionDurations() {
  static DurationHistogram h("tolvek_attest_store_section_duration_seconds",
                             "Duration of the sections on the release tables, waiting for their lock and the "
                             "store's round trips included.",
                             {});
  return h;
}

std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "other";
  // For example, 503 gives "5xx".
  return std::to_string(status / 100) + "xx";
}

net::Handler InstrumentHandler(net::Handler inner, DurationHistogram& hist) {
  // A null route makes every request look up its series by the route the router found.
  return Instrumented(std::move(inner), SeriesPick{&hist, nullptr});
}

net::Handler InstrumentRoute(const std::string& label, net::Handler inner, DurationHistogram& hist) {
  // The RouteSeries is shared, so copies of the returned handler share one cache of series
  // pointers.
  return Instrumented(std::move(inner),
                      SeriesPick{&hist, std::make_shared<RouteSeries>(hist, label.empty() ? "unmatched" : label)});
}

}  // namespace tolvek::service
