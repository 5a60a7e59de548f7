#include "service/store_event_compact.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"

namespace tolvek::service {

namespace {

// Reads the strict subset front to back; every method returns false where the
// text leaves it, and the caller gives up on the whole record.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  bool EatWord(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // A string of printable ASCII without escapes; the view points into the text.
  bool Str(std::string_view& out) {
    if (!Eat('"')) return false;
    const std::size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    return false;
  }
  bool Str(std::string& out) {
    std::string_view v;
    if (!Str(v)) return false;
    out.assign(v);
    return true;
  }

  // A member name and its colon.
  bool Key(std::string_view& out) { return Str(out) && Eat(':'); }

  bool Int(std::int64_t& out) {
    const bool neg = Eat('-');
    const std::size_t start = i_;
    std::int64_t v = 0;
    // 18 digits cannot overflow; longer numbers are left to the general reader.
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (i_ - start == 18) return false;
      v = v * 10 + (s_[i_++] - '0');
    }
    const std::size_t digits = i_ - start;
    // A leading zero is refused by JSON itself unless it is the whole number,
    // and "-0" may read as a double.
    if (digits == 0) return false;
    if (s_[start] == '0' && (digits > 1 || neg)) return false;
    // A fraction or exponent makes it a different kind of number.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = neg ? -v : v;
    return true;
  }

  bool Bool(bool& out) {
    if (EatWord("true")) {
      out = true;
      return true;
    }
    if (EatWord("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool TimeValue(Time& out) {
    std::string_view v;
    if (!Str(v)) return false;
    auto t = ParseTime(v);
    if (!t) return false;
    out = *t;
    return true;
  }

  bool BytesValue(Bytes& out) {
    std::string_view v;
    if (!Str(v)) return false;
    auto b = Base64Decode(v);
    if (!b) return false;
    out = std::move(*b);
    return true;
  }

  bool Strings(std::vector<std::string>& out) {
    out.clear();
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      out.emplace_back();
      if (!Str(out.back())) return false;
    } while (Eat(','));
    return Eat(']');
  }

  // Walks the members of an object, calling member(name) for each with the
  // cursor on its value; member returns false to give up. A name seen twice
  // gives up too (the general reader's last-one-wins is left to it).
  template <class F>
  bool Object(F&& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    // More names than any record has means one is unknown or repeated.
    std::array<std::string_view, 16> seen;
    std::size_t n = 0;
    do {
      std::string_view name;
      if (!Key(name) || n == seen.size()) return false;
      for (std::size_t j = 0; j < n; ++j) {
        if (seen[j] == name) return false;
      }
      seen[n++] = name;
      if (!member(name)) return false;
    } while (Eat(','));
    return Eat('}');
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool ReadRequest(Cursor& c, attest::ReleaseRequest& out) {
  out.scopes.clear();
  out.scopes_null = true;
  out.lineage.Reset();
  const bool read = c.Object([&](std::string_view k) {
    if (k == "namespace") return c.Str(out.ns);
    if (k == "agent") return c.Str(out.agent);
    if (k == "session") return c.Str(out.session);
    if (k == "user") return c.Str(out.user);
    if (k == "scopes") {
      if (c.EatWord("null")) {
        out.scopes.clear();
        out.scopes_null = true;
        return true;
      }
      out.scopes_null = false;
      return c.Strings(out.scopes);
    }
    if (k == "tier") return c.Str(out.tier);
    if (k == "ttlSeconds") return c.Int(out.ttl_seconds);
    if (k == "nonce") return c.Str(out.nonce);
    if (k == "renewUntil") return c.TimeValue(out.renew_until);
    if (k == "groups") return c.Strings(out.lineage.Mutable().groups);
    if (k == "principalVerified") return c.Str(out.lineage.Mutable().principal_verified);
    if (k == "parentSession") return c.Str(out.lineage.Mutable().parent_session);
    if (k == "forkRoot") return c.Str(out.lineage.Mutable().fork_root);
    if (k == "inheritedTaints") return c.Strings(out.lineage.Mutable().inherited_taints);
    return false;
  });
  // Members present but empty ("groups":[]) leave nothing to hold.
  if (out.lineage->Empty()) out.lineage.Reset();
  return read;
}

bool ReadRenewal(Cursor& c, RenewalRecord& out) {
  return c.Object([&](std::string_view k) {
    if (k == "id") return c.Str(out.id);
    if (k == "releaseId") return c.Str(out.release_id);
    if (k == "req") return ReadRequest(c, out.req);
    if (k == "pubKey") return c.BytesValue(out.pub_key);
    if (k == "tee") return c.Str(out.tee);
    if (k == "measurement") return c.Str(out.measurement);
    if (k == "renewUntil") return c.TimeValue(out.renew_until);
    if (k == "lastRenewal") return c.TimeValue(out.last_renewal);
    if (k == "renewals") return c.Int(out.renewals);
    return false;
  });
}

}  // namespace

bool DecodeCompactStoreEvent(std::string_view text, StoreEvent& out) {
  Cursor c(text);
  const bool ok = c.Object([&](std::string_view k) {
    if (k == "op") return c.Str(out.op);
    if (k == "id") return c.Str(out.id);
    if (k == "release") return ReadRequest(c, out.release.emplace());
    if (k == "expires") return c.TimeValue(out.expires);
    if (k == "consumed") return c.Bool(out.consumed);
    if (k == "renewal") return ReadRenewal(c, out.renewal.emplace());
    if (k == "at") return c.TimeValue(out.at);
    if (k == "reason") return c.Str(out.reason);
    if (k == "nonce") return c.Str(out.nonce);
    return false;
  });
  return ok && c.AtEnd();
}

}  // namespace tolvek::service
