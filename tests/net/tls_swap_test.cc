// A new certificate and key for a listener that serves: new connections get
// it, the checks are those of the start, and a plain listener refuses it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/file_read.h"
#include "net/http.h"
#include "net_test_util.h"

namespace tolvek::net {
namespace {

using testing::TempDir;
using testing::TestCert;
using testing::TestServer;

// Timeout for each client request made in this file.
constexpr auto kGuard = std::chrono::seconds(10);

// Builds a server context from files on disk: the certificate is read as ordinary text, the key
// through ReadSecretFile. Both paths are passed along so error messages can name them, and any
// read failure becomes one test message.
Result<std::shared_ptr<const TlsServerContext>> ContextOf(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadWholeFile(cert_file);
  auto key = ReadSecretFile(key_file);
  if (!cert || !key) return Fail("test: cannot read the TLS files");
  return TlsServerContext::FromPem(*cert, key->span(), cert_file, key_file);
}

// Whether a fresh client that trusts only `ca` completes a request.
bool Trusted(const TestServer& srv, const std::string& ca) {
  // A new client per call means each check starts its own connection, and so its own handshake.
  HttpClient client(ClientOptions{.timeout = kGuard, .ca_file = ca});
  auto r = client.Do(ClientRequest{.url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/"},
                     *Context::Background(), 1024);
  return r.has_value() && r->status == 200;
}

void Ok200(Request&, Response& resp) { resp.status = 200; }

TEST(TlsSwap, NewConnectionsGetTheNewCertificate) {
  TempDir dir;
  auto first = testing::MakeSelfSignedCert(dir, "first");
  auto second = testing::MakeSelfSignedCert(dir, "second");
  ASSERT_TRUE(first && second);
  ServerOptions opts;
  opts.tls_cert_file = first->cert_file;
  opts.tls_key_file = first->key_file;
  TestServer srv(Ok200, opts);
  ASSERT_TRUE(Trusted(srv, first->cert_file));
  ASSERT_FALSE(Trusted(srv, second->cert_file));

  auto ctx = ContextOf(second->cert_file, second->key_file);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  // On a listener serving TLS, SwapTls accepts a context that FromPem built.
  ASSERT_TRUE(srv.Server().SwapTls(*ctx));
  EXPECT_TRUE(Trusted(srv, second->cert_file));
  EXPECT_FALSE(Trusted(srv, first->cert_file));
}

TEST(TlsSwap, MaterialIsCheckedAsAtStart) {
  TempDir dir;
  auto a = testing::MakeSelfSignedCert(dir, "a");
  auto b = testing::MakeSelfSignedCert(dir, "b");
  ASSERT_TRUE(a && b);
  struct Case {
    std::string cert, key, want;
  };
  // Three cases: a mismatched pair, a key file used as the certificate, and a certificate used as
  // the key. Only the start of each message is compared, because the text after it is not fixed.
  for (const Case& c : {
           Case{a->cert_file, b->key_file,
                "tls: private key in " + b->key_file + " does not match the certificate in " + a->cert_file},
           Case{a->key_file, a->key_file, "tls: failed to load certificate from " + a->key_file},
           Case{a->cert_file, a->cert_file, "tls: failed to load private key from " + a->cert_file},
       }) {
    auto ctx = ContextOf(c.cert, c.key);
    ASSERT_FALSE(ctx) << c.cert << " " << c.key;
    EXPECT_TRUE(ctx.error().Message().starts_with(c.want)) << ctx.error().Message();
  }
}

TEST(TlsSwap, PlainListenerRefusesAndASwapBeforeListenIsKept) {
  TempDir dir;
  auto a = testing::MakeSelfSignedCert(dir, "a");
  auto b = testing::MakeSelfSignedCert(dir, "b");
  ASSERT_TRUE(a && b);
  auto ctx = ContextOf(b->cert_file, b->key_file);
  ASSERT_TRUE(ctx) << ctx.error().Message();

  TestServer plain(Ok200);
  // A listener started without TLS files refuses any context.
  EXPECT_FALSE(plain.Server().SwapTls(*ctx));

  // A reload during the start may swap before the listener loads its files:
  // the swapped context is the newer one and stays.
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.tls_cert_file = a->cert_file;
  opts.tls_key_file = a->key_file;
  HttpServer early(opts, Ok200);
  // The swap happens before Listen. The client below trusts only b, so a 200 shows that Listen
  // kept the swapped context instead of loading a's files.
  ASSERT_TRUE(early.SwapTls(*ctx));
  ASSERT_TRUE(early.Listen());
  std::thread serving([&] { (void)early.Serve(); });
  HttpClient client(ClientOptions{.timeout = kGuard, .ca_file = b->cert_file});
  auto r = client.Do(ClientRequest{.url = "https://127.0.0.1:" + std::to_string(early.Port()) + "/"},
                     *Context::Background(), 1024);
  EXPECT_TRUE(r && r->status == 200) << (r ? std::to_string(r->status) : r.error().Message());
  (void)early.Shutdown(std::chrono::seconds(5));
  serving.join();
}

}  // namespace
}  // namespace tolvek::net
