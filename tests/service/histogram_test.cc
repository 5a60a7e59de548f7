#include "service/histogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"

namespace tolvek::service {
namespace {

using namespace std::chrono_literals;

// One series of a rendered histogram, read back from the text.
struct ParsedSeries {
  std::vector<std::pair<std::string, std::uint64_t>> buckets;  // le, cumulative count, in text order
  std::optional<double> sum;
  std::optional<std::uint64_t> count;
};

// Reads the text of one histogram family: HELP and TYPE first, then the
// series keyed by their labels without "le". Fails the test on any line that
// is not of the family's form.
std::map<std::string, ParsedSeries> ParseFamily(const std::string& text, const std::string& name) {
  std::map<std::string, ParsedSeries> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("# HELP " + name + " ")) << line;
  std::getline(in, line);
  EXPECT_EQ(line, "# TYPE " + name + " histogram");
  while (std::getline(in, line)) {
    const std::size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    std::string series = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    std::string labels;
    if (auto brace = series.find('{'); brace != std::string::npos) {
      labels = series.substr(brace + 1, series.size() - brace - 2);
      series.resize(brace);
    }
    if (series == name + "_bucket") {
      const std::size_t le = labels.rfind("le=\"");
      EXPECT_NE(le, std::string::npos) << line;
      const std::string bound = labels.substr(le + 4, labels.size() - le - 5);
      std::string key = labels.substr(0, le);
      if (!key.empty()) key.pop_back();  // the comma before le
      out[key].buckets.emplace_back(bound, std::stoull(value));
    } else if (series == name + "_sum") {
      out[labels].sum = std::stod(value);
    } else if (series == name + "_count") {
      out[labels].count = std::stoull(value);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return out;
}

// The shape every series must have: the bounds in ascending order ending in
// +Inf, cumulative counts that never fall, +Inf equal to _count.
void ExpectWellFormed(const ParsedSeries& s) {
  ASSERT_EQ(s.buckets.size(), kDurationBuckets.size() + 1);
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    EXPECT_DOUBLE_EQ(std::stod(s.buckets[i].first), kDurationBuckets[i]);
    if (i > 0) {
      EXPECT_GE(s.buckets[i].second, s.buckets[i - 1].second);
    }
  }
  EXPECT_EQ(s.buckets.back().first, "+Inf");
  EXPECT_GE(s.buckets.back().second, s.buckets[kDurationBuckets.size() - 1].second);
  ASSERT_TRUE(s.count.has_value());
  ASSERT_TRUE(s.sum.has_value());
  EXPECT_EQ(s.buckets.back().second, *s.count);
}

std::uint64_t Bucket(const ParsedSeries& s, const std::string& le) {
  for (const auto& [bound, n] : s.buckets) {
    if (bound == le) return n;
  }
  ADD_FAILURE() << "no bucket le=" << le;
  return 0;
}

TEST(DurationHistogram, BucketsAreCumulativeAndBoundsInclusive) {
  // Observations and, per bound, the cumulative count expected there. A value
  // equal to a bound belongs to that bound's bucket ("le").
  const std::vector<std::chrono::nanoseconds> observed = {0ns, 5ms, 5ms + 1ns, 100ms, 2500ms, 10s, 11s, -3ms};
  const struct {
    std::string le;
    std::uint64_t want;
  } cases[] = {
      {"0.005", 4},  // 0, 5ms, 5ms and the negative one counted as 0
      {"0.01", 5},  {"0.05", 5}, {"0.1", 6}, {"1", 6}, {"2.5", 7}, {"5", 7}, {"10", 8}, {"+Inf", 9},
  };
  DurationHistogram h("x_seconds", "Test.", {"route", "status"});
  for (auto d : observed) h.Observe({"GET /a/{id}", "2xx"}, d);
  h.Observe({"GET /a/{id}", "2xx"}, 5ms);
  h.Observe({"GET /b", "5xx"}, 30ms);
  std::string text;
  h.Render(text);
  auto fam = ParseFamily(text, "x_seconds");
  ASSERT_EQ(fam.size(), 2u) << text;
  const ParsedSeries& a = fam[R"(route="GET /a/{id}",status="2xx")"];
  ExpectWellFormed(a);
  for (const auto& c : cases) EXPECT_EQ(Bucket(a, c.le), c.want) << "le=" << c.le << "\n" << text;
  EXPECT_NEAR(*a.sum, 0.005 * 3 + 1e-9 + 0.1 + 2.5 + 10 + 11, 1e-6);
  const ParsedSeries& b = fam[R"(route="GET /b",status="5xx")"];
  ExpectWellFormed(b);
  EXPECT_EQ(Bucket(b, "0.025"), 0u);
  EXPECT_EQ(Bucket(b, "0.05"), 1u);
  EXPECT_EQ(*b.count, 1u);
}

TEST(DurationHistogram, UnlabelledFamilyShowsZerosBeforeTheFirstObservation) {
  DurationHistogram h("y_seconds", "Test.", {});
  std::string text;
  h.Render(text);
  auto fam = ParseFamily(text, "y_seconds");
  ASSERT_EQ(fam.size(), 1u) << text;
  ExpectWellFormed(fam[""]);
  EXPECT_EQ(*fam[""].count, 0u);
  EXPECT_NE(text.find("y_seconds_bucket{le=\"+Inf\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("y_seconds_sum 0\n"), std::string::npos) << text;
}

TEST(DurationHistogram, LabelValuesAreEscaped) {
  DurationHistogram h("z_seconds", "Test.", {"route"});
  h.Observe({"a\"b\\c\nd"}, 1ms);
  std::string text;
  h.Render(text);
  EXPECT_NE(text.find(R"(z_seconds_count{route="a\"b\\c\nd"} 1)"), std::string::npos) << text;
}

TEST(StatusClass, Table) {
  const struct {
    int status;
    const char* want;
  } cases[] = {{200, "2xx"}, {201, "2xx"}, {299, "2xx"}, {304, "3xx"}, {400, "4xx"},  {404, "4xx"},
               {499, "4xx"}, {500, "5xx"}, {503, "5xx"}, {0, "other"}, {99, "other"}, {600, "other"}};
  for (const auto& c : cases) EXPECT_EQ(StatusClass(c.status), c.want) << c.status;
}

// Real requests over loopback through a router: the label is the route
// pattern, never the path as sent, and answers taken over with defer are
// counted when they are finished. Both ways of timing: one wrapper around the
// whole router, and one per route given to a server that routes itself.
class InstrumentedRouter : public ::testing::TestWithParam<bool> {};

TEST_P(InstrumentedRouter, LabelsByRoutePatternAndStatusClass) {
  const bool per_route = GetParam();
  DurationHistogram h("req_seconds", "Test.", {"route", "status"});
  auto router = std::make_shared<net::Router>();
  router->Handle("GET /v1/releases/{id}", [](net::Request& req, net::Response& resp) {
    resp.status = req.PathValue("id") == "missing" ? 404 : 200;
  });
  router->Handle("POST /v1/boom", [](net::Request&, net::Response& resp) { resp.status = 503; });
  std::mutex finishers_mu;
  std::vector<std::thread> finishers;
  router->Handle("POST /v1/releases", [&](net::Request& req, net::Response& resp) {
    if (!req.defer) {
      resp.status = 500;
      return;
    }
    std::shared_ptr<net::DeferredResponse> later = req.defer();
    resp.status = 500;               // ignored: the deferred answer is the one sent
    if (req.body == "drop") return;  // never finished: the connection answers 500
    std::lock_guard lk(finishers_mu);
    finishers.emplace_back([later] { later->Finish([](net::Response& r) { r.status = 201; }); });
  }, net::RunOn::kIoThread);
  net::ServerOptions opts;
  std::unique_ptr<net::testing::TestServer> owned;
  if (per_route) {
    router->WrapAll([&h](const std::string& label, net::Handler inner) {
      return InstrumentRoute(label, std::move(inner), h);
    });
    owned = std::make_unique<net::testing::TestServer>(std::shared_ptr<const net::Router>(router), opts);
  } else {
    opts.run_inline = [](const net::Request& r) { return r.method == "POST" && r.path == "/v1/releases"; };
    owned = std::make_unique<net::testing::TestServer>(
        InstrumentHandler([router](net::Request& q, net::Response& r) { router->Serve(q, r); }, h), opts);
  }
  net::testing::TestServer& srv = *owned;

  const struct {
    std::string request;
    int want_status;
  } requests[] = {
      {"GET /v1/releases/0123456789abcdef HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /v1/releases/fedcba9876543210 HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /v1/releases/missing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /nowhere/abc HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"DELETE /v1/releases/abc HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"POST /v1/boom HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 503},
      {"POST /v1/releases HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", 201},
      {"POST /v1/releases HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ndrop", 500},
  };
  for (const auto& r : requests) {
    net::testing::RawConn c(srv.Port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(r.request));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp.has_value()) << r.request;
    EXPECT_EQ(resp->status, r.want_status) << r.request;
  }
  {
    std::lock_guard lk(finishers_mu);
    for (auto& t : finishers) t.join();
  }

  std::string text;
  h.Render(text);
  auto fam = ParseFamily(text, "req_seconds");
  const std::map<std::string, std::uint64_t> want = {
      {R"(route="GET /v1/releases/{id}",status="2xx")", 2},
      {R"(route="GET /v1/releases/{id}",status="4xx")", 1},
      {R"(route="unmatched",status="4xx")", 2},
      {R"(route="POST /v1/boom",status="5xx")", 1},
      {R"(route="POST /v1/releases",status="2xx")", 1},
      {R"(route="POST /v1/releases",status="5xx")", 1},
  };
  std::map<std::string, std::uint64_t> got;
  for (const auto& [labels, s] : fam) {
    ExpectWellFormed(s);
    got[labels] = s.count.value_or(0);
  }
  EXPECT_EQ(got, want) << text;
  // No ID sent in a path makes it into a label.
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.find("missing"), std::string::npos);
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Timing, InstrumentedRouter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "PerRoute" : "WholeRouter"; });

}  // namespace
}  // namespace tolvek::service
