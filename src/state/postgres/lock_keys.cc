/*
 * Derives advisory-lock keys by hashing a zero-separated prefix, schema, kind and name with
 * Fnv1a64.
 */
#include "state/postgres/lock_keys.h"

#include <string>

namespace tolvek::state::postgres {

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::int64_t LockKey(std::string_view raw_schema, std::string_view kind, std::string_view name) {
  std::string bytes = "tolvek";
  // The zero bytes keep schema "ab" with kind "c" from hashing like "a" with "bc".
  bytes.push_back('\0');
  bytes.append(raw_schema);
  bytes.push_back('\0');
  bytes.append(kind);
  bytes.push_back('\0');
  bytes.append(name);
  return static_cast<std::int64_t>(Fnv1a64(bytes));
}

}  // namespace tolvek::state::postgres
