/* Searches built on the device from text: a phrase-spotting search for one
 * phrase, and a word-list search. kvr-spot builds them for --phrase and
 * --words, and make-en-searches (tools/) writes the committed English
 * searches with the same calls and arguments, so that a phrase built here
 * spots exactly as the committed search made from the same text. */
#ifndef KVR_TEXT_SEARCH_H
#define KVR_TEXT_SEARCH_H

#include <stdint.h>

#include "kvr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The decision delay of a phrase-spotting search in milliseconds: a phrase
 * is reported this long after its best end, unless a better end of it comes
 * first, and the spot's end is that best end. */
#define TEXT_SEARCH_DELAY_MS 300.0f
/* The overstay factor of phrase-spotting searches built on the device, and
 * so the spot parameter a search file of one carries. */
#define TEXT_SEARCH_SPOT_PARAM 0.05f
/* Results of a word-list search. */
enum { kTextSearchNbest = 3 };

/* A phrase's spotting values (grammar attributes paramA, paramB, paramC):
 * its prior added to every entry score (1/32 natural-log units; the
 * threshold), its garbage value and its duration weight; and how much higher
 * than the phrase's the prior of its rival (the last word alone) is. */
typedef struct TextSpotParams {
  int prior, garbage, durationWeight, rivalMargin;
} TextSpotParams;

/* The values of the phrases built here, chosen for "hey computer" on the
 * English model's training voices (tools/README.md says how). */
extern const TextSpotParams kTextSpotParams;

/* A phrase-spotting search for recog that spots phrase (words separated by
 * blanks, each pronounced by pronun) with the values params (NULL:
 * kTextSpotParams), and the decision delay TEXT_SEARCH_DELAY_MS set. A
 * phrase of several words is not reported where its last word alone scores
 * better than it by more than the rival margin: the rival, a word named
 * "nota#" and the last word, is reported in its place, and is no spot of the
 * phrase (kvr-spot does not print it).
 * Returns the search (destroy it with kvrSearchDestroy), or NULL with the
 * reason in *why: a text of its own, or NULL when the session's last error
 * holds it. The phrase may hold letters (any UTF-8), digits, apostrophes,
 * hyphens and blanks: it is written into a grammar text. */
kvrSearch_t *textPhraseSearch(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun, const char *phrase,
                              const TextSpotParams *params, const char **why);

/* A word-list search for recog: one of words[0 .. count) (each pronounced
 * by pronun, blanks in a word becoming '_' in its result) with an N-best
 * list of kTextSearchNbest results. NULL with the reason in the session. */
kvrSearch_t *textWordSearch(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                            const char *const *words, uint16_t count);

#ifdef __cplusplus
}
#endif

#endif /* KVR_TEXT_SEARCH_H */
