// Advisory-lock keys shared by every replica: 64-bit FNV-1a over
// "tolvek" 0 schema 0 kind 0 name, read as a two's-complement signed integer.
// Keys depend on the schema, so replicas on different schemas of one
// database never wait for each other.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvek::state::postgres {

inline constexpr std::string_view kMigrateKind = "migrate";
inline constexpr std::string_view kJournalKind = "journal";
// Held by the one replica that compacts a store (name: the store's name).
inline constexpr std::string_view kCompactKind = "compact";

std::uint64_t Fnv1a64(std::string_view bytes);
std::int64_t LockKey(std::string_view raw_schema, std::string_view kind, std::string_view name);

}  // namespace tolvek::state::postgres
