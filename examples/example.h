/* What the example programs share: printing texts that may hold any bytes,
 * reporting failures, reading a WAVE file at the model's sample rate, and
 * the two ways of running a recording through a bound recogniser (spotting,
 * and recognition with an N-best list).
 *
 * Every example prints its results on standard output, lines beginning with
 * "# " that say what it did besides them, and failures on standard error;
 * its exit status is 0, 1 after a failure and 2 for wrong arguments. */
#ifndef KVR_EXAMPLE_H
#define KVR_EXAMPLE_H

#include <stdint.h>
#include <stdio.h>

#include "kvr.h"

/* The program's name, first on every line it writes to standard error. */
extern const char *exProgram;

enum {
  /* Audio per pipe call. Any size works; 10 to 50 ms is usual for live audio
   * (shorter buffers give results sooner, longer ones cost fewer calls). */
  kExChunkMs = 30,
  /* The recogniser's frame buffers hold one pipe call: kExChunkMs at model
   * rates up to this (Hz). */
  kExMaxRate = 48000,
  /* Results of a general search: the most there are. */
  kExNbest = 5
};

/* The samples of kExChunkMs at kExMaxRate: what kvrRecogCreateFromFile is
 * told the longest pipe call carries. */
#define EX_BUFFER_SAMPLES ((uint64_t)kExMaxRate * kExChunkMs / 1000)

/* Writes text to out; bytes that are neither printable ASCII nor part of a
 * well-formed UTF-8 character are written as \xHH, so names read from a file
 * cannot garble the terminal. */
void exPrintText(FILE *out, const char *text);

/* Splits text at each separator byte into a new array of *count words (free
 * the array and words[0] with free()); NULL when out of memory or when there
 * are more words than a list takes (65535). */
char **exSplitWords(const char *text, char separator, uint16_t *count);

/* Writes "<program>: <what>[ "<path>"]: <session's last error>" (escaped) to
 * standard error and returns 0. path may be NULL. */
int exFail(kvrSession_t *session, const char *what, const char *path);

/* Reads the WAVE file at path into *samples (*count of them, freed with
 * free()) at recog's sample rate: as read, or converted from the file's own
 * rate. When the library cannot read the file, says what is wrong with it
 * (missing, a directory, not RIFF WAVE, no data chunk, truncated at byte N,
 * a format it does not read) before the library's reason. Returns 1, or 0
 * after writing the failure. */
int exReadWave(kvrSession_t *session, kvrRecog_t *recog, const char *path, int16_t **samples, uint64_t *count);

/* Reads the WAVE file at path (exReadWave) and resets recog, so that its
 * next utterance starts with the file. *chunk receives the samples of
 * kExChunkMs at recog's rate, the size of each pipe call. Returns 1, or 0
 * after writing the failure (*samples is then NULL). */
int exStartFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, int16_t **samples, uint64_t *count,
                uint64_t *chunk);

/* 1 when search has a phrase-spotting decoder (it spots phrases in a
 * stream), 0 when it is a general search (it recognises one utterance). */
int exIsSpotting(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search);

/* One spot: times in ms from the start of the file, and the phrase's text
 * and score as kvrRecogResult gives them (the text belongs to the recogniser
 * until its next pipe, result or reset call). */
typedef struct ExSpot {
  int startMs, endMs;
  const char *text;
  float score;
} ExSpot;

/* Called for each spot, right after kvrRecogResult gave it (so calls that
 * act on the spotted phrase, like kvrSpeakerVerify, may follow); returns 1,
 * or 0 to stop after a failure it has reported. */
typedef int (*ExSpotFn)(kvrSession_t *session, kvrRecog_t *recog, const ExSpot *spot, void *user);

/* Prints the spot as "<start ms> <end ms> <phrase> <score>"; returns 1. */
int exPrintSpot(kvrSession_t *session, kvrRecog_t *recog, const ExSpot *spot, void *user);

/* Spots phrases in the WAVE file with the search bound to recog: resets
 * recog, pipes the file in kExChunkMs buffers (mode 2, the search on every
 * frame) and hands each spot to onSpot (NULL: exPrintSpot). Returns 1, or 0
 * after a failure. */
int exSpotFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, ExSpotFn onSpot, void *user);

/* Recognises the WAVE file as one utterance with the search bound to recog:
 * resets recog, pipes the whole file, ends the input and prints the results,
 * best first, one line "<phrase> <score>" each (a spotting search gives one:
 * its last spot). Returns 1, or 0 after a failure. */
int exRecogniseFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, int spotting);

#endif /* KVR_EXAMPLE_H */
