// Status codes of search construction and the user texts the public calls
// append to their own failure message. Every stage from the grammar reader to
// compilation reports through an ErrorStatus; grammarErrorText turns one into
// the text a caller sees.
#pragma once

#include <cstdint>

#include "core/errstatus.h"

namespace kvr {

// Codes that have a text of their own (others read "Unknown syntax error").
inline constexpr std::int32_t kStatusNoError = 0;
inline constexpr std::int32_t kStatusParameter = 1;         // a NULL or impossible argument
inline constexpr std::int32_t kStatusUtf8 = 2;              // detail: the text from the bad byte on
inline constexpr std::int32_t kStatusSyntax = 3;            // detail: what is wrong
inline constexpr std::int32_t kStatusUndefinedVariable = 4; // detail: the variable
inline constexpr std::int32_t kStatusUndefinedToken = 5;    // detail: the phone token or word
inline constexpr std::int32_t kStatusSizeOverflow = 7;
inline constexpr std::int32_t kStatusModelMissing = 8;      // detail: the model's name
inline constexpr std::int32_t kStatusMismatched = 9;        // detail: the unmatched bracket
inline constexpr std::int32_t kStatusInternal1 = 12;
inline constexpr std::int32_t kStatusInternal2 = 13;        // a group's graph could not be inserted
inline constexpr std::int32_t kStatusInternal3 = 14;
inline constexpr std::int32_t kStatusInternal4 = 15;
inline constexpr std::int32_t kStatusUnknownRuleGroup = 30; // detail: the phonology group or keyword

// Capacity of the text grammarErrorText writes, terminator included.
inline constexpr std::uint64_t kErrorTextCapacity = 256;

// One code's user text: `before`, then the status detail when `withDetail`,
// then `after` (each piece may be empty).
struct StatusTextRow {
  std::int32_t code;
  const char* before;
  bool withDetail;
  const char* after;
};

// The rows by code; a code not listed takes kUnknownStatusText.
inline constexpr StatusTextRow kStatusTexts[] = {
    {kStatusNoError, "no error", false, ""},
    {kStatusParameter, "Code parameter error", false, ""},
    {kStatusUtf8, "UTF-8 decoding error ", true, ""},
    {kStatusSyntax, "expression syntax error", true, ""},
    {kStatusUndefinedVariable, "undefined variable \"", true, "\" in grammar."},
    {kStatusUndefinedToken, "undefined token: \"", true, "\""},
    {kStatusSizeOverflow, "size overflow when creating flat search", true, ""},
    {kStatusModelMissing, "required model missing in names descriptor: ", true, ""},
    {kStatusMismatched, "syntax error, mismatched \"", true, "\" in grammar."},
    {kStatusInternal1, "internal decoding error 1", false, ""},
    {kStatusInternal2, "internal decoding error 2", false, ""},
    {kStatusInternal3, "internal decoding error 3", false, ""},
    {kStatusInternal4, "internal decoding error 4", false, ""},
};
inline constexpr StatusTextRow kUnknownStatusText = {-1, "Unknown syntax error", false, ""};

// The row of a code (kUnknownStatusText for codes without one).
constexpr const StatusTextRow& statusTextRow(std::int32_t code) {
  for (const StatusTextRow& row : kStatusTexts)
    if (row.code == code) return row;
  return kUnknownStatusText;
}

// Replaces `text` (a buffer of kErrorTextCapacity characters) with the user
// text of `status`. The pieces are appended one by one with strcat_s: a piece
// that does not fit empties the text (and logs one constraint record), and the
// pieces after it are appended to the emptied text as far as they fit.
void grammarErrorText(char* text, const ErrorStatus* status);

}  // namespace kvr
