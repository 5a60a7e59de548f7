/*
 * Builds, signs and checks sample attestation evidence, whose report is a JSON object holding a
 * payload and an Ed25519 signature over it. BuildSampleEvidence renders a SampleReport with
 * SampleReportJson, wraps it with SignSample and fills the binding fields. SampleVerifier::Verify
 * reverses this: it checks the TEE type and binding, reads the wrapper, verifies the signature
 * over the raw payload, then parses the payload and checks version, age and report data before
 * returning Claims. NewSampleVerifier sets the max_age and now members that Verify reads.
 */
#include "attest/sample_verifier.h"

#include "base/json.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

constexpr Duration kMaxFutureSkew = std::chrono::seconds(60);

struct SignedSample {
  Bytes payload;
  Bytes signature;
};

Status ReadSignedSample(std::span<const std::uint8_t> report, SignedSample& out) {
  auto doc = json::ParseAll(AsChars(report));
  if (!doc) return std::unexpected(doc.error());
  json::ObjectDecoder d("signedSample");
  d.Bytes("payload", &out.payload).Bytes("signature", &out.signature);
  // Decoded laxly, so extra members in the wrapper are ignored.
  return d.Decode(*doc, /*strict=*/false);
}

}  // namespace

Result<SampleReport> ParseSampleReport(std::span<const std::uint8_t> payload) {
  auto doc = json::ParseAll(AsChars(payload));
  if (!doc) return std::unexpected(doc.error());
  SampleReport r;
  r.version.clear();  // an absent version reads as empty, not as the current one
  json::ObjectDecoder d("SampleReport");
  d.String("version", &r.version)
      .String("measurement", &r.measurement)
      .Bool("debug", &r.debug)
      .Uint64("svn", &r.svn)
      .Bytes("reportData", &r.report_data)
      .Int64("issuedAt", &r.issued_at);
  // Lax decoding: unknown payload members are ignored, and absent ones keep their defaults.
  if (auto s = d.Decode(*doc, /*strict=*/false); !s) return std::unexpected(s.error());
  return r;
}

std::string SampleReportJson(const SampleReport& r) {
  json::Writer w;
  w.BeginObject();
  w.Member("version", r.version);
  w.Member("measurement", r.measurement);
  w.MemberBool("debug", r.debug);
  w.MemberUint("svn", r.svn);
  w.Key("reportData");
  // An empty reportData is written as null.
  if (r.report_data.empty()) {
    w.Null();
  } else {
    w.Bytes(r.report_data);
  }
  w.MemberInt("issuedAt", r.issued_at);
  w.EndObject();
  return w.Take();
}

// Signs the payload bytes exactly as passed, then carries them with the signature as byte members
// of a small JSON object, whose text is returned as bytes.
Result<Bytes> SignSample(const Ed25519PrivateKey& key, std::span<const std::uint8_t> payload) {
  auto sig = key.Sign(payload);
  if (!sig) return std::unexpected(sig.error());
  json::Writer w;
  w.BeginObject();
  w.MemberBytes("payload", payload);
  w.MemberBytes("signature", *sig);
  w.EndObject();
  std::string text = w.Take();
  return Bytes(text.begin(), text.end());
}

Result<Evidence> BuildSampleEvidence(const Ed25519PrivateKey& key, std::string_view nonce,
                                     std::span<const std::uint8_t> ephemeral_pub, SampleReport r) {
  Bytes binding = ReportData(nonce, ephemeral_pub);
  // A caller-supplied report_data is kept in the signed payload; only an empty one is replaced by
  // the binding, while ev.report_data always gets the binding.
  if (r.report_data.empty()) r.report_data = binding;
  std::string payload = SampleReportJson(r);
  auto report = SignSample(key, AsBytes(payload));
  if (!report) return std::unexpected(report.error());
  Evidence ev;
  ev.tee_type = "sample";
  ev.report = std::move(*report);
  ev.report_data = std::move(binding);
  ev.runtime_data.ephemeral_pub_key.assign(ephemeral_pub.begin(), ephemeral_pub.end());
  ev.runtime_data.nonce = std::string(nonce);
  return ev;
}

SampleVerifier::SampleVerifier(Ed25519PublicKey pub, std::shared_ptr<const Logger> log)
    : pub_(std::move(pub)), log_(log ? std::move(log) : DefaultLogger()) {}

Result<Claims> SampleVerifier::Verify(const Context& /*ctx*/, const Evidence& ev,
                                      const std::string& expected_nonce) const {
  // Warns on every call, before any check.
  log_->Warn(kSampleVerifyWarning);

  if (ev.tee_type != "sample") {
    return FailReason(kTee, "sample verifier only accepts tee=sample, got " + Quote(ev.tee_type));
  }
  // The binding is checked before the report is read, and is kept for the report-data comparison
  // at the end.
  auto binding = CheckBinding(expected_nonce, ev);
  if (!binding) return std::unexpected(binding.error());

  SignedSample signed_sample;
  if (auto s = ReadSignedSample(ev.report, signed_sample); !s) {
    return FailReason(kMalformed, "sample report: " + s.error().Message());
  }
  // The signature covers the payload bytes as carried, before any reading.
  if (!pub_.Verify(signed_sample.payload, signed_sample.signature)) {
    return FailReason(kSignature, "sample report signature invalid");
  }
  auto rep = ParseSampleReport(signed_sample.payload);
  if (!rep) return FailReason(kMalformed, "sample payload: " + rep.error().Message());
  if (rep->version != kSampleReportVersion) {
    return FailReason(kMalformed, "unknown sample report version " + Quote(rep->version));
  }

  // age is negative for a future issuedAt, and up to 60 s ahead is accepted; with max_age of 5
  // minutes, an issuedAt 90 s ahead or 6 minutes old fails as expired.
  Duration age = now().Sub(Time::FromUnix(rep->issued_at, 0));
  if (age > max_age || age < -kMaxFutureSkew) {
    return FailReason(kExpired, "sample report issued " + FormatDuration(age) + " ago");
  }
  if (auto s = ReportDataMatches(rep->report_data, *binding); !s) return std::unexpected(s.error());

  Claims c;
  c.tee = "sample";
  // Only the measurement goes through NormaliseHex; the other fields pass on as read.
  c.measurement = NormaliseHex(rep->measurement);
  c.debug_enabled = rep->debug;
  c.svn = rep->svn;
  c.report_data = std::move(rep->report_data);
  return c;
}

Result<std::unique_ptr<SampleVerifier>> NewSampleVerifier(std::span<const std::uint8_t> pub,
                                                          std::shared_ptr<const Logger> log) {
  // The size is checked before FromBytes, and both failures give the same message.
  if (pub.size() != kEd25519PublicKeySize) return Fail("attest: bad ed25519 public key");
  auto key = Ed25519PublicKey::FromBytes(pub);
  if (!key) return Fail("attest: bad ed25519 public key");
  return NewSampleVerifier(*key, std::move(log));
}

Result<std::unique_ptr<SampleVerifier>> NewSampleVerifier(const Ed25519PublicKey& pub,
                                                          std::shared_ptr<const Logger> log) {
  if (pub.empty()) return Fail("attest: bad ed25519 public key");
  std::shared_ptr<const Logger> logger = log ? std::move(log) : DefaultLogger();
  auto v = std::make_unique<SampleVerifier>(pub, logger);
  // Verify reads max_age and now, which this factory sets; the constructor leaves them as
  // declared.
  v->max_age = std::chrono::minutes(5);
  v->now = SystemNow;
  logger->Warn(kSampleEnabledWarning);
  return v;
}

}  // namespace tolvek::attest
