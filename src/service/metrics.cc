// GET /metrics: the counters and gauges in the Prometheus text format 0.0.4,
// ending with the build-information gauge.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "buildinfo/build_values.h"
#include "buildinfo/info.h"
#include "service/histogram.h"
#include "service/metric_text.h"
#include "service/process_metrics.h"
#include "service/reload.h"
#include "service/server.h"

namespace tolvek::service {
namespace {

// HELP, TYPE and the one sample of a family without labels.
template <class Int>
void AppendSingle(std::string& out, std::string_view name, std::string_view help, std::string_view type, Int v) {
  AppendMetricHeader(out, name, help, type);
  out.append(name).append(" ").append(std::to_string(v)).append("\n");
}

// HELP and TYPE of a by-reason family, then one line per counted reason in
// ascending byte order (the order of the enumeration).
void AppendByReason(std::string& out, std::string_view name, std::string_view help,
                    const std::array<std::uint64_t, kReasonCount>& counts) {
  AppendMetricHeader(out, name, help, "counter");
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    if (counts[i] == 0) continue;
    out.append(name).append("{reason=").append(Quote(kReasonWords[i])).append("} ");
    out.append(std::to_string(counts[i])).append("\n");
  }
}

}  // namespace

std::string Server::RenderMetrics() const {
  std::string out;
  out.reserve(8192);
  {
    // The counters first, then the tables' gauges, each under its own lock
    // and never both at once.
    const RequestCounters::Snapshot c = counters_.Read();
    const LedgerGauges g = ledger_.Gauges();
    AppendSingle(out, "tolvek_attest_success_total", "Successful attestation-gated releases.", "counter", c.success);
    AppendByReason(out, "tolvek_attest_failure_total", "Failed attestations by reason.", c.failures);
    AppendSingle(out, "tolvek_attest_releases_created_total", "Releases registered by the operator.", "counter",
                 c.created);
    AppendSingle(out, "tolvek_attest_releases_pending", "Releases not yet consumed.", "gauge", g.pending);
    AppendSingle(out, "tolvek_attest_renewal_success_total", "Successful token renewals.", "counter", c.renew_success);
    AppendByReason(out, "tolvek_attest_renewal_failure_total", "Failed token renewals by reason.", c.renewal_failures);
    AppendSingle(out, "tolvek_attest_renewals_active", "Renewals that have not reached renewUntil.", "gauge", g.active);
    AppendSingle(out, "tolvek_attest_operator_auth_failures_total",
                 "Operator requests refused for a missing or wrong bearer token.", "counter",
                 c.operator_auth_failures);
  }
  // Process-wide values with locks of their own: rendered after the counter
  // lock is released, so reading /proc never holds up a counter update.
  AppendProcessMetrics(out);
  HttpRequestDurations().Render(out);
  BrokerRequestDurations().Render(out);
  TrusteeRequestDurations().Render(out);
  StoreSectionDurations().Render(out);
  ledger_.RenderHealth(out);
  AppendReloadMetrics(out);
  const auto& bv = buildinfo::CompiledBuildValues();
  buildinfo::New("attest", bv.version, bv.commit, bv.build_date).WriteMetric(out);
  return out;
}

void Server::HandleMetrics(net::Request&, net::Response& resp) {
  // Rendered first, written after every lock is released: a scraper that
  // reads slowly holds up nobody.
  std::string body = RenderMetrics();
  resp.status = 200;
  resp.SetHeader("Content-Type", "text/plain; version=0.0.4");
  resp.body = std::move(body);
}

}  // namespace tolvek::service
