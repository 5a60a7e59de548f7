#include "service/broker_client.h"

#include <chrono>
#include <utility>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/secure.h"
#include "service/histogram.h"

namespace tolvek::service {
namespace {

// Reads "token" and "access_token" out of the broker's answer. An empty or
// absent member reads as "". A JSON null document carries no members at all.
Status ParseTokenResponse(std::string_view body, std::string* token, std::string* access_token) {
  auto parsed = json::ParseAll(body);
  if (!parsed) return Fail(Error::Wrap("broker response", std::move(parsed.error())));
  boost::json::value& doc = *parsed;
  Status st = Ok();
  if (!doc.is_null()) {
    json::ObjectDecoder d("brokerTokenResponse");
    d.String("token", token).String("access_token", access_token);
    st = d.Decode(doc, /*strict=*/false);
  }
  // The parser keeps its own copy of the token.
  json::WipeStrings(doc);
  if (!st) return Fail(Error::Wrap("broker response", std::move(st.error())));
  return Ok();
}

}  // namespace

std::string BrokerTokenRequestJson(const attest::ReleaseRequest& req) {
  json::Writer w;
  w.BeginObject();
  w.Member("namespace", req.ns);
  w.Member("agent", req.agent);
  w.Member("session", req.session);
  w.Member("user", req.user);
  // The broker tells "no scopes requested" (null) from "no scopes" ([]). A
  // request that carries scopes is never sent as null, whatever its flag says.
  if (req.scopes_null && req.scopes.empty()) {
    w.Key("scopes");
    w.Null();
  } else {
    w.MemberStrings("scopes", req.scopes);
  }
  w.Member("tier", req.tier);
  w.MemberInt("ttlSeconds", req.ttl_seconds);
  const attest::ReleaseLineage& l = *req.lineage;
  if (!l.groups.empty()) w.MemberStrings("groups", l.groups);
  if (!l.principal_verified.empty()) w.Member("principalVerified", l.principal_verified);
  if (!l.parent_session.empty()) w.Member("parentSession", l.parent_session);
  if (!l.fork_root.empty()) w.Member("forkRoot", l.fork_root);
  if (!l.inherited_taints.empty()) w.MemberStrings("inheritedTaints", l.inherited_taints);
  w.EndObject();
  return w.Take();
}

Result<SecretBytes> MintToken(const net::HttpClient& client, const std::string& broker_url,
                              const std::string& broker_token, const attest::ReleaseRequest& req,
                              const Context& ctx) {
  net::ClientRequest creq;
  creq.method = "POST";
  creq.url = broker_url + std::string(kBrokerTokenPath);
  creq.body = BrokerTokenRequestJson(req);
  creq.headers.emplace_back("Content-Type", "application/json");
  creq.headers.emplace_back("Authorization", "Bearer " + broker_token);
  // The header copy of the shared bearer token is gone once the call returns.
  ScopeExit wipe_auth([&creq] { Wipe(creq.headers.back().second); });

  const auto started = std::chrono::steady_clock::now();
  auto resp = client.Do(creq, ctx, kBrokerMaxResponseBytes);
  BrokerRequestDurations().Observe({}, std::chrono::steady_clock::now() - started);
  if (!resp) return Fail(std::move(resp.error()));

  std::string token;
  std::string access_token;
  ScopeExit wipe_body([&] {
    Wipe(resp->body);
    Wipe(token);
    Wipe(access_token);
  });

  if (resp->status < 200 || resp->status > 299) {
    return Fail("broker status " + std::to_string(resp->status));
  }
  // A body cut at the limit is simply parsed as far as it goes, and fails there.
  if (auto st = ParseTokenResponse(resp->body, &token, &access_token); !st) {
    return Fail(std::move(st.error()));
  }
  const std::string& chosen = !token.empty() ? token : access_token;
  if (chosen.empty()) return Fail("broker response has no token");
  return SecretBytes(AsBytes(chosen));
}

}  // namespace tolvek::service
