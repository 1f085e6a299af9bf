// The session: the error context every public call takes first.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/records.h"
#include "kvr.h"

inline constexpr std::uint64_t kSessionTextSize = 256;

struct kvrSession {
  char lastError[256];             // always terminated; the session's address is this text's
  char* resultText;                // heap block for texts handed back to the caller, or NULL
  std::int16_t resultCapacity;     // bytes in resultText
  const kvr::TypeEntry* oneint;    // record type used to code record lengths
};

namespace kvr {

// Writes a public call's failure text: the first piece replaces the session
// text (strcpy_s), the rest are appended (strcat_s), capacity 256. A piece that
// does not fit empties the text and the pieces after it are skipped. A NULL
// session is ignored.
void reportFailure(kvrSession_t* session, std::initializer_list<const char*> pieces);
// The same with the first piece printf-formatted.
void reportFailuref(kvrSession_t* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends pieces to the session text without replacing it (inner routines' clauses).
void appendFailure(kvrSession_t* session, std::initializer_list<const char*> pieces);

}  // namespace kvr
