// The two interfaces through which a stateful component uses a state backend:
// `Backend` (one per process, chosen by configuration) and `Journal` (one per
// store, an ordered, durable history of the store's changes). A record is one
// JSON document in compact form, without line terminator.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tolvek::state {

// A type-erased reference to the caller's own mutex (anything with lock() and
// unlock()). It is itself lockable, so journals use it with std::lock_guard or
// std::unique_lock. The referenced mutex must outlive every journal that holds
// the reference.
class Lockable {
 public:
  Lockable() = default;

  // Copies of a Lockable share the referenced mutex; they never wrap each
  // other.
  template <class Mutex>
    requires(!std::same_as<std::remove_cv_t<Mutex>, Lockable>) && requires(Mutex& m) {
      m.lock();
      m.unlock();
    }
  // Locking and unlocking are split across two functions here, which the
  // thread-safety analysis cannot follow; the journal pairs them.
  explicit Lockable(Mutex& m)
      : lock_([&m]() TOLVEK_NO_THREAD_SAFETY_ANALYSIS { m.lock(); }),
        unlock_([&m]() TOLVEK_NO_THREAD_SAFETY_ANALYSIS { m.unlock(); }) {}

  // Whether a mutex is referenced.
  explicit operator bool() const { return static_cast<bool>(lock_); }

  void lock() const { lock_(); }
  void unlock() const { unlock_(); }

 private:
  std::function<void()> lock_;
  std::function<void()> unlock_;
};

// Applies one stored record (one JSON document, without line terminator) to
// the caller's in-memory store.
using ApplyFn = std::function<Status(std::string_view record)>;
// Discards the caller's whole in-memory store before a replay from scratch.
using ResetFn = std::function<void()>;
// The body of an exclusive section.
using ExclusiveFn = std::function<Status()>;
// Builds the snapshot that replaces a store's history: one JSON record per
// element, in list order.
using SnapshotFn = std::function<std::vector<std::string>()>;
// Decides, with Lock held and the store caught up, whether a store that holds
// `records` stored records is worth compacting now.
using CompactWantedFn = std::function<bool(std::int64_t records)>;

// Options of Backend::OpenJournal.
struct JournalOptions {
  // File path of the journal: required by the file backend, ignored by shared
  // backends.
  std::string Path;
  // Applies one stored record to the caller's store. Required.
  ApplyFn Apply;
  // The caller's mutex guarding the state that Apply and Reset change.
  // Required by shared backends, ignored by the file backend.
  Lockable Lock;
  // Empties the caller's store before a replay from scratch. May be empty; the
  // file backend never calls it.
  ResetFn Reset;
  // Told the result of each refresh of the backend's polling thread, without
  // Lock held. May be empty; the file backend never calls it.
  std::function<void(const Status&)> Polled;
};

// An ordered, durable history of one store's changes.
//
// The contract that shared (multi-replica) journals keep; "the store" is the
// caller's in-memory state that the journal makes durable:
//
//  1. OpenJournal replays every stored record of the store, oldest first,
//     calling Apply once per record, and reports how many were applied. Reset
//     is not called while opening and the caller need not hold Lock. When
//     Apply fails, opening fails and the count reported is the number of
//     records applied before the failing one.
//  2. From the end of opening until Close, a shared journal may call Apply and
//     Reset from a background thread at any time, always holding Lock.
//  3. Sync, Exclusive, Append and Compact may apply other replicas' records,
//     or rebuild the store (Reset, then a full replay), on the caller's
//     thread: call them with Lock held. Refresh takes Lock itself: call it
//     without.
//  4. Records the caller appends are never passed back to its own Apply by the
//     same journal (the caller changes its memory itself); other replicas
//     receive them through their Apply.
//  5. Append makes one record durable. Inside an Exclusive callback of the
//     same journal it becomes durable when that Exclusive commits; elsewhere
//     it is a unit of its own, durable when Append returns success.
//  6. Exclusive runs its callback once, with the store caught up with every
//     record any replica committed before the call and every other writer of
//     the store, in any replica, kept out from the catch-up to the end of the
//     call. When the callback fails its error is returned and the records it
//     appended are discarded. When the callback appended and then it or its
//     commit failed, the next catch-up rebuilds the store from scratch (Reset,
//     then every stored record). A call made from inside a callback of the
//     same journal runs its callback directly, in the enclosing unit.
//  7. Sync catches the store up with records committed by other replicas,
//     applying each exactly once and in commit order. Inside an Exclusive
//     callback it does nothing.
//  8. Refresh does what Sync does, taking Lock itself; concurrent callers share
//     one run. A backend's polling thread calls it.
//  9. Compact calls the snapshot callback at most once, with the store caught
//     up, and replaces the store's stored history with the returned records,
//     in list order. Opening afterwards replays exactly those records followed
//     by the records appended later. The history stays untouched when the
//     journal has not seen any record yet, when the snapshot is empty, or
//     while another replica compacts the store (12).
// 10. Shared returns true.
// 11. Close ends the journal and its background work. Afterwards Append,
//     Exclusive, Compact and Sync fail ("state postgres: journal closed"),
//     Refresh succeeds doing nothing, and a second Close succeeds.
// 12. CompactWhileServing replaces the stored history as Compact does, but
//     while the store keeps serving: the caller does not hold Lock; the
//     journal takes it only to catch up, to ask `wanted` and to take the
//     snapshot, and keeps every writer out only for the short step that
//     swaps the history. Appends and catch-ups of every replica go on
//     meanwhile; records appended after the snapshot stay after it. It does
//     nothing (false) while the journal knows of at most `min_records`
//     records, when another replica is compacting the store, or when
//     `wanted` or an empty snapshot says so. A failure at any step, the
//     process's end included, leaves a history that replays to the same
//     store.
//
// A file journal differs: it never calls Apply after opening nor Reset at all
// and ignores Lock; it forgives a failing last line while opening; Exclusive
// only runs its callback, and what the callback appended stays durable when
// it fails; Sync and Refresh do nothing; an empty snapshot empties the file;
// Shared is false; after Close, Append and Compact fail with
// "jsonl: journal closed"; CompactWhileServing always fails.
//
// Destroying a journal closes it; callers still close it explicitly to see
// the error.
class Journal {
 public:
  virtual ~Journal() = default;

  // Makes `record` (one JSON document in compact form, no raw line break)
  // durable as the next record of the store.
  virtual Status Append(std::string_view record) = 0;
  virtual Status Close() = 0;
  virtual Status Compact(const SnapshotFn& snapshot) = 0;
  virtual Status Exclusive(const ExclusiveFn& fn) = 0;
  virtual Status Refresh() = 0;
  virtual bool Shared() const = 0;
  virtual Status Sync() = 0;
  // True when the history was replaced. Only shared journals compact while
  // serving; the others refuse.
  virtual Result<bool> CompactWhileServing(std::int64_t min_records, const CompactWantedFn& wanted,
                                           const SnapshotFn& snapshot) {
    (void)min_records;
    (void)wanted;
    (void)snapshot;
    return Fail("compaction while serving needs a shared journal");
  }
};

// A state backend: opens the journals of named stores.
class Backend {
 public:
  virtual ~Backend() = default;

  // Stops background work and releases connections. Close journals first. A
  // second call succeeds without doing anything.
  virtual Status Close() = 0;

  // Opens the journal of the store `name` and replays its records through
  // options.Apply. `applied` receives the number of records applied, also
  // when opening fails (the records applied before the failure).
  virtual Result<std::shared_ptr<Journal>> OpenJournal(const std::string& name,
                                                       JournalOptions options,
                                                       std::int64_t& applied) = 0;

  // True when several replicas share the backend's state.
  virtual bool Shared() const = 0;

  // The backend's type name ("file", "postgres").
  virtual std::string Type() const = 0;
};

}  // namespace tolvek::state
