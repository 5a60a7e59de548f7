// One writer per journal file, across processes and within one.
//
// The lock is an open-file-description lock on the file: it conflicts with
// every other open of the file, also in the same process, and the kernel
// drops it when the last descriptor of that open is closed, so a process that
// dies (even by SIGKILL) never leaves it behind. Such a lock carries no pid,
// so the holder also keeps a process-owned read lock on one byte far past any
// data, which a second opener can query to name the holder. That second lock
// only informs: it is lost when the process closes any other descriptor of
// the file, and exclusion never depends on it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace tolvek::jsonl {

// Takes the exclusive lock on `fd` (open for writing; `path` names it in
// errors) without waiting: true when taken, false when another open holds
// it. Other failures (a file system without locks) are errors.
Result<bool> TryLockFile(int fd, const std::string& path);

// Marks this process as the holder of the lock on `fd`, for HolderOf. Best
// effort.
void PublishHolder(int fd);

// The pid of the process that holds the lock on the file behind `fd`, when
// another process published it.
std::optional<pid_t> HolderOf(int fd);

}  // namespace tolvek::jsonl
