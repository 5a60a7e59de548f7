// The local journal file of the release store, as the Server sees it: one
// append-only file of StoreEvent records, written while the table mutex is
// held. The file implementation (open, replay, torn-tail repair, compaction)
// lives beside OpenStore.
#pragma once

#include <vector>

#include "base/error.h"
#include "service/store_event.h"

namespace tolvek::service {

class ReleaseJournal {
 public:
  virtual ~ReleaseJournal() = default;

  // Writes one record at the end of the file and forces it to disk before
  // returning. After Close it fails with "release store closed".
  virtual Status Append(const StoreEvent& event) = 0;
  // Atomically replaces the file's records with `events` (compaction).
  virtual Status Rewrite(const std::vector<StoreEvent>& events) = 0;
  // Closes the file; a second call succeeds.
  virtual Status Close() = 0;
};

}  // namespace tolvek::service
