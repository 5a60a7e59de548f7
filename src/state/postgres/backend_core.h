// What an open PostgreSQL backend shares with its journals and its polling
// thread: the pool, the schema, the logger and the set of open journals. Kept
// apart from the backend object so that a journal or the polling thread that
// outlives the backend's Close never reaches a destroyed backend.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "state/postgres/component_log.h"
#include "state/postgres/pool.h"

namespace tolvek::state::postgres {

class EventJournal;

struct BackendCore {
  BackendCore(std::unique_ptr<Pool> pool, std::string raw_schema, std::string quoted_schema, ComponentLog logger)
      : db(std::move(pool)), raw(std::move(raw_schema)), schema(std::move(quoted_schema)), log(std::move(logger)) {}

  const std::unique_ptr<Pool> db;
  const std::string raw;     // the schema name as configured
  const std::string schema;  // the schema name as a quoted identifier
  const ComponentLog log;

  // The polled set: added as a journal's opening ends, removed by its Close.
  void Register(const std::shared_ptr<EventJournal>& j) {
    MutexLock lock(mu);
    journals[j.get()] = j;
  }
  void Unregister(const EventJournal* j) {
    MutexLock lock(mu);
    journals.erase(j);
  }
  std::vector<std::shared_ptr<EventJournal>> Snapshot() {
    std::vector<std::shared_ptr<EventJournal>> out;
    MutexLock lock(mu);
    for (auto& [key, weak] : journals) {
      if (auto j = weak.lock()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  Mutex mu;
  std::map<const EventJournal*, std::weak_ptr<EventJournal>> journals TOLVEK_GUARDED_BY(mu);
};

}  // namespace tolvek::state::postgres
