#include "text_search.h"

kvrSearch_t *textPhraseSearch(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun, const char *phrase) {
  /* Automatic parameters of the default rows (variant 0): the threshold,
   * garbage reference and duration weight follow the phrase's syllables. */
  kvrSearch_t *search = kvrPhrasespotCreateFromList(session, recog, pronun, &phrase, 1, NULL, NULL, 0, 0);
  if (search && !kvrPhrasespotConfigSet(session, recog, search, PS_DELAY, TEXT_SEARCH_DELAY_MS)) {
    kvrSearchDestroy(search);
    return NULL;
  }
  return search;
}

kvrSearch_t *textWordSearch(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                            const char *const *words, uint16_t count) {
  return kvrSearchCreateFromList(session, recog, pronun, words, NULL, count, kTextSearchNbest);
}
