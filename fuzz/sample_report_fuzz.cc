// Fuzzes the sample verifier with a fixed key: the input is used once as the
// signed document itself (Evidence.report) and once as a payload that is
// correctly signed, so the payload reader and the later checks are reached.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "attest/sample_verifier.h"
#include "base/context.h"
#include "base/log.h"

namespace {

using namespace tolvek;
using namespace tolvek::attest;

struct Fixture {
  Ed25519PrivateKey key;
  std::unique_ptr<SampleVerifier> verifier;
  Evidence base;
  std::shared_ptr<Context> ctx = Context::Background();

  Fixture() {
    const Bytes seed(32, 0x5a);
    key = Ed25519PrivateKey::FromSeed(seed).value();
    auto quiet = std::make_shared<Logger>([](std::string_view) {});
    verifier = NewSampleVerifier(key.PublicKeyBytes(), quiet).value();
    verifier->now = [] { return Time::FromUnix(1900000000, 0); };
    base.tee_type = "sample";
    base.runtime_data.ephemeral_pub_key = Bytes(32, 0x42);
    base.runtime_data.nonce = "fuzz-nonce-0123456789";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  std::span<const std::uint8_t> in(data, size);

  Evidence ev = f.base;
  ev.report.assign(in.begin(), in.end());
  (void)f.verifier->Verify(*f.ctx, ev, f.base.runtime_data.nonce);

  (void)ParseSampleReport(in);
  if (auto signed_doc = SignSample(f.key, in)) {
    ev.report = std::move(*signed_doc);
    auto claims = f.verifier->Verify(*f.ctx, ev, f.base.runtime_data.nonce);
    if (claims && claims->tee != "sample") __builtin_trap();
  }
  return 0;
}
