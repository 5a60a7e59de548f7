// The release store: where the ledger's durable and coordination events go,
// and how work is serialised with other replicas. The ledger holds exactly one
// store, in one of three forms:
//   - memory (NewMemoryReleaseStore): nothing is written, a restart forgets
//     everything;
//   - local (LocalReleaseStore): durable events appended to one JSON-lines
//     file and forced to disk in groups, a single replica;
//   - shared (SharedReleaseStore): every event except "expire" goes to a
//     state::Journal that several replicas share.
// Every call happens with the ledger's table mutex held; a shared store may
// call back into the tables (through the apply and reset functions it was
// opened with) during any of them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "service/store_event.h"

namespace tolvek::service {

// Takes one record of a snapshot. An error means the compaction already
// failed: stop producing and return it.
using SnapshotSink = std::function<Status(const StoreEvent&)>;
// Produces the records that replace a store's history on compaction, one at a
// time into the sink, and returns the sink's first error. The local form
// writes each record out as it comes, so it never holds the whole tables
// again; the shared form gathers every encoded record into one list first,
// because its journal takes the snapshot whole. A shared store calls it only
// once the tables caught up with the other replicas.
using SnapshotSource = std::function<Status(const SnapshotSink&)>;

class ReleaseStore {
 public:
  virtual ~ReleaseStore() = default;

  // False only for the memory form: no store is attached.
  virtual bool Attached() const = 0;

  // Writes durable events, in order. The local form only queues them for its
  // journal's flusher (one write and one flush to disk per group); its caller
  // answers on them once they are on disk (LocalReleaseStore::Journal). The
  // shared form has them committed on return, and leaves "expire" out (each
  // replica collects its own tables). The first error is returned.
  virtual Status Persist(std::span<const StoreEvent> events) = 0;

  // Writes a coordination event ("claim", "challenge", ...): shared form only,
  // the others succeed without writing.
  virtual Status AppendCoordination(const StoreEvent& e) = 0;

  // Runs `fn` alone across all replicas; the forms without other replicas
  // just call it.
  virtual Status Exclusive(const std::function<Status()>& fn) = 0;

  // Whether another process may hold a claim or in-flight mark, so that one
  // left by a dead replica has to go stale.
  virtual bool ClaimsMayGoStale() const = 0;

  // Catches the tables up with other replicas. True when that ran and
  // succeeded (the caller looks again); false when there is nothing to catch
  // up with or it failed (the local answer stands).
  virtual bool CatchUp() = 0;

  // Replaces the store's history with the snapshot.
  virtual Status Compact(const SnapshotSource& snapshot) = 0;

  // Closes the store. It stays attached: later writes fail.
  virtual Status Close() = 0;

  // Whether the store can take writes at all: an error when it refuses
  // every write until restart (the local journal after a failed cut-back or
  // directory flush, or once closed). A passing fault is no such refusal.
  virtual Status Writable() const { return Ok(); }
};

// The memory form.
std::unique_ptr<ReleaseStore> NewMemoryReleaseStore();

}  // namespace tolvek::service
