// The built-in "file" backend: journals kept in local JSON-lines files (one
// jsonl::Journal each), for a single replica. It has no state of its own and
// no background work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "jsonl/file_io.h"
#include "state/backend.h"
#include "state/config.h"

namespace tolvek::state {

// Returns the file backend for a normalised configuration of type "file".
Result<std::shared_ptr<Backend>> OpenFileBackend(const Config& config);

// Opens the JSON-lines journal at `path`, replaying it through `apply`; the
// file stays locked against every other open until the journal is closed.
// `applied` receives the count of records applied, also on failure (the
// error is jsonl's, unchanged). `io` (tests) must outlive the journal; `log`
// (null: the process's default logger) receives the warnings of the open.
Result<std::shared_ptr<Journal>> OpenFileJournal(const std::string& path, ApplyFn apply, std::int64_t& applied,
                                                 jsonl::FileIo* io = nullptr, const Logger* log = nullptr);

}  // namespace tolvek::state
