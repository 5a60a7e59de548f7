// The release and renewal tables of the ledger. Each is a hash map by ID with
// ordered indexes beside it, so that the duplicate-nonce check and collection
// cost the same however many releases are live:
//   - releases: the nonces (a flat set of pointers), and the IDs ordered by
//     `expires`;
//   - renewals: the IDs ordered by `rec.renew_until` + 1 h (their collection
//     deadline).
// The indexed fields (a release's req.nonce and expires, a renewal's id and
// rec.renew_until) are fixed once an entry is in its table: change them only
// by putting a new value under the ID. A release's state changes only through
// SetState, which keeps the count of consumed releases that the metrics read.
// Everything else may be changed in place through Find. A pointer from Find stays valid only until the table
// next changes, and any call into a shared journal (Sync, Append outside an
// exclusive section) may apply other replicas' records or rebuild the tables:
// look the entry up again after such a call. No locking here: the ledger's
// `mu` guards both tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "attest/records.h"
#include "base/huge_page_resource.h"
#include "base/time.h"
#include "service/pointer_index.h"
#include "service/store_event.h"

namespace tolvek::service {

enum class ReleaseState : std::uint8_t {
  kPending = 0,    // registered, or handed back after a transient failure
  kAttesting = 1,  // claimed by an attestation in progress
  kConsumed = 2,   // finished for good: delivered (no fail_reason) or burned
};

struct Release {
  attest::ReleaseRequest req;  // as registered, nonce included
  Time expires;                // registration + 15 min
  ReleaseState state = ReleaseState::kPending;
  std::string fail_reason;     // reason word that burned it; empty otherwise
  Time claimed_at;             // time of the current claim; zero when none
};

struct Renewal {
  RenewalRecord rec;     // the persisted part
  std::string challenge;  // outstanding challenge nonce; empty when none
  Time challenge_exp;
  Time last_attempt;      // zero when none
  bool in_flight = false;
  Time in_flight_at;
};

// How long a renewal stays in its table after its renewal period ended.
inline constexpr Duration kRenewalRetention = std::chrono::hours(1);

namespace tables_detail {
// Exact total order of instants (the zero time sorts first, as it does for
// Time::Before).
using TimeKey = std::pair<std::int64_t, std::int32_t>;
inline TimeKey KeyOf(const Time& t) { return {t.UnixSeconds(), t.Nanos()}; }
}  // namespace tables_detail

class ReleaseTable {
 public:
  ReleaseTable() = default;
  ~ReleaseTable();
  ReleaseTable(const ReleaseTable&) = delete;
  ReleaseTable& operator=(const ReleaseTable&) = delete;

  // The entry, or nullptr. Do not change req.nonce or expires through it.
  Release* Find(const std::string& id);
  const Release* Find(const std::string& id) const;
  // Inserts or replaces the entry `id`.
  void Put(std::string id, Release r);
  // Removes the entry; false when there was none.
  bool Erase(const std::string& id);
  void Clear();
  // Room for `n` releases without growing, for a replay whose size is known
  // beforehand.
  void Reserve(std::size_t n);
  // Sets the state of `r`, an entry of this table (from Find).
  void SetState(Release& r, ReleaseState s);

  // A replay of many records: between BeginLoad and EndLoad the table takes
  // Put, Find, SetState and Erase (what applying records needs), and it puts
  // off indexing the new entries until a Find or Erase needs them or the
  // load ends, then indexes them in one ordered sweep. Nothing else may be
  // called meanwhile.
  void BeginLoad();
  void EndLoad();

  // Releases not yet consumed, without walking the table: /metrics reads it
  // with the tables locked, however many releases are live.
  std::size_t NotConsumed() const { return size_ - consumed_; }

  // Whether any release in the table, in any state, holds this nonce
  // (byte-for-byte).
  bool NonceTaken(const std::string& nonce) const;
  // IDs of the releases whose `expires` lies before `t`, earliest first; at
  // most `limit` of them.
  std::vector<std::string> ExpiredBefore(const Time& t, std::size_t limit = SIZE_MAX) const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(id, release) for every entry, oldest insertion first.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry* e = first_; e != nullptr; e = e->next) f(e->id, e->value);
  }

  // Whether both indexes and the consumed count describe the table exactly (a
  // consistency check for tests); on a mismatch `why` says what differs.
  bool IndexesConsistent(std::string* why = nullptr) const;

 private:
  // The expiry index names each release by its entry's ID, so an ID is
  // stored once.
  using ExpiryIndex = std::pmr::multimap<tables_detail::TimeKey, const std::string*>;
  // Entries never move: the indexes hold their addresses. They are chained
  // in insertion order, which is also about their order in memory, so a walk
  // over all of them (a snapshot, the end of a load) reads memory in
  // sequence instead of at random.
  struct Entry {
    std::string id;
    Release value;
    ExpiryIndex::iterator by_expiry;
    std::uint64_t nonce_hash = 0;  // of value.req.nonce
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  static std::uint64_t HashOf(std::string_view s);
  // `hash` is HashOf(id), for callers that need it again.
  Entry* FindEntry(const std::string& id, std::uint64_t hash) const;
  Entry* FindEntry(const std::string& id) const { return FindEntry(id, HashOf(id)); }
  // Indexes the entries put since the load began or last did this.
  void IndexPending();
  // Removes the entry from everything and frees it.
  void Remove(Entry* e, std::uint64_t id_hash);
  void Unindex(const Entry& e);

  // The entries and the indexes, in memory of their own: at a million
  // releases, huge pages spare a replay most of its TLB misses and faults.
  HugePageResource memory_;
  PointerIndex<Entry> ids_{&memory_};
  // Each release's own req.nonce, by address: no nonce is stored twice.
  PointerIndex<const std::string> nonces_{&memory_};
  ExpiryIndex by_expiry_{&memory_};
  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
  std::size_t size_ = 0;  // entries in the chain, pending ones included
  std::size_t consumed_ = 0;
  bool loading_ = false;
  // During a load: entries in the chain but in neither index yet, in the
  // order they were put.
  std::vector<PointerIndex<Entry>::Item> pending_;
};

class RenewalTable {
 public:
  RenewalTable() = default;
  RenewalTable(const RenewalTable&) = delete;
  RenewalTable& operator=(const RenewalTable&) = delete;

  // The entry, or nullptr. Do not change rec.id or rec.renew_until through it.
  Renewal* Find(const std::string& id);
  const Renewal* Find(const std::string& id) const;
  void Put(const std::string& id, Renewal r);
  bool Erase(const std::string& id);
  void Clear();

  // IDs of the renewals whose rec.renew_until + 1 h lies before `t`, earliest
  // first; at most `limit` of them.
  std::vector<std::string> ExpiredBefore(const Time& t, std::size_t limit = SIZE_MAX) const;
  // How many renewals have a rec.renew_until before `t`. Walks only those,
  // which collection removes an hour after their end.
  std::size_t CountEndedBefore(const Time& t) const;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [id, e] : map_) f(id, e.value);
  }

  bool IndexesConsistent(std::string* why = nullptr) const;

 private:
  using DeadlineIndex = std::multimap<tables_detail::TimeKey, std::string>;
  struct Entry {
    Renewal value;
    DeadlineIndex::iterator by_deadline;
  };

  std::unordered_map<std::string, Entry> map_;
  DeadlineIndex by_deadline_;
};

}  // namespace tolvek::service
