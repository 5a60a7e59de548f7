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
    bool want;
  };
  const Case cases[] = {
      {"GET", "/healthz", false, true},
      {"HEAD", "/version", false, true},
      {"POST", "/healthz", true, false},
      {"POST", "/v1/releases", true, true},
      {"POST", "/v1/releases", false, false},
      {"GET", "/v1/releases/r-1", true, true},
      {"HEAD", "/v1/releases/r-1", true, true},
      {"GET", "/v1/releases/r-1", false, false},
      {"POST", "/v1/releases/r-1/attest", true, false},
      {"GET", "/v1/releases/r-1/attest", true, false},
      {"GET", "/v1/releases/", true, false},
      {"POST", "/v1/renewals/n-1", true, false},
      {"GET", "/v1/renewals/n-1/challenge", true, false},
      {"GET", "/metrics", true, false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(ServedInline(r, c.memory_only), c.want) << c.method << " " << c.path << " memory_only=" << c.memory_only;
  }
}

}  // namespace
}  // namespace tolvek::service
