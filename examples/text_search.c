#include "text_search.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Chosen for "hey computer" on the English model's training voices
 * (eval-en-spot --training-voices, clean and white noise at 15 dB; see
 * tools/README.md): the garbage value of the automatic row for four
 * syllables, a duration weight of 2000, a rival margin of 100 (0 and 50 did
 * about as well, 200 and 400 worse), and the prior that makes the fewest
 * misses (in tenths) plus false spots per hour. */
const TextSpotParams kTextSpotParams = {1120, 550, 2000, 100};

enum {
  kMaxWords = 32,      /* distinct words of a phrase (its rival takes one more slot) */
  kMaxPhrase = 1024    /* bytes of a phrase */
};

/* Bytes a phrase may hold: they mean nothing to the grammar language. */
static int phraseByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' || c == '-' ||
         c == ' ' || c >= 0x80;
}

kvrSearch_t *textPhraseSearch(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun, const char *phrase,
                              const TextSpotParams *params, const char **why) {
  char copy[kMaxPhrase + 1], rival[kMaxPhrase + 6], *grammar = NULL, *p;
  const char *tokens[kMaxWords + 1];
  char *pronunciations[kMaxWords + 1];
  uint16_t count = 0, last = 0, k;
  size_t length, words = 0, grammarSize;
  kvrSearch_t *search = NULL;

  *why = NULL;
  if (!params) params = &kTextSpotParams;
  length = phrase ? strlen(phrase) : 0;
  if (length > kMaxPhrase) {
    *why = "the phrase is longer than 1024 bytes";
    return NULL;
  }
  for (k = 0; k < length; ++k)
    if (!phraseByte((unsigned char)phrase[k])) {
      *why = "the phrase may hold only letters, digits, apostrophes, hyphens and blanks";
      return NULL;
    }
  /* The distinct words, in order of first appearance. */
  memcpy(copy, phrase ? phrase : "", length + 1);
  for (p = strtok(copy, " "); p; p = strtok(NULL, " ")) {
    uint16_t j;
    ++words;
    for (j = 0; j < count && strcmp(tokens[j], p) != 0; ++j) {
    }
    last = j;
    if (j < count) continue;
    if (count == kMaxWords) {
      *why = "the phrase has more than 32 distinct words";
      return NULL;
    }
    tokens[count++] = p;
  }
  if (words == 0) {
    *why = "the phrase has no word";
    return NULL;
  }
  /* A phrase of several words gets a rival: its last word alone, named
   * "nota#" and that word, with the last word's pronunciation. Where the
   * last word alone scores better than the whole phrase by more than the
   * margin, the rest of the phrase was not said ("play computer games"), and
   * the rival is reported instead of the phrase. */
  if (words > 1) {
    sprintf(rival, "nota#%s", tokens[last]);
    tokens[count++] = rival;
  }
  /* Each word's pronunciation (one variant); the session owns the text only
   * until its next call, so each is copied. */
  for (k = 0; k < count; ++k) {
    /* The rival comes last and says its word as that word does. */
    const char *text =
        tokens[k] == rival ? pronunciations[last] : kvrPronunCompute(session, pronun, tokens[k], 1, NULL, NULL);
    pronunciations[k] = text && *text ? malloc(strlen(text) + 1) : NULL;
    if (!pronunciations[k]) {
      *why = text && !*text ? "a word of the phrase has no pronunciation" : text ? "out of memory" : NULL;
      break;
    }
    strcpy(pronunciations[k], text);
  }
  /* The grammar: the phrase, spotted, with its values. */
  /* The phrase's words, the rival's word again, and under 200 bytes of
   * keywords and numbers. */
  grammarSize = 2 * length + 256;
  if (k == count) grammar = malloc(grammarSize);
  if (k == count && !grammar) *why = "out of memory";
  if (grammar) {
    char *at = grammar;
    at += sprintf(at, "w1 =");
    for (p = strtok(strcpy(copy, phrase), " "); p; p = strtok(NULL, " ")) at += sprintf(at, " %s", p);
    at += sprintf(at, ";\n");
    /* The rival has no duration weight: a duration check that refused it
     * would let the phrase through. */
    if (words > 1)
      at += sprintf(at, "w2 = %s;\ng = $w1 | $w2;\nparamA: $w2 %ld;\nparamB: $w2 %d;\nparamC: $w2 0;\n", rival,
                    (long)params->prior + params->rivalMargin, params->garbage);
    else
      at += sprintf(at, "g = $w1;\n");
    sprintf(at, "paramA: $w1 %d;\nparamB: $w1 %d;\nparamC: $w1 %d;\n\n", params->prior, params->garbage,
            params->durationWeight);
    search = kvrSearchCreateFromGrammar(session, recog, pronun, grammar, tokens,
                                        (const char *const *)pronunciations, count, 1, 1);
  }
  if (search && !kvrPhrasespotConfigSet(session, recog, search, PS_DELAY, TEXT_SEARCH_DELAY_MS)) {
    kvrSearchDestroy(search);
    search = NULL;
  }
  free(grammar);
  while (k-- > 0) free(pronunciations[k]);
  return search;
}

kvrSearch_t *textWordSearch(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                            const char *const *words, uint16_t count) {
  return kvrSearchCreateFromList(session, recog, pronun, words, NULL, count, kTextSearchNbest);
}
