/*
 * Works on blank-separated phone text in two independent ways. sanitizePronun copies its input
 * into one buffer and edits it there in a fixed order: pauses around it, glottal stops out,
 * longest stretch kept, ends trimmed, vowels counted. The in-place helpers pass the length on
 * through a pointer and keep the terminator in step with it, because later steps rely on both. The
 * two score functions differ in where the speech duration comes from and meet in qualityOf, which
 * weighs the counts made by tokenStats.
 */
#include "speaker/pronun_quality.h"

#include <algorithm>
#include <cstring>

#include "acoustic/endpoint.h"
#include "core/heap.h"

namespace kvr {
namespace {

// Must hold exactly kVowelNameCount names: a shorter list would still compile and leave null
// entries, which the strlen loops over this table would read.
constexpr const char* kVowelNames[kVowelNameCount] = {
    "9=",   "l=",   "oi",   "&",    "&r",   "2",     "3:",   "3r",   "4",    "4:",   "4_0",  "4~",   "4:~",
    "4~:",  "5",    "7",    ">",    "@",    "@:",    "@~",   "@~:",  "@:~",  "^",    "A",    "a",    "A-j",
    "A:",   "a:",   "ae",   "ae:",  "ax",   "ax:",   "ax~",  "a~",   "a~:",  "a:~",  "E",    "e",    "E:",
    "e:",   "e~",   "e~:",  "e:~",  "I",    "i",     "I:",   "i:",   "i_0",  "ix",   "I~",   "i~",   "i~:",
    "i:~",  "ja",   "je",   "jo",   "ju",   "o",     "o-j",  "o7",   "o7:",  "o:",   "oe",   "oe-T", "oe-T:",
    "ox",   "ox:",  "o~",   "o~:",  "o:~",  "U",     "u",    "u-j",  "u:",   "uu",   "ux",   "ux:",  "ux_+:",
    "u~",   "u~:",  "u:~",  "W",    "W~",   "Y",     "y",    "y:",
    // Diphthong parts: each of 19 bases with -1 .. -5.
    "&-1",  "&-2",  "&-3",  "&-4",  "&-5",  "&r-1",  "&r-2", "&r-3", "&r-4", "&r-5", "2-1",  "2-2",  "2-3",
    "2-4",  "2-5",  ">-1",  ">-2",  ">-3",  ">-4",   ">-5",  "A-1",  "A-2",  "A-3",  "A-4",  "A-5",  "a-1",
    "a-2",  "a-3",  "a-4",  "a-5",  "@-1",  "@-2",   "@-3",  "@-4",  "@-5",  "E-1",  "E-2",  "E-3",  "E-4",
    "E-5",  "e-1",  "e-2",  "e-3",  "e-4",  "e-5",   "i-1",  "i-2",  "i-3",  "i-4",  "i-5",  "ix-1", "ix-2",
    "ix-3", "ix-4", "ix-5", "o-1",  "o-2",  "o-3",   "o-4",  "o-5",  "U-1",  "U-2",  "U-3",  "U-4",  "U-5",
    "u-1",  "u-2",  "u-3",  "u-4",  "u-5",  "y-1",   "y-2",  "y-3",  "y-4",  "y-5",  "ai-1", "ai-2", "ai-3",
    "ai-4", "ai-5", "AU-1", "AU-2", "AU-3", "AU-4",  "AU-5", "ei-1", "ei-2", "ei-3", "ei-4", "ei-5", "ou-1",
    "ou-2", "ou-3", "ou-4", "ou-5"};

// Weak phones trimmed from the ends of a sanitised string (f is listed twice).
constexpr const char* kLeadingTrim[] = {"?", "b_c", "d_c", "g_c", "k_c", "p_c", "t_c", "f", "h", "T", "D", "f", "v"};
// The first seven entries stand in the same order as in kLeadingTrim, so that trimRanges can give
// both tables one range for the narrower modes. Inserting an entry among them shifts what those
// ranges cover.
constexpr const char* kTrailingTrim[] = {
    "?",   "b_c", "d_c", "g_c", "k_c", "p_c", "t_c", "f",   "h",   "p",   "t",   "k",   "b",   "d",   "g",   "p_h", "t_h",
    "k_h", "T",   "D",   "v",   "b-j", "b:",  "c'",  "c-h", "d-j", "d:",  "dr",  "dr:", "g-j", "g:",  "J",   "K",   "k'",
    "k-h", "k-j", "K:",  "k:",  "p'",  "p-h", "p-j", "p:",  "t'",  "t-h", "t-j", "t:",  "tq",  "tq:", "tr",  "tr:"};
// The sizes are pinned because trimRanges holds literal indices and trimEnds does not check them
// against the tables.
static_assert(sizeof(kLeadingTrim) / sizeof(kLeadingTrim[0]) == 13);
static_assert(sizeof(kTrailingTrim) / sizeof(kTrailingTrim[0]) == 50);

constexpr const char* kPause = ".pau";
constexpr std::size_t kPauseLen = 4;
constexpr const char* kTimedPause = ".pau,15,90";

struct TrimRange {
  std::size_t first, last;  // inclusive table indices
};

// The table ranges of a mode; false for the mode without trimming.
bool trimRanges(std::int16_t mode, TrimRange* leading, TrimRange* trailing) {
  // The ranges are written only when the result is true. The caller must heed the result, since
  // the ends are inclusive and a zeroed TrimRange still means entry 0.
  switch (mode) {
    case kSanitizeNone: return false;
    case kSanitizeGlottal: *leading = *trailing = {0, 0}; return true;
    case kSanitizeClosures: *leading = *trailing = {1, 6}; return true;
    case kSanitizeStopsClosures: *leading = *trailing = {0, 6}; return true;
    default: *leading = {0, 12}; *trailing = {0, 20}; return true;
  }
}

char* copyText(const char* text, std::size_t length) {
  char* out = static_cast<char*>(DBMalloc(length + 1));
  std::memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

bool startsWith(const char* text, std::size_t length, const char* prefix, std::size_t prefixLength) {
  return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

// True when " entry " stands at `at` in the text.
bool framedAt(const char* text, std::size_t length, std::size_t at, const char* entry, std::size_t entryLength) {
  // The length test covers the entry and both blanks, so it has to come before the byte reads.
  // Needing both blanks makes the match a whole token: "e" is found in " e " but not in " e: ".
  return at + entryLength + 2 <= length && text[at] == ' ' && text[at + entryLength + 1] == ' ' &&
         std::memcmp(text + at + 1, entry, entryLength) == 0;
}

bool framedVowelAt(const char* text, std::size_t length, std::size_t at) {
  for (const char* v : kVowelNames)
    if (framedAt(text, length, at, v, std::strlen(v))) return true;
  return false;
}

// Glottal stops: " ? " between two tokens neither of which is a vowel loses
// its blank and "?". A token before the start counts as no vowel.
void dropGlottalStops(char* text, std::size_t* length) {
  std::size_t n = *length;
  std::size_t i = 0;
  while (i + 3 < n) {
    if (text[i] == ' ' && text[i + 1] == '?' && text[i + 2] == ' ') {
      std::size_t before = i;
      while (before > 0 && text[before - 1] != ' ') --before;
      // The whole token is compared, durations included, so "e,15,90" does not count as a vowel
      // here.
      const bool vowelBefore = i > 0 && isVowelToken(text + before, i - before);
      std::size_t after = i + 3;
      while (after < n && text[after] != ' ') ++after;
      const bool vowelAfter = isVowelToken(text + i + 3, after - (i + 3));
      if (!vowelBefore && !vowelAfter) {
        // The blank after "?" slides to position i, so "t ? k" (5 bytes) becomes "t k" (3 bytes).
        // i stays where it is because that blank may open another " ? ", as in "t ? ? k".
        std::memmove(text + i, text + i + 2, n - i - 1);  // terminator included
        n -= 2;
        continue;
      }
    }
    ++i;
  }
  *length = n;
}

// The longest stretch between two pauses (or the start and the first pause),
// the first on ties; the part after the last pause never counts.
void keepLongestStretch(char* text, std::size_t* length) {
  std::size_t from = 0, bestStart = 0, bestLength = 0;
  bool found = false;
  for (const char* p = std::strstr(text, kPause); p; p = std::strstr(p + kPauseLen, kPause)) {
    const std::size_t at = static_cast<std::size_t>(p - text);
    // A stretch keeps the blanks beside its pauses: ".pau h e .pau" yields the five bytes " h e ",
    // and trimEnds needs those blanks to recognise the outer tokens. An opening pause first
    // records an empty stretch, which any longer one replaces.
    if (!found || at - from > bestLength) {
      bestStart = from;
      bestLength = at - from;
      found = true;
    }
    from = at + kPauseLen;
  }
  // The source and target may overlap, hence memmove. With no pause in the text bestLength is
  // still 0 and the text becomes empty.
  std::memmove(text, text + bestStart, bestLength);
  text[bestLength] = '\0';
  *length = bestLength;
}

void trimEnds(char* text, std::size_t* length, TrimRange leading, TrimRange trailing) {
  std::size_t n = *length;
  // Each removal starts the table again, because it can expose an entry that was already passed:
  // with the full range " f ? e " loses "f", then "?", and ends as " e ".
  for (bool again = true; again;) {
    again = false;
    for (std::size_t e = leading.first; e <= leading.last && !again; ++e) {
      const std::size_t el = std::strlen(kLeadingTrim[e]);
      if (framedAt(text, n, 0, kLeadingTrim[e], el)) {
        std::memmove(text, text + el + 1, n - el);  // keeps the entry's last blank and the terminator
        n -= el + 1;
        again = true;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::size_t e = trailing.first; e <= trailing.last && !again; ++e) {
      const std::size_t el = std::strlen(kTrailingTrim[e]);
      // The first test keeps the unsigned n - el - 2 from wrapping when the text is shorter than
      // the framed entry.
      if (n >= el + 2 && framedAt(text, n, n - el - 2, kTrailingTrim[e], el)) {
        n -= el + 1;  // keeps the entry's first blank
        text[n] = '\0';
        again = true;
      }
    }
  }
  *length = n;
}

struct TokenStats {
  std::uint32_t tokens = 0;
  std::uint32_t distinctVowels = 0;
  std::uint32_t vowelRuns = 0;
};

// Tokens are split at blanks (empty ones skipped) and cut at their first comma.
TokenStats tokenStats(const char* text) {
  TokenStats st;
  const char* seen[kVowelNameCount] = {};
  bool inRun = false;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const char* end = p;
    while (*end && *end != ' ') ++end;
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    const std::size_t nameLength = static_cast<std::size_t>((comma ? comma : end) - p);
    ++st.tokens;
    bool vowel = false;
    for (std::size_t v = 0; v < kVowelNameCount; ++v) {
      if (std::strlen(kVowelNames[v]) == nameLength && std::memcmp(kVowelNames[v], p, nameLength) == 0) {
        vowel = true;
        if (!seen[v]) {
          seen[v] = kVowelNames[v];
          ++st.distinctVowels;
        }
        break;
      }
    }
    // A run grows over adjacent vowels and any other token, a pause included, ends it. ".pau h e l
    // o .pau" gives 6 tokens, 2 distinct vowels and 2 runs, while "e o" would be a single run.
    if (vowel && !inRun) ++st.vowelRuns;
    inRun = vowel;
    p = end;
  }
  return st;
}

float clamp01(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

// Weighted token statistics, with the duration term u when `haveDuration`.
float qualityOf(const char* text, bool haveDuration, double meanDurationMs) {
  const TokenStats st = tokenStats(text);
  // The count becomes a double before 1 is subtracted, so a text of blanks alone gives -0.1,
  // clamped to 0, instead of a wrapped unsigned value.
  const double t = clamp01((static_cast<double>(st.tokens) - 1.0) / 10.0);
  const double d = clamp01((static_cast<double>(st.distinctVowels) - 1.0) / 3.0);
  const double r = clamp01((static_cast<double>(st.vowelRuns) - 1.0) / 4.0);
  if (!haveDuration) return static_cast<float>(0.5 * r + 0.375 * d + 0.125 * t);
  const double u = clamp01((meanDurationMs - 300.0) / 900.0);
  // These text weights are 0.8 times those used without a duration. For 6 tokens, 2 distinct
  // vowels and 2 runs, t = 0.5, d = 1/3 and r = 0.25, which scores 0.3125 on text alone; a mean of
  // 750 ms gives u = 0.5 and a score of 0.35.
  return static_cast<float>(0.4 * r + 0.3 * d + 0.1 * t + 0.2 * u);
}

// Speech duration in ms of samples spanning [start, end) at `rate` Hz; 0 at rate 0.
double spanMs(double samples, std::uint64_t rate) {
  // For example, 8000 samples at 16000 Hz are 8000 / 16 = 500 ms.
  return rate ? samples / (static_cast<double>(rate) / 1000.0) : 0.0;
}

}  // namespace

const char* vowelName(std::size_t i) { return i < kVowelNameCount ? kVowelNames[i] : nullptr; }

bool isVowelToken(const char* token, std::size_t length) {
  for (const char* v : kVowelNames)
    if (std::strlen(v) == length && std::memcmp(v, token, length) == 0) return true;
  return false;
}

bool beginsWithVowelName(const char* name) {
  if (!name) return false;
  // Matches a prefix, unlike isVowelToken, so any name starting with "e" passes whatever follows
  // it.
  for (const char* v : kVowelNames)
    if (std::strncmp(name, v, std::strlen(v)) == 0) return true;
  return false;
}

char* sanitizePronun(const char* phones, std::uint16_t requireSilence, std::uint16_t* vowelCount,
                     std::int16_t mode) {
  if (vowelCount) *vowelCount = 0;
  if (!phones) return copyText(kPause, kPauseLen);

  // Room for ".pau " in front and " .pau" behind.
  std::size_t n = std::strlen(phones);
  // n + 11 bytes: five for each added pause with its blank, and one for the terminator.
  char* text = static_cast<char*>(DBMalloc(n + 2 * (kPauseLen + 1) + 1));
  std::size_t at = 0;
  if (!startsWith(phones, n, kPause, kPauseLen)) {
    std::memcpy(text, ".pau ", kPauseLen + 1);
    at = kPauseLen + 1;
  }
  std::memcpy(text + at, phones, n + 1);
  n += at;
  if (n > 3 && std::memcmp(text + n - kPauseLen, kPause, kPauseLen) != 0) {
    std::memcpy(text + n, " .pau", kPauseLen + 2);
    n += kPauseLen + 1;
  }

  // Runs before the cut so that stretches are compared without the dropped stops. The pauses are
  // in place by now and count as non-vowels, so "?" between a pause and a consonant goes as well.
  dropGlottalStops(text, &n);
  keepLongestStretch(text, &n);
  TrimRange leading{}, trailing{};
  if (trimRanges(mode, &leading, &trailing)) trimEnds(text, &n, leading, trailing);

  std::uint16_t vowels = 0;
  // Neighbouring vowels share a blank, so each byte is tried as a start: " e o " matches at 0 and
  // at 2. A vowel with a duration attached is not counted, whereas tokenStats cuts the name at the
  // comma.
  for (std::size_t i = 0; i < n; ++i)
    if (framedVowelAt(text, n, i) && vowels < UINT16_MAX) ++vowels;
  if (vowelCount) *vowelCount = vowels;

  char* result;
  // A lone blank is what remains when trimming removes each token, or when the input is ".pau
  // .pau".
  if (n == 0 || std::strcmp(text, " ") == 0 || std::strcmp(text, "  ") == 0) {
    result = copyText(kPause, kPauseLen);
  } else if (requireSilence) {
    const std::size_t pl = std::strlen(kTimedPause);
    // No separators are added: the blanks kept at the edges of the stretch part it from the two
    // timed pauses.
    result = static_cast<char*>(DBMalloc(n + 2 * pl + 1));
    std::memcpy(result, kTimedPause, pl);
    std::memcpy(result + pl, text, n);
    std::memcpy(result + pl + n, kTimedPause, pl + 1);
  } else {
    result = copyText(text, n);
  }
  DBFree(text);
  return result;
}

float pronunQualityScore(const char* phones, std::int16_t recordings, const std::int16_t* const* samples,
                         const std::uint32_t* counts, std::uint64_t rate) {
  if (!phones || !*phones) return 0.0f;
  if (recordings < 1 || !samples || !counts) return qualityOf(phones, false, 0.0);
  float params[2] = {static_cast<float>(rate), 0.0f};
  double total = 0.0;
  for (std::int16_t k = 0; k < recordings; ++k) {
    wave w{};
    w.numSamples = std::min<std::uint32_t>(counts[k], 2147483647u);
    w.samples = const_cast<std::int16_t*>(samples[k]);
    w.numParams = 2;
    w.params = params;
    // Both stay 0 for a recording without samples, which adds 0 ms but still counts in the divisor
    // of the mean.
    std::uint32_t start = 0, end = 0;
    if (w.samples && w.numSamples) energyEndpoint(&w, &start, &end, 500.0f, 18.0f, 10.0f);
    // The subtraction is done in double, so an end before the start gives a negative span rather
    // than a huge unsigned one.
    total += spanMs(static_cast<double>(end) - static_cast<double>(start), rate);
  }
  return qualityOf(phones, true, total / recordings);
}

float pronunTokenScore(const char* phones, const speaker_userCache1* user, std::uint64_t rate) {
  if (!phones || !*phones) return 0.0f;
  // Without enrollments the score uses the text-only weights, which is not the same as a duration
  // of 0: that would cap the score at 0.8.
  if (!user || user->numEnrollments == 0 || !user->enrollments) return qualityOf(phones, false, 0.0);
  double total = 0.0;
  for (std::uint16_t k = 0; k < user->numEnrollments; ++k) {
    const speaker_enrollCache1& e = user->enrollments[k];
    total += spanMs(static_cast<double>(e.speechEnd) - static_cast<double>(e.speechStart), rate);
  }
  return qualityOf(phones, true, total / user->numEnrollments);
}

}  // namespace kvr
