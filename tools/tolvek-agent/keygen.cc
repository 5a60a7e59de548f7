// keygen: the files a development run of the service needs. The sample
// signing key plays the hardware (the service gets its public half through
// -sample-dev-pubkey); the response signing key signs the service's answers
// (the agent checks them with the public half); the reference values allow
// exactly one measurement of kind "sample".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attest/hex_rules.h"
#include "attest/key_files.h"
#include "attest/reference_values.h"
#include "base/encoding.h"
#include "base/new_file.h"
#include "base/secure.h"
#include "commands.h"
#include "output.h"

namespace tolvek::agent {

namespace {

constexpr std::size_t kDefaultMeasurementBytes = 48;  // the size of an SNP launch measurement

struct KeyPairPaths {
  std::string priv, pub;
};

Result<KeyPairPaths> WriteKeyPair(const std::string& dir, const std::string& name) {
  auto key = attest::Ed25519PrivateKey::Generate();
  if (!key) return std::unexpected(key.error());
  auto priv_pem = attest::MarshalEd25519PrivatePEM(*key);
  if (!priv_pem) return std::unexpected(priv_pem.error());
  auto pub_pem = attest::MarshalEd25519PublicPEM(key->Public());
  if (!pub_pem) return std::unexpected(pub_pem.error());

  KeyPairPaths p{dir + "/" + name + ".pem", dir + "/" + name + ".pub.pem"};
  if (auto s = WriteNewFile(p.priv, priv_pem->span(), 0600); !s) return std::unexpected(s.error());
  if (auto s = WriteNewFile(p.pub, AsBytes(*pub_pem), 0644); !s) return std::unexpected(s.error());
  return p;
}

}  // namespace

int Keygen(const std::vector<std::string>& args) {
  std::string out;
  std::string measurement;
  FlagSet flags("tolvek-agent keygen");
  flags.String("out", &out, "directory for the key files and reference values (created if missing)");
  flags.String("measurement", &measurement,
               "the one allowed launch measurement, hexadecimal (default: 48 random bytes)");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  if (out.empty()) {
    std::fputs("tolvek-agent keygen: -out is required\n", stderr);
    return 2;
  }

  if (measurement.empty()) {
    auto raw = RandomBytes(kDefaultMeasurementBytes);
    if (!raw) return EmitError("random source: " + raw.error().Message());
    measurement = HexEncode(*raw);
  } else {
    measurement = attest::NormaliseHex(measurement);
    if (!attest::IsHex(measurement)) return EmitError("-measurement must be hexadecimal with an even number of digits");
  }

  std::error_code ec;
  const bool created = std::filesystem::create_directories(out, ec);
  if (ec) return EmitError("create " + out + ": " + ec.message());
  // The directory holds private keys: keep it to its owner when we made it.
  if (created && ::chmod(out.c_str(), 0700) != 0) return EmitError("chmod " + out + ": " + std::strerror(errno));

  auto sample = WriteKeyPair(out, "sample-dev");
  if (!sample) return EmitError(sample.error().Message());
  auto signing = WriteKeyPair(out, "response-signing");
  if (!signing) return EmitError(signing.error().Message());

  attest::ReferenceValues refs;
  refs.allowed_measurements = {measurement};
  refs.allow_debug = false;
  refs.min_svn = 0;
  refs.tee_types = {"sample"};
  json::Writer w;
  attest::WriteJson(w, refs);
  std::string text = w.Take();
  // What the service will read must be what it accepts.
  if (auto parsed = attest::ParseReferenceValues(text); !parsed) {
    return EmitError("reference values: " + parsed.error().Message());
  }
  text.push_back('\n');
  const std::string refs_path = out + "/reference-values.json";
  if (auto s = WriteNewFile(refs_path, AsBytes(text), 0644); !s) return EmitError(s.error().Message());

  Line l("keygen");
  l.W().Member("dir", out);
  l.W().Member("sampleKey", sample->priv);
  l.W().Member("samplePubKey", sample->pub);
  l.W().Member("responseSigningKey", signing->priv);
  l.W().Member("responseSigningPubKey", signing->pub);
  l.W().Member("referenceValues", refs_path);
  l.W().Member("measurement", measurement);
  l.Emit();
  return 0;
}

}  // namespace tolvek::agent
