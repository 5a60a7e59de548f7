/*
 * Checks which -listen values are accepted when the server must stay on loopback, and how
 * BoundAddress writes the bound port back into such a value. A value needs both a host and a port,
 * the port must be a decimal no greater than 65535, and the host must be a loopback IPv4 address,
 * localhost, ::1 or a v4-mapped loopback address.
 */
#include "net/loopback_serve.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek::net {
namespace {

TEST(CheckLoopbackListen, AcceptsLoopbackOnlyWithAPort) {
  struct Case {
    std::string listen;
    std::string error;  // empty: accepted
  };
  // Each rejection quotes the value exactly as given, so the expected text must match it byte for
  // byte. 65536 is one past the largest accepted port.
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"127.5.6.7:8081", ""},
      {"localhost:65535", ""},
      {"[::1]:8081", ""},
      {"[::ffff:127.0.0.1]:9", ""},
      {"127.0.0.1", "-listen \"127.0.0.1\": missing port"},
      {"127.0.0.1:", "-listen \"127.0.0.1:\": invalid port"},
      {"127.0.0.1:65536", "-listen \"127.0.0.1:65536\": invalid port"},
      {"127.0.0.1:8o", "-listen \"127.0.0.1:8o\": invalid port"},
      {":0", "-listen \":0\": an empty host means every address"},
      {"0.0.0.0:0", "-listen \"0.0.0.0:0\": not a loopback address"},
      {"[::]:0", "-listen \"[::]:0\": not a loopback address"},
      {"[::ffff:10.0.0.1]:9", "-listen \"[::ffff:10.0.0.1]:9\": not a loopback address"},
      {"10.1.2.3:8081", "-listen \"10.1.2.3:8081\": not a loopback address"},
      {"example.com:8081", "-listen \"example.com:8081\": not a loopback address"},
  };
  for (const Case& c : cases) {
    Status st = CheckLoopbackListen(c.listen);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.listen << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a status that succeeded.
      ASSERT_FALSE(st) << c.listen;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(BoundAddress, BracketsIPv6Hosts) {
  // The host is kept as written and only the port is replaced. For example, "[::1]:0" with 8081
  // gives "[::1]:8081", keeping the brackets around the IPv6 host.
  EXPECT_EQ(BoundAddress("127.0.0.1:0", 8081), "127.0.0.1:8081");
  EXPECT_EQ(BoundAddress("[::1]:0", 8081), "[::1]:8081");
  EXPECT_EQ(BoundAddress("localhost:0", 9), "localhost:9");
}

}  // namespace
}  // namespace tolvek::net
