// Phone strings of enrolled trigger phrases: cleaning a recognised phone
// string into a pronunciation, and rating how good a phrase is as a trigger.
//
// A phone string is phone names separated by single blanks (".pau h e l o
// .pau"); a token may carry a duration range in ms after commas
// (".pau,15,90"), and its name is the text before the first comma. ".pau" is
// the pause. Tokens are compared whole: a table entry X matches the text " X ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace kvr {

// The 181 vowel names, in table order.
inline constexpr std::size_t kVowelNameCount = 181;
const char* vowelName(std::size_t i);
// True when the `length` bytes at `token` are exactly a vowel name.
bool isVowelToken(const char* token, std::size_t length);
// True when `name` begins with a vowel name (alignment segment names).
bool beginsWithVowelName(const char* name);

// Sanitising modes: which glottal stops and closures are trimmed from the ends.
inline constexpr std::int16_t kSanitizeNone = 2;          // no trimming
inline constexpr std::int16_t kSanitizeGlottal = 3;       // "?" only
inline constexpr std::int16_t kSanitizeClosures = 4;      // the closures b_c .. t_c
inline constexpr std::int16_t kSanitizeStopsClosures = 5; // "?" and the closures
// Any other mode trims the full leading (13) and trailing (21) ranges.

// The pronunciation made from a recognised phone string: framed by pauses,
// glottal stops between two non-vowels dropped, cut to its longest stretch
// between pauses, weak phones trimmed from both ends (by `mode`), and, with
// `requireSilence`, framed by ".pau,15,90". ".pau" when nothing is left (also
// for NULL). *vowelCount (may be NULL) receives the vowels of the stretch.
// Returns a new text; free it with DBFree.
char* sanitizePronun(const char* phones, std::uint16_t requireSilence, std::uint16_t* vowelCount, std::int16_t mode);

// Quality of a phrase as a trigger, 0 to 1, from its tokens (how many, how
// many distinct vowels, how many vowel runs) and, when recordings are given,
// from their mean speech duration (energyEndpoint with 500, 18, 10 at `rate`
// Hz). 0 for an empty or NULL text. A NULL entry of `samples` counts as a
// recording without speech.
float pronunQualityScore(const char* phones, std::int16_t recordings, const std::int16_t* const* samples,
                         const std::uint32_t* counts, std::uint64_t rate);

// The same with the speech spans (samples) of a user's cached enrollments.
float pronunTokenScore(const char* phones, const speaker_userCache1* user, std::uint64_t rate);

}  // namespace kvr
