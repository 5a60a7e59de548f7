// Method-and-path routing. The path as sent is split at its slashes first and
// each segment is percent-decoded afterwards, so an encoded slash ("%2F") stays
// inside its segment: "/v1/releases/x%2Fattest" is one ID, never the attest
// route. A "{name}" segment takes any one non-empty segment, its value
// decoded. Dot segments never match: "/v1/releases/./attest" must not reach a
// handler by way of a wildcard, and nothing here resolves them.
#include <algorithm>
#include <set>

#include "net/http.h"
#include "net/http_wire.h"

namespace tolvek::net {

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

void Router::Handle(std::string_view pattern, Handler h) {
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
  // Registering the same method and pattern again replaces the handler.
  for (auto& existing : routes_) {
    if (existing.method == r.method && existing.segments == r.segments) {
      existing.handler = std::move(r.handler);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

void Router::Serve(Request& req, Response& resp) const {
  const std::string& sent = req.raw_path.empty() ? req.path : req.raw_path;
  const bool rooted = !sent.empty() && sent.front() == '/';
  std::vector<std::string> segs;
  bool malformed = false;
  for (std::string_view raw : SplitPath(sent)) {
    if (req.raw_path.empty()) {
      segs.emplace_back(raw);
      continue;
    }
    auto decoded = wire::DecodePath(raw);
    if (!decoded) {
      malformed = true;
      break;
    }
    segs.push_back(std::move(*decoded));
  }
  const bool dotted = std::any_of(segs.begin(), segs.end(), [](std::string_view s) { return s == "." || s == ".."; });
  if (!rooted || dotted || malformed) {
    WritePlain(resp, 404, "404 page not found\n");
    return;
  }

  const Route* best = nullptr;
  int best_method_rank = -1;
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segs.size() && match; ++i) {
      match = IsWildcard(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
    }
    if (!match) continue;

    // 2: the method named exactly; 1: a GET route answering HEAD; 0: any method.
    int method_rank = -1;
    if (r.method.empty()) {
      method_rank = 0;
    } else if (r.method == req.method) {
      method_rank = 2;
    } else if (r.method == "GET" && req.method == "HEAD") {
      method_rank = 1;
    }
    if (method_rank < 0) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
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

  if (best == nullptr) {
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
    return;
  }

  req.path_values.clear();
  req.route = best->pattern;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = best->segments[i];
    if (IsWildcard(seg)) req.path_values[seg.substr(1, seg.size() - 2)] = segs[i];
  }
  if (best->handler) best->handler(req, resp);
}

}  // namespace tolvek::net
