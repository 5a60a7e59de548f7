// The ways the attestation-service verifier reaches the network: POST a
// body to a URL (or GET the key set) and get the status and (capped) body
// back. The service passes its HTTP client; tests pass canned answers.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tolvek::attest {

struct FetchResponse {
  int status = 0;
  std::string body;             // at most the cap asked for
  bool body_truncated = false;  // the peer sent more than the cap
  std::string retry_after;      // the Retry-After header as sent; "" when absent
  std::string cache_control;    // the Cache-Control header as sent; "" when absent
};

// An error of this kind means the request could not even be built (an
// unusable URL); any other error is a transport failure (connection, time
// limit, cancellation, reading the body).
inline constexpr const char* kFetchBadRequest = "bad-request";

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Redirects are never followed: a 3xx is an answer like any other. `ctx`
  // bounds and cancels the whole exchange; bytes of the body past `max_body`
  // are not read.
  virtual Result<FetchResponse> Post(const std::string& url, const std::string& content_type, std::string body,
                                     const Context& ctx, std::size_t max_body) const = 0;
};

// GET of a document (the attestation service's key set), with the same
// rules as Fetcher::Post: no redirects, `ctx` bounds the whole exchange,
// bytes past `max_body` are not read.
class Getter {
 public:
  virtual ~Getter() = default;
  virtual Result<FetchResponse> Get(const std::string& url, const Context& ctx, std::size_t max_body) const = 0;
};

}  // namespace tolvek::attest
