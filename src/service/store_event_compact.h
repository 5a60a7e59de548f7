// A fast reader for the one form of a StoreEvent that this service writes
// itself: the compact text of EncodeStoreEvent. Replaying a journal of a
// million records through the general JSON reader (a document tree, then a
// field table with case-insensitive names) costs most of the replay; records
// in the written form go straight into the event instead.
//
// The reader accepts only a strict subset of JSON and gives up on anything
// else, so the general reader decides every other record, errors included:
//   - no white space; members named exactly as written, each at most once,
//     in any order, none unknown;
//   - strings of printable ASCII without escapes;
//   - integers without fraction or exponent, at most 18 digits, no "-0";
//   - "scopes" may be null; no other member may be null;
//   - times and Base64 bytes must parse (otherwise the general reader words
//     the error).
// Where it accepts a record, the event equals what the general reader makes
// of the same text (the store_event_decode fuzz target checks this).
#pragma once

#include <string_view>

#include "service/store_event.h"

namespace tolvek::service {

// Decodes `text` into `out` (a fresh event) when it is in the compact written
// form; false otherwise, with `out` in an unspecified state.
bool DecodeCompactStoreEvent(std::string_view text, StoreEvent& out);

}  // namespace tolvek::service
