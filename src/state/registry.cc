/*
 * Keeps backend openers by type name in one heap-allocated Registry whose map is guarded by a
 * mutex. Register, Registered and Lookup each hold the lock for a single map operation. Open
 * normalises a copy of the config, serves "file" directly, and otherwise runs a copy of the
 * looked-up opener after the lock is released.
 */
#include "state/registry.h"

#include <map>

#include "base/mutex.h"

#include "base/text.h"
#include "state/file_backend.h"

namespace tolvek::state {
namespace {

struct Registry {
  Mutex mu;
  // std::less<> lets find and contains take a string_view without building a std::string.
  std::map<std::string, Opener, std::less<>> openers TOLVEK_GUARDED_BY(mu);
};

// Built on first use, so backends may register from static initialisers of
// other translation units.
Registry& TheRegistry() {
  // A function-local static is initialised on the first call, and that initialisation is
  // thread-safe in C++11 and later.
  static Registry* registry = new Registry;  // never destroyed: used until exit
  return *registry;
}

Opener Lookup(std::string_view type) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  auto it = r.openers.find(type);
  // Returns a copy so the caller can run the opener with the lock released; an unknown type gives
  // an empty Opener.
  return it == r.openers.end() ? Opener{} : it->second;
}

}  // namespace

void Register(std::string type, Opener opener) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  // Erasing instead of storing keeps the rule that the map never holds an empty opener, so
  // Registered and Lookup treat the type as unknown.
  if (!opener) {
    r.openers.erase(type);
    return;
  }
  r.openers.insert_or_assign(std::move(type), std::move(opener));
}

bool Registered(std::string_view type) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  return r.openers.contains(type);
}

Result<std::shared_ptr<Backend>> Open(const Config& config) {
  Config normalized = config;
  if (Status s = normalized.Normalize(); !s) return std::unexpected(std::move(s).error());
  // Checked before the registry, so an opener registered under "file" is never called by Open.
  if (normalized.Type == "file") return OpenFileBackend(normalized);

  Opener opener = Lookup(normalized.Type);
  if (!opener) {
    return Fail("state backend " + Quote(normalized.Type) + " is not compiled into this binary");
  }
  // The type is copied first because normalized is moved into the opener, and the message below
  // still needs the name.
  std::string type = normalized.Type;
  Result<std::shared_ptr<Backend>> backend = opener(std::move(normalized));
  // A backend-less success would only crash the caller later.
  if (backend && *backend == nullptr) {
    return Fail("state backend " + Quote(type) + " opener returned no backend");
  }
  return backend;
}

}  // namespace tolvek::state
