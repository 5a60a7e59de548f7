#include <gtest/gtest.h>

#include "service/run.h"

namespace tolvek::service {
namespace {

// Only answers that never wait may run on the I/O threads; anything that may
// reach a store, a verifier or the broker must go to a handler thread.
TEST(ServedInline, RoutesThatNeverWait) {
  struct Case {
    const char* method;
    const char* path;
    bool memory_only;
    bool local_journal;
    bool want;
  };
  const Case cases[] = {
      {"GET", "/healthz", false, false, true},
      {"HEAD", "/version", false, false, true},
      // Readiness reads what the store and the verifier last said, never waits on them.
      {"GET", "/readyz", false, false, true},
      {"GET", "/readyz", false, true, true},
      {"POST", "/readyz", false, false, false},
      {"POST", "/healthz", true, false, false},
      {"POST", "/v1/releases", true, false, true},
      {"POST", "/v1/releases", false, false, false},
      {"GET", "/v1/releases/r-1", true, false, true},
      {"HEAD", "/v1/releases/r-1", true, false, true},
      {"GET", "/v1/releases/r-1", false, false, false},
      {"POST", "/v1/releases/r-1/attest", true, false, false},
      {"GET", "/v1/releases/r-1/attest", true, false, false},
      {"GET", "/v1/releases/", true, false, false},
      {"POST", "/v1/renewals/n-1", true, false, false},
      {"GET", "/v1/renewals/n-1/challenge", true, false, false},
      {"GET", "/metrics", true, false, false},
      // With the local journal only registration, which answers later.
      {"POST", "/v1/releases", false, true, true},
      {"GET", "/healthz", false, true, true},
      {"GET", "/v1/releases/r-1", false, true, false},
      {"POST", "/v1/releases/r-1/attest", false, true, false},
      {"GET", "/metrics", false, true, false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(ServedInline(r, c.memory_only, c.local_journal), c.want)
        << c.method << " " << c.path << " memory_only=" << c.memory_only << " local_journal=" << c.local_journal;
  }
}

}  // namespace
}  // namespace tolvek::service
