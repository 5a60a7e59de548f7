// Method-and-path routing. The path as sent is split at its slashes first and
// each segment is percent-decoded afterwards, so an encoded slash ("%2F") stays
// inside its segment: "/v1/releases/x%2Fattest" is one ID, never the attest
// route. A "{name}" segment takes any one non-empty segment, its value
// decoded. Dot segments never match: "/v1/releases/./attest" must not reach a
// handler by way of a wildcard, and nothing here resolves them.
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <set>

#include "net/http.h"
#include "net/http_wire.h"

namespace tolvek::net {

namespace detail {

// The segments of the path as sent, each decoded: views into the path where
// a segment holds no escape (nearly always), else into `decoded`. Kept on the
// stack for the usual few segments.
struct PathSegments {
  boost::container::small_vector<std::string_view, 8> views;
  boost::container::small_vector<std::string, 2> decoded;
  std::size_t size() const { return views.size(); }
  std::string_view operator[](std::size_t i) const { return views[i]; }
};

}  // namespace detail

using Segments = detail::PathSegments;

namespace {

bool IsWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// "/" -> {}, "/a/b" -> {"a","b"}, "/a/" -> {"a",""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void WritePlain(Response& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

}  // namespace

Router::Router() : unmatched_([this](Request& req, Response& resp) { Unmatched(req, resp); }) {}

void Router::Handle(std::string_view pattern, Handler h, RunOn where) {
  Route r;
  std::string_view path = pattern;
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  for (auto seg : SplitPath(path)) r.segments.emplace_back(seg);
  r.pattern = r.method.empty() ? std::string(path) : r.method + " " + std::string(path);
  r.handler = std::move(h);
  r.where = where;
  // Registering the same method and pattern again replaces the handler.
  for (auto& existing : routes_) {
    if (existing.method == r.method && existing.segments == r.segments) {
      existing.handler = std::move(r.handler);
      existing.where = where;
      return;
    }
  }
  routes_.push_back(std::move(r));
}

void Router::WrapAll(const std::function<Handler(const std::string& label, Handler)>& wrap) {
  for (auto& r : routes_) r.handler = wrap(r.pattern, std::move(r.handler));
  unmatched_ = wrap(std::string(), std::move(unmatched_));
}

namespace {

// False when the path must not reach any route (not rooted, a dot segment,
// a bad escape).
bool RoutableSegments(const Request& req, Segments& out) {
  const bool as_sent = !req.raw_path.empty();
  const std::string& sent = as_sent ? req.raw_path : req.path;
  if (sent.empty() || sent.front() != '/') return false;
  std::string_view rest(sent);
  rest.remove_prefix(1);
  if (rest.empty()) return true;
  // Decoded segments are kept in `decoded`, which must not move once viewed.
  if (as_sent && rest.find('%') != std::string_view::npos) {
    out.decoded.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1);
  }
  for (;;) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (as_sent && seg.find('%') != std::string_view::npos) {
      auto decoded = wire::DecodePath(seg);
      if (!decoded) return false;
      out.decoded.push_back(std::move(*decoded));
      seg = out.decoded.back();
    }
    if (seg == "." || seg == "..") return false;
    out.views.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool ShapeMatches(const std::vector<std::string>& pattern, const Segments& segs) {
  if (pattern.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (IsWildcard(pattern[i]) ? segs[i].empty() : pattern[i] != segs[i]) return false;
  }
  return true;
}

}  // namespace

const Router::Route* Router::Best(const std::string& method, const Segments& segs) const {
  const Route* best = nullptr;
  int best_method_rank = -1;
  for (const Route& r : routes_) {
    if (!ShapeMatches(r.segments, segs)) continue;
    // 2: the method named exactly; 1: a GET route answering HEAD; 0: any method.
    int method_rank = -1;
    if (r.method.empty()) {
      method_rank = 0;
    } else if (r.method == method) {
      method_rank = 2;
    } else if (r.method == "GET" && method == "HEAD") {
      method_rank = 1;
    }
    if (method_rank < 0) continue;
    if (best == nullptr) {
      best = &r;
      best_method_rank = method_rank;
      continue;
    }
    // The more specific path wins: the first segment where one route has a
    // literal and the other a wildcard decides. Same shape: the method decides.
    int cmp = 0;
    for (std::size_t i = 0; i < segs.size() && cmp == 0; ++i) {
      bool a = IsWildcard(r.segments[i]);
      bool b = IsWildcard(best->segments[i]);
      if (a != b) cmp = a ? -1 : 1;
    }
    if (cmp > 0 || (cmp == 0 && method_rank > best_method_rank)) {
      best = &r;
      best_method_rank = method_rank;
    }
  }
  return best;
}

Router::Match Router::Find(Request& req) const {
  req.route.clear();
  req.path_values.clear();
  Segments segs;
  const Route* best = RoutableSegments(req, segs) ? Best(req.method, segs) : nullptr;
  if (best == nullptr) return Match{&unmatched_, RunOn::kIoThread};
  req.route = best->pattern;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = best->segments[i];
    if (IsWildcard(seg)) req.path_values[seg.substr(1, seg.size() - 2)] = std::string(segs[i]);
  }
  return Match{&best->handler, best->where};
}

void Router::Serve(Request& req, Response& resp) const {
  const Match m = Find(req);
  if (*m.handler) (*m.handler)(req, resp);
}

// No route takes the request: 405 with Allow when routes of other methods
// take its path, else 404.
void Router::Unmatched(Request& req, Response& resp) const {
  Segments segs;
  std::set<std::string> allowed;
  if (RoutableSegments(req, segs)) {
    for (const Route& r : routes_) {
      if (r.method.empty() || !ShapeMatches(r.segments, segs)) continue;
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
    }
  }
  if (allowed.empty()) {
    WritePlain(resp, 404, "404 page not found\n");
    return;
  }
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  WritePlain(resp, 405, "Method Not Allowed\n");
  resp.SetHeader("Allow", std::move(allow));
}

}  // namespace tolvek::net
