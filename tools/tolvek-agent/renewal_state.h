// The file that carries a renewal from `attest` to `renew`: the renewal ID,
// its deadline and the ephemeral X25519 private key that the release was
// sealed to (a renewal re-attests with that same key). Created 0600, never
// overwritten. Text, one item a line:
//
//   tolvek-agent renewal v1
//   renewalId <64 hex>
//   renewUntil <RFC 3339>
//   ephemeralKey <64 hex>
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/secure.h"
#include "base/time.h"

namespace tolvek::agent {

struct RenewalState {
  std::string renewal_id;
  Time renew_until;
  SecretBytes private_key;  // 32 bytes
  Bytes public_key;         // derived from it
};

Status SaveRenewalState(const std::string& path, const std::string& renewal_id, const Time& renew_until,
                        const SecretBytes& private_key);
// Reads and checks the file; the buffers that held the key are wiped.
Result<RenewalState> LoadRenewalState(const std::string& path);

}  // namespace tolvek::agent
