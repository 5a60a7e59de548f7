// The identity broker client: the service's one call to the component that
// mints identity tokens. A free function, so that the attestation and renewal
// handlers share it without reaching into the Server's internals, and tests can
// drive it against any HTTP server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "attest/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secure.h"
#include "net/http.h"

namespace tolvek::service {

// The broker's token endpoint, appended to the configured base URL.
inline constexpr std::string_view kBrokerTokenPath = "/v1/token";
// At most this much of the broker's answer is read; the rest never is.
inline constexpr std::size_t kBrokerMaxResponseBytes = 1 << 20;

// The request body sent to the broker: the principal's twelve identity members
// as compact JSON (no trailing newline). "scopes" is null when the registration
// had none and [] when it had an empty list; "groups", "principalVerified",
// "parentSession", "forkRoot" and "inheritedTaints" are left out when empty.
// The nonce and the renewal deadline are never sent.
std::string BrokerTokenRequestJson(const attest::ReleaseRequest& req);

// Asks the broker at `broker_url` (a base without trailing slash; the caller
// normalises it) for one token for the principal in `req`, authenticating with
// `broker_token`. Renewals pass a copy of the recorded request with
// `ttl_seconds` set to the lifetime they want.
//
// The exchange ends at the client's own timeout or when `ctx` ends, whichever
// comes first; redirects are never followed, so the bearer token cannot travel
// to another host. Errors:
//   - the client's own errors (unparsable URL, connection refused, timeout,
//     cancellation, TLS), unchanged;
//   - "broker status <code>" for any status outside 200..299;
//   - "broker response: <parser error>" when the (at most 1 MiB) body is not a
//     JSON object with string members "token"/"access_token";
//   - "broker response has no token" when both are empty or absent.
// On success the token ("token", else "access_token") is returned in a buffer
// the caller owns; every intermediate copy has been wiped.
Result<SecretBytes> MintToken(const net::HttpClient& client, const std::string& broker_url,
                              const std::string& broker_token, const attest::ReleaseRequest& req,
                              const Context& ctx);

}  // namespace tolvek::service
