// The service's view of HTTP: plain request and response values, handlers,
// the router and the server. Handlers run on threads of their own, so a slow
// outside call never stalls other connections; only the routes registered to
// run on the I/O thread (or, for a server given one handler, the requests
// that ServerOptions::run_inline picks) run their handler on the I/O thread
// that read them, and such a handler must never block (it may hand its
// waiting to another thread through Request::defer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tolvek::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

class DeferredResponse;

struct Request {
  Request() = default;
  // With the request's own context from the start (the server's), instead
  // of a fresh background one replaced at once.
  explicit Request(std::shared_ptr<Context> ctx) : context(std::move(ctx)) {}

  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, with query
  std::string path;    // decoded path without query
  // The path as sent (escapes kept), without query; the router matches its
  // segments so that an encoded slash stays inside one segment. Empty: `path`
  // is used.
  std::string raw_path;
  Headers headers;
  // The body as read through the server's body limit; `body_truncated` is true
  // when the client sent more than the limit (the rest is never read).
  std::string body;
  bool body_truncated = false;
  std::string remote;  // "ip:port"
  bool tls = false;
  // Cancelled when the client goes away or the server shuts down hard.
  std::shared_ptr<Context> context = Context::Background();
  // Wildcard values of the matched route pattern, e.g. {"id": "..."}.
  std::map<std::string, std::string> path_values;
  // The pattern of the route that matched ("POST /v1/releases/{id}/attest"),
  // set by the Router; empty when none did.
  std::string route;
  // Set while a handler runs; call it at most once. It takes the answer
  // over, so that the handler can hand its work to another thread and return
  // without waiting for it: the Response the handler wrote is then ignored,
  // and the answer is the one given through the returned object.
  std::function<std::unique_ptr<DeferredResponse>()> defer;

  // First value of a header, names matched without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
  std::string PathValue(const std::string& name) const {
    auto it = path_values.find(name);
    return it == path_values.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces any earlier values of the header.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// An answer taken over with Request::defer. Finish, from any thread and at
// most once, runs `fill` and sends the Response it wrote: on the connection's
// I/O thread, or, for a handler that ran on a handler thread of a plain
// connection, on the thread that calls Finish (so `fill` must be quick and
// must not take a lock that the caller holds). Destroyed without Finish, the
// answer is a 500.
class DeferredResponse {
 public:
  virtual ~DeferredResponse() = default;
  virtual void Finish(std::function<void(Response&)> fill) = 0;
};

namespace detail {
struct PathSegments;  // a request's path split for matching (router.cc)
}  // namespace detail

// Where a route's handler runs. kHandlerThread: a thread of its own, so it
// may block. kIoThread: on the I/O thread that read the request, saving the
// hand-off; such a handler must never block (it may hand its waiting to
// another thread through Request::defer).
enum class RunOn { kHandlerThread, kIoThread };

// Method-and-path routing with one-segment wildcards ("{id}"): unknown paths
// get 404, known paths with another method 405 with Allow; GET also serves HEAD.
// Each route says where its handler runs; the router's own 404 and 405
// answers never block.
class Router {
 public:
  Router();
  // Its own answer refers to its table: neither copied nor moved.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // pattern: "GET /v1/releases/{id}"
  void Handle(std::string_view pattern, Handler h, RunOn where = RunOn::kHandlerThread);
  // Wraps every route's handler, and the router's own answer to a request
  // that no route takes, with `wrap(label, handler)`: the label is the
  // route's pattern, or "" for the router's own answer. For instrumentation;
  // call once all routes are registered.
  void WrapAll(const std::function<Handler(const std::string& label, Handler)>& wrap);

  // The route that takes `req`: sets req.route and req.path_values when one
  // does. `handler` is never null: without a route it is the router's own
  // 404 or 405 answer.
  struct Match {
    const Handler* handler = nullptr;
    RunOn where = RunOn::kIoThread;
  };
  Match Find(Request& req) const;
  // Find, then run the handler here.
  void Serve(Request& req, Response& resp) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" marks a wildcard
    std::string pattern;                // as registered, one space after the method
    Handler handler;
    RunOn where = RunOn::kHandlerThread;
  };
  // The best route for the decoded segments, or null.
  const Route* Best(const std::string& method, const detail::PathSegments& segs) const;
  void Unmatched(Request& req, Response& resp) const;

  std::vector<Route> routes_;
  Handler unmatched_;  // the router's own answer, wrapped by WrapAll
};

// Timeouts of zero or less mean none.
struct ServerOptions {
  std::string listen = ":8082";  // "host:port", ":port" means all addresses
  // From the start of a request (its first byte; for a new connection the
  // accept, TLS handshake included) until its header is complete.
  std::chrono::milliseconds read_header_timeout{5000};
  // From the start of a request until its body is read as far as needed.
  std::chrono::milliseconds read_timeout{30000};
  // For writing one response, from when the handler has returned.
  std::chrono::milliseconds write_timeout{60000};
  // Waiting for the next request on a kept-alive connection (none, the
  // default: the read timeout applies instead).
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_header_bytes = 1 << 20;  // larger headers get 431
  std::size_t body_limit = 1 << 20;  // bytes handed to handlers at most
  std::string tls_cert_file;          // both set: HTTPS
  std::string tls_key_file;
  // Requests for which this returns true run their handler on the I/O thread
  // instead of a handler thread. Only for handlers that never block (the
  // liveness and version answers, or a handler that hands its waiting to
  // another thread through Request::defer): it saves the hand-off to a
  // handler thread (a handler thread sends its own answer on a plain
  // connection; over TLS the answer goes back to the I/O thread as well).
  std::function<bool(const Request&)> run_inline;
  // Threads doing socket I/O; 0 picks a small number from the core count.
  unsigned io_threads = 0;
  // Handler threads at most; requests beyond wait for a free thread.
  std::size_t max_handler_threads = 1024;
  // How long a connection closing after a response keeps draining input so
  // the peer reads the response before a reset (a "lingering close").
  std::chrono::milliseconds linger_timeout{500};
  // Where the server reports what only an operator can act on: a handler that
  // threw and accept failures (ERROR; an accept failure once per distinct
  // cause), TLS handshake failures (WARN, at most one a second, so that a
  // port scanner cannot flood the log). Empty: not reported.
  std::function<void(Level, const std::string&)> error_log;
};

// A server TLS context built from the PEM bytes of a certificate chain and
// its private key, with the settings and checks of the start (TLS 1.2 at
// least, the key matches the certificate). Errors name the files given.
class TlsServerContext {
 public:
  static Result<std::shared_ptr<const TlsServerContext>> FromPem(std::span<const std::uint8_t> cert,
                                                                 std::span<const std::uint8_t> key,
                                                                 const std::string& cert_file,
                                                                 const std::string& key_file);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

 private:
  friend class HttpServer;
  TlsServerContext();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Handler handler);
  // Serves the routes of `routes`: each request is matched once, on the I/O
  // thread that read it, and its handler runs where its route says
  // (ServerOptions::run_inline is not consulted).
  HttpServer(ServerOptions opts, std::shared_ptr<const Router> routes);
  // Shuts down hard if Shutdown did not finish, and returns once every
  // connection is closed and every handler has returned.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads TLS material and binds the listener; errors name the cause
  // ("listen tcp :8082: bind: address already in use").
  Status Listen();
  // New connections are served with `next` from now on; connections already
  // open keep the context they began with. Given before Listen, it is kept
  // rather than what Listen loads. Refused for a server without TLS files.
  Status SwapTls(const std::shared_ptr<const TlsServerContext>& next);
  // The bound port (after Listen), for tests that listen on port 0.
  unsigned short Port() const;
  // Serves until Shutdown (listening first if Listen was not called); returns
  // the listener's error, or the error of kind "server-closed" ("http: Server
  // closed") as soon as Shutdown began. Connections are served by threads of
  // the server's own, not by the caller's.
  Status Serve();
  // Stops accepting, lets requests in progress finish, closes idle
  // connections; gives up after `deadline` with "context deadline exceeded"
  // (kind "deadline"), closing what is left and cancelling the contexts of
  // the requests still running.
  Status Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------------ client --

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;             // at most `max_body` bytes
  bool body_truncated = false;  // the peer sent more than `max_body`

  // First value of a header, names matched without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // bounds the whole exchange
  // PEM file of certificates to trust instead of the system roots (private
  // CAs, tests); empty: the system roots.
  std::string ca_file;
};

// libcurl underneath: redirects are never followed, TLS is verified against the
// system roots, connections are reused, the overall timeout bounds the whole
// exchange and the caller's context cancels it.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  explicit HttpClient(ClientOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures (connect, timeout, cancellation) are errors; any HTTP
  // status is a response. `max_body`: bytes of the body kept (the rest is not
  // read beyond what arrived). Error texts follow the common form
  // `Post "<url>": <cause>`; timeouts are of kind "deadline" (the client's
  // own and the context's deadline alike), cancellations of kind "canceled".
  Result<ClientResponse> Do(const ClientRequest& req, const Context& ctx, std::size_t max_body) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  struct Impl;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

// Must run once before any thread starts (curl_global_init).
void GlobalInit();

}  // namespace tolvek::net
