// Growable strings for error messages, and printf into a caller's fixed buffer.
//
// A GS_String keeps short texts in a buffer of its own, moves to a tagged-heap
// block for longer ones and can adopt a text it does not own (a constant
// message, or a block that a release function frees). Nothing here reports an
// error: formatted texts are cut at their buffer's limit and exhausted memory
// stops the process in the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvr {

// Size of the buffers that callers of GS_Spf provide (255 characters + NUL).
inline constexpr std::size_t GS_SPFL = 256;

// Bytes of a string's inline buffer. GS_set keeps copies of up to 199
// characters there; GS_append keeps results of up to 198 characters there.
inline constexpr std::size_t kGSInlineSize = 200;

// Release mode of a string's text, or what GS_set does with a new text:
//   kGSBorrowed (0)  nothing to release: the inline buffer or an adopted text the string does not own
//   kGSOwned (1)     a tagged-heap block owned by the string (released with DBFree)
//   kGSCopy (2)      GS_set only: copy the text in
//   anything else    a release function (GS_releaseBy), called with the text when the string lets go of it
using GS_Mode = std::uintptr_t;
inline constexpr GS_Mode kGSBorrowed = 0;
inline constexpr GS_Mode kGSOwned = 1;
inline constexpr GS_Mode kGSCopy = 2;

using GS_ReleaseFn = void (*)(char* text);
inline GS_Mode GS_releaseBy(GS_ReleaseFn fn) { return reinterpret_cast<GS_Mode>(fn); }

struct GS_String {
  char* text;                   // the current text: inlineText, an owned heap block or an adopted text
  GS_Mode mode;                 // release mode of text
  char inlineText[kGSInlineSize];
  std::uint64_t capacity;       // bytes of the owned heap block; after a copy into inlineText, length + 1
  std::uint64_t length;         // characters; kept up to date in mode kGSOwned, else strlen(text)
};

// A new string holding the empty inline text.
GS_String* GS_create();
// Releases the text by its mode and frees the string; NULL is ignored.
void GS_destroy(GS_String* s);
// Replaces the text: NULL gives the empty inline text; kGSCopy copies `text`
// (a string may be set to a copy of its own text); any other mode adopts the
// pointer with that release mode. The previous text is released afterwards,
// unless the same pointer is adopted again. A NULL string is ignored.
void GS_set(GS_String* s, const char* text, GS_Mode mode);
// Appends every text of the NULL-terminated list (texts may point into the
// string's own text). A NULL string is ignored.
void GS_append(GS_String* s, ...) __attribute__((sentinel));
// printf into a 16348-byte buffer (longer output is cut), then copied in / appended.
void GS_SpfResult(GS_String* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void GS_ApfResult(GS_String* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Releases the text by its mode; the string then holds the empty inline text.
void GS_clear(GS_String* s);
// The system's message text for the current errno.
const char* GS_strerror();
// printf into `buffer` of GS_SPFL bytes (at most 255 characters, always
// terminated) and returns it. A buffer or format whose value is 9 or less (a
// small index passed where a pointer belongs) stops the process.
char* GS_Spf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvr
