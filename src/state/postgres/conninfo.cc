#include "state/postgres/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/scope_exit.h"
#include "base/secure.h"

namespace tolvek::state::postgres {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value texts of the password keywords (those libpq never displays) as
// the key=value form spells them: quoted or not, escapes kept. Follows libpq's
// own tokenising; a string it would refuse is refused before this matters.
void RawKeyValueSecrets(std::string_view s, const std::vector<std::string>& secret_keys, Redactor& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t key_start = i;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=') ++i;
    const std::string_view key = s.substr(key_start, i - key_start);
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t value_start = i;
    std::size_t inner_start = i, inner_end;
    if (i < s.size() && s[i] == '\'') {
      inner_start = ++i;
      while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
      inner_end = std::min(i, s.size());
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !IsSpace(s[i])) i += s[i] == '\\' ? 2 : 1;
      i = std::min(i, s.size());
      inner_end = i;
    }
    if (std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end()) {
      out.Add(s.substr(value_start, i - value_start));
      out.Add(s.substr(inner_start, inner_end - inner_start));
    }
  }
}

constexpr std::string_view kUriPrefixes[] = {"postgresql://", "postgres://"};

std::string_view UriBody(std::string_view dsn) {
  for (std::string_view p : kUriPrefixes) {
    if (dsn.starts_with(p)) return dsn.substr(p.size());
  }
  return {};
}

bool IsUri(std::string_view dsn) {
  return std::any_of(std::begin(kUriPrefixes), std::end(kUriPrefixes),
                     [&](std::string_view p) { return dsn.starts_with(p); });
}

// Where libpq's URI parser takes the hosts to begin: after "user[:password]@"
// when an "@" comes before any "/".
std::size_t UriHostStart(std::string_view body) {
  const std::size_t p = body.find_first_of("@/");
  return p != std::string_view::npos && body[p] == '@' ? p + 1 : 0;
}

// libpq reads user information up to the first "@" or "/": a password with
// an unencoded "@" leaves the rest of it in the host list, one with a "/"
// turns it into a host and port and its rest into the database name. Either
// way an "@" is left between the hosts' start and the query, where no valid
// URI has one (a database name spells it "%40").
bool MalformedUri(std::string_view body) {
  const std::size_t start = UriHostStart(body);
  const std::size_t query = body.find('?', start);
  return body.substr(start, query == std::string_view::npos ? std::string_view::npos : query - start).find('@') !=
         std::string_view::npos;
}

// The password spellings of a URI as written: the one in the user
// information and those of query parameters named like a password keyword.
void RawUriSecrets(std::string_view body, const std::vector<std::string>& secret_keys, Redactor& out) {
  const std::size_t host_start = UriHostStart(body);
  if (host_start > 0) {
    const std::string_view userinfo = body.substr(0, host_start - 1);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out.Add(userinfo.substr(colon + 1));
    }
  }
  const std::size_t query = body.find('?', host_start);
  if (query == std::string_view::npos) return;
  std::string_view rest = body.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = param.substr(0, eq);
    // A keyword may itself be percent-encoded; any spelling of one that is
    // not plain ASCII letters is treated as a password to be safe.
    const bool plain = std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!plain || std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end()) {
      out.Add(param.substr(eq + 1));
    }
  }
}

bool ValidPortList(std::string_view ports) {
  while (true) {
    const std::size_t comma = ports.find(',');
    const std::string_view one = ports.substr(0, comma);
    if (!std::all_of(one.begin(), one.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (one.size() > 5) return false;
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const {
    for (PQconninfoOption* p = o; p->keyword != nullptr; ++p) {
      if (p->val != nullptr) Wipe(p->val, std::strlen(p->val));
    }
    PQconninfoFree(o);
  }
};

}  // namespace

Redactor::~Redactor() {
  for (std::string& s : secrets_) Wipe(s);
}

void Redactor::Add(std::string_view secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::Apply(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const std::string& s : secrets_) {
      if (text.substr(i).starts_with(s)) {
        out += kRedacted;
        i += s.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

ConnInfo::~ConnInfo() {
  for (std::string& v : values_) Wipe(v);
}

void ConnInfo::Seal() {
  keyword_ptrs_.clear();
  value_ptrs_.clear();
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    keyword_ptrs_.push_back(keywords_[i].c_str());
    value_ptrs_.push_back(values_[i].c_str());
  }
  keyword_ptrs_.push_back(nullptr);
  value_ptrs_.push_back(nullptr);
}

Result<std::shared_ptr<const ConnInfo>> ParseConnInfo(std::string_view dsn, const SessionSettings& session) {
  if (IsUri(dsn) && MalformedUri(UriBody(dsn))) return Fail(std::string(kInvalidConnInfo));

  std::string text(dsn);
  ScopeExit wipe_text([&] { Wipe(text); });
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> opts(PQconninfoParse(text.c_str(), &err));
  if (err != nullptr) {
    Wipe(err, std::strlen(err));
    PQfreemem(err);
  }
  if (!opts) return Fail(std::string(kInvalidConnInfo));

  std::shared_ptr<ConnInfo> info(new ConnInfo());
  std::vector<std::string> secret_keys;
  std::string operator_options;
  bool has_options = false;
  auto set = [&](std::string_view key) {
    for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
      if (key == o->keyword) return o->val != nullptr;
    }
    return false;
  };
  for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    const bool secret = o->dispchar != nullptr && std::strchr(o->dispchar, '*') != nullptr;
    if (secret) secret_keys.emplace_back(o->keyword);
    if (o->val == nullptr) continue;
    if (secret) info->redactor_.Add(o->val);
    if (std::strcmp(o->keyword, "port") == 0 && !ValidPortList(o->val)) return Fail(std::string(kInvalidConnInfo));
    if (std::strcmp(o->keyword, "options") == 0) {
      operator_options = o->val;
      has_options = true;
      continue;
    }
    info->keywords_.emplace_back(o->keyword);
    info->values_.emplace_back(o->val);
  }
  if (IsUri(dsn)) {
    RawUriSecrets(UriBody(dsn), secret_keys, info->redactor_);
  } else {
    RawKeyValueSecrets(dsn, secret_keys, info->redactor_);
  }

  // The operator's options come last, so that their "-c" settings win.
  if (!has_options) {
    if (const char* env = std::getenv("PGOPTIONS"); env != nullptr) operator_options = env;
  }
  std::string options = "-c idle_in_transaction_session_timeout=" +
                        std::to_string(session.idle_in_transaction_timeout.count()) +
                        " -c lock_timeout=" + std::to_string(session.lock_timeout.count()) +
                        " -c tcp_keepalives_idle=" + std::to_string(session.keepalives_idle_seconds) +
                        " -c tcp_keepalives_interval=" + std::to_string(session.keepalives_interval_seconds) +
                        " -c tcp_keepalives_count=" + std::to_string(session.keepalives_count) +
                        " -c tcp_user_timeout=" + std::to_string(session.tcp_user_timeout.count());
  if (!operator_options.empty()) options += " " + operator_options;
  Wipe(operator_options);
  info->keywords_.emplace_back("options");
  info->values_.push_back(std::move(options));

  const std::pair<const char*, std::string> client[] = {
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(session.keepalives_idle_seconds)},
      {"keepalives_interval", std::to_string(session.keepalives_interval_seconds)},
      {"keepalives_count", std::to_string(session.keepalives_count)},
      {"tcp_user_timeout", std::to_string(session.tcp_user_timeout.count())},
  };
  for (const auto& [key, value] : client) {
    if (set(key)) continue;
    info->keywords_.emplace_back(key);
    info->values_.push_back(value);
  }
  info->Seal();
  return std::shared_ptr<const ConnInfo>(std::move(info));
}

}  // namespace tolvek::state::postgres
