// The outgoing HTTP client on libcurl.
//
// Each call borrows a transfer slot (a multi handle with one easy handle) from
// a small pool and drives it itself, polling in short slices so that the
// caller's context cancels a transfer within a few tens of milliseconds.
// Connections live in each slot's own cache and are reused by the next call
// that borrows the slot; libcurl does not support one connection cache shared
// by threads working concurrently, so only DNS results and TLS sessions are
// shared between slots (with locks).
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_read.h"
#include "base/os_error.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/secure.h"
#include "base/text.h"
#include "net/http.h"
#include "net/http_wire.h"

namespace tolvek::net {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
// Header lines may carry a credential (a bearer token): each is wiped before
// the list is freed.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n != nullptr; n = n->next) {
      if (n->data != nullptr) Wipe(n->data, std::strlen(n->data));
    }
    curl_slist_free_all(l);
  }
};

// libcurl's own copies of what it sends and receives (the request it builds
// with its headers, its receive buffers) are wiped when libcurl frees them:
// a request header may carry a bearer token, an answer a minted token.
void* CurlMalloc(std::size_t n) { return std::malloc(n); }
void CurlFree(void* p) {
  if (p == nullptr) return;
  Wipe(p, malloc_usable_size(p));
  std::free(p);
}
void* CurlRealloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    CurlFree(p);
    return nullptr;
  }
  // Always moves, so the old block is wiped rather than freed in place.
  void* fresh = std::malloc(n);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, std::min(n, malloc_usable_size(p)));
  CurlFree(p);
  return fresh;
}
char* CurlStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}
void* CurlCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

// How long one wait for socket activity lasts before the context is checked.
constexpr int kPollSliceMs = 20;
// Idle slots kept (with their open connections) for later calls. Enough for
// the broker calls of many concurrent attestations: a slot dropped here closes
// its connection, and the next call pays a new TCP (and TLS) handshake.
constexpr std::size_t kMaxIdleSlots = 64;

struct Slot {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// What the curl callbacks fill in during one transfer.
struct Sink {
  ClientResponse* resp = nullptr;
  std::size_t max_body = 0;
  bool headers_done = false;
};


std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * n;
  std::string& body = sink->resp->body;
  const std::size_t room = sink->max_body - std::min(sink->max_body, body.size());
  if (total <= room) {
    // An answer may carry a secret (a minted token) that the caller wipes
    // from the final buffer only: a buffer outgrown here is wiped first.
    AppendWiping(body, std::string_view(data, total));
    return total;
  }
  // More than we keep: take what fits and stop the transfer here.
  AppendWiping(body, std::string_view(data, room));
  sink->resp->body_truncated = true;
  return 0;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Headers& headers = sink->resp->headers;
  if (line.starts_with("HTTP/")) {
    // A new header block (after "100 Continue", for instance).
    headers.clear();
    sink->headers_done = false;
  } else if (line.empty()) {
    sink->headers_done = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += " ";
    headers.back().second += TrimSpace(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return total;
}

// "POST" -> "Post", as request errors name the operation.
std::string OpName(std::string_view method) {
  std::string op = ToLowerAscii(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::string();
  CurlStr holder(v);
  return std::string(v);
}

// The URL for error texts, with any password masked.
std::string Redacted(CURLU* u, const std::string& url) {
  char* pw = nullptr;
  if (curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK || pw == nullptr) return url;
  curl_free(pw);
  std::unique_ptr<CURLU, UrlDeleter> copy(curl_url_dup(u));
  if (!copy || curl_url_set(copy.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return "<url with password>";
  char* out = nullptr;
  if (curl_url_get(copy.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "<url with password>";
  CurlStr holder(out);
  return std::string(out);
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &CurlMalloc, &CurlFree, &CurlRealloc, &CurlStrdup, &CurlCalloc);
  });
}

struct HttpClient::Impl {
  explicit Impl(ClientOptions o) : opts(std::move(o)) {
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    }
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  std::unique_ptr<Slot> Acquire() {
    {
      MutexLock lk(mu);
      if (!idle.empty()) {
        // Most recently used first: its connections are the likeliest alive.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi.reset(curl_multi_init());
    s->easy.reset(curl_easy_init());
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void Release(std::unique_ptr<Slot> s) {
    MutexLock lk(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }

  ClientOptions opts;
  // Declared before the share: its cleanup still takes these locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The share is declared before the slots so that it outlives their handles.
  std::unique_ptr<CURLSH, ShareDeleter> share;
  Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle TOLVEK_GUARDED_BY(mu);
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : HttpClient(ClientOptions{timeout, {}}) {}

HttpClient::HttpClient(ClientOptions opts) : timeout_(opts.timeout) {
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(opts));
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const ClientRequest& req, const Context& ctx, std::size_t max_body) const {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (!wire::IsToken(method)) return Fail("net/http: invalid method " + Quote(method));
  const std::string op = OpName(method);

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("net/http: out of memory");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    return Fail("parse " + Quote(req.url) + ": " + curl_url_strerror(uc));
  }
  const std::string shown = Redacted(url.get(), req.url);
  auto fail = [&](Error cause) { return Fail(Error::Wrap(op + " " + Quote(shown), std::move(cause))); };

  const std::string scheme = ToLowerAscii(UrlPart(url.get(), CURLUPART_SCHEME, 0));
  if (scheme != "http" && scheme != "https") {
    return fail(Error("unsupported protocol scheme " + Quote(scheme)));
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!wire::IsToken(name)) return fail(Error("net/http: invalid header field name " + Quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(Error("net/http: invalid header field value for " + Quote(name)));
    }
    if (EqualFoldAscii(name, "Expect")) has_expect = true;
    // "Name;" is curl's way of sending a header with an empty value. Built
    // at its final size and wiped: the value may be a credential.
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(value.empty() ? ";" : ": ").append(value);
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    Wipe(line);
    if (next == nullptr) return fail(Error("net/http: out of memory"));
    header_list.release();
    header_list.reset(next);
  }
  if (!has_expect) {
    // No "Expect: 100-continue" round trip before a body.
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (next == nullptr) return fail(Error("net/http: out of memory"));
    header_list.release();
    header_list.reset(next);
  }

  auto ctx_error = [&]() {
    return ctx.DeadlineExceeded() ? Error::OfKind("deadline", "context deadline exceeded")
                                  : Error::OfKind("canceled", "context canceled");
  };
  if (ctx.Done()) return fail(ctx_error());

  // The earlier of the client's timeout and the context's deadline.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_.count() > 0) deadline = start + timeout_;
  bool ctx_deadline_first = false;
  if (auto cd = ctx.Deadline(); cd && (!deadline || *cd < *deadline)) {
    deadline = cd;
    ctx_deadline_first = true;
  }

  std::unique_ptr<Slot> slot = impl_->Acquire();
  if (!slot) return fail(Error("net/http: cannot create a transfer"));
  CURL* e = slot->easy.get();
  CURLM* m = slot->multi.get();
  curl_easy_reset(e);

  ClientResponse resp;
  // A body cut off by a failure never reaches the caller, who would wipe it;
  // it is wiped here. (A returned body has been moved out by then.)
  ScopeExit wipe_body([&] { Wipe(resp.body); });
  Sink sink{&resp, max_body, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->opts.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, impl_->opts.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (impl_->share) curl_easy_setopt(e, CURLOPT_SHARE, impl_->share.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - start).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, ms)));
  }
  if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT" || method == "PATCH" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    impl_->Release(std::move(slot));
    return fail(Error("net/http: cannot start the transfer"));
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool multi_failed = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, kPollSliceMs, nullptr);
  }
  if (!cancelled && !multi_failed) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  char* primary_ip = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &primary_ip);
  long primary_port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &primary_port);
  std::string ip = primary_ip != nullptr ? primary_ip : "";
  // An unfinished transfer's connection is closed here, not reused.
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  impl_->Release(std::move(slot));

  if (cancelled) return fail(ctx_error());
  if (multi_failed) return fail(Error("net/http: transfer failed"));
  if (result == CURLE_WRITE_ERROR && resp.body_truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        if (ctx_deadline_first || ctx.DeadlineExceeded()) return fail(Error::OfKind("deadline", "context deadline exceeded"));
        return fail(Error::OfKind("deadline", sink.headers_done
                                                  ? "context deadline exceeded (Client.Timeout or context "
                                                    "cancellation while reading body)"
                                                  : "context deadline exceeded (Client.Timeout exceeded while "
                                                    "awaiting headers)"));
      case CURLE_COULDNT_CONNECT:
        if (os_errno != 0) {
          // The address tried, when curl names it, else the URL's host.
          std::string host = !ip.empty() ? ip : UrlPart(url.get(), CURLUPART_HOST, 0);
          if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
          std::string port = primary_port != 0 ? std::to_string(primary_port)
                                               : UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
          return fail(Error("dial tcp " + host + ":" + port + ": connect: " +
                            ErrnoText(static_cast<int>(os_errno))));
        }
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        return fail(Error("dial tcp: lookup " + UrlPart(url.get(), CURLUPART_HOST, 0) + ": no such host"));
      default:
        break;
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return fail(Error(text));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace tolvek::net
