/* kvr-verify: speaker verification on a spotted phrase. Enrolled speakers
 * (subjects) are read from speaker files, each subject's network is adapted
 * to its recordings, and every phrase spotted in the WAVE files is scored
 * against each subject.
 *
 *   kvr-verify MODEL SEARCH SPEAKERS WAVE...
 *
 * MODEL is an acoustic-model file, SEARCH a phrase-spotting search made for
 * it, SPEAKERS two or more speaker files separated by commas, each holding
 * one subject's recordings of the phrase (subject 1 is the first file, 2 the
 * second, ...; tools/make-tone-speaker writes such files for the tone task).
 * For each spot one line
 *   <start ms> <end ms> <phrase> <best subject> <score 1> <score 2> ...
 * where score k (0 to 1) is how well the phrase fits subject k's voice. An
 * application verifies a claimed speaker by comparing its score with a
 * threshold of its own; the best subject identifies the speaker among those
 * enrolled.
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile,
 * kvrSearchCreateFromFile, kvrRecogInit (mode RECOG_KEEP_WAVE_WORD_PHONEME:
 * the speaker engine needs the phrase's audio and alignments); per subject
 * kvrSpeakerInit and kvrSpeakerReadFromFile; per subject kvrSpeakerAdapt;
 * per file the spotting of example.c, with kvrSpeakerVerify for each subject
 * after each spot; kvrRecogDestroy, kvrSearchDestroy, kvrSessionDestroy.
 * The speaker files come from the phrases a recogniser spotted, each stored
 * with kvrSpeakerStoreLastRecording (tools/make_tone_speaker.cpp). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

enum {
  kMaxSubjects = 16,
  kRecordingSlots = 16, /* recordings a subject can hold */
  /* Adaptation: frames per class taken from the recordings (0: all). */
  kSamplesPerClass = 64
};

struct Subjects {
  uint16_t count;
};

/* Scores the spotted phrase against every subject and prints the spot's line. */
static int verifySpot(kvrSession_t *session, kvrRecog_t *recog, const ExSpot *spot, void *user) {
  const struct Subjects *subjects = user;
  float scores[kMaxSubjects];
  uint16_t k, best = 0;
  for (k = 0; k < subjects->count; ++k) {
    if (!kvrSpeakerVerify(session, recog, (uint16_t)(k + 1), &scores[k], NULL))
      return exFail(session, "cannot verify the spot", NULL);
    if (scores[k] > scores[best]) best = k;
  }
  printf("%d %d ", spot->startMs, spot->endMs);
  exPrintText(stdout, spot->text);
  printf(" %u", (unsigned)best + 1);
  for (k = 0; k < subjects->count; ++k) printf(" %.3f", scores[k]);
  putchar('\n');
  return 1;
}

int main(int argc, char **argv) {
  struct Subjects subjects = {0};
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  kvrSearch_t *search = NULL;
  char *files = NULL, *file, *next;
  uint16_t k;
  int ok = 1, i;

  exProgram = "kvr-verify";
  if (argc < 5) {
    fprintf(stderr, "usage: kvr-verify MODEL SEARCH SPEAKER,SPEAKER[,...] WAVE...\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;

  recog = kvrRecogCreateFromFile(session, argv[1], EX_BUFFER_SAMPLES, 0, 0);
  if (!recog) ok = exFail(session, "cannot load the acoustic model", argv[1]);
  if (ok) {
    search = kvrSearchCreateFromFile(session, recog, argv[2], 1);
    if (!search) ok = exFail(session, "cannot load the search", argv[2]);
  }
  if (ok && !kvrRecogInit(session, recog, search, RECOG_KEEP_WAVE_WORD_PHONEME))
    ok = exFail(session, "cannot bind the search", argv[2]);

  /* The subjects: the first kvrSpeakerInit gives the recogniser its speaker
   * object, each one adds a subject; the file then fills the subject (it
   * exists already: allowExisting 1) with its recordings. */
  if (ok) {
    files = malloc(strlen(argv[3]) + 1);
    ok = files != NULL;
    if (ok) strcpy(files, argv[3]);
  }
  for (file = files; ok && file; file = next) {
    float recordings = 0.0f;
    next = strchr(file, ',');
    if (next) *next++ = '\0';
    if (subjects.count == kMaxSubjects) {
      fprintf(stderr, "kvr-verify: more than %d speaker files\n", kMaxSubjects);
      ok = 0;
      break;
    }
    k = (uint16_t)(subjects.count + 1);
    if (!kvrSpeakerInit(session, recog, k, kRecordingSlots) ||
        !kvrSpeakerReadFromFile(session, recog, k, file, SPEAKER_READ_DATA, 1) ||
        !kvrSpeakerConfigGet(session, recog, k, SPEAKER_HAVE_NUM_RECORDINGS, &recordings)) {
      ok = exFail(session, "cannot enroll the speaker of", file);
      break;
    }
    subjects.count = k;
    printf("# subject %u: %.0f recordings from ", (unsigned)k, recordings);
    exPrintText(stdout, file);
    putchar('\n');
  }
  if (ok && subjects.count < 2) {
    fprintf(stderr, "kvr-verify: give two or more speaker files: a subject is adapted against the others\n");
    ok = 0;
  }
  /* Adaptation trains each subject's network on its own recordings against
   * the other subjects'. Mode 0: the final pass; NULL: the default
   * categories (pauses and fillers) are left out. */
  for (k = 1; ok && k <= subjects.count; ++k) {
    if (!kvrSpeakerAdapt(session, recog, k, 0, NULL, kSamplesPerClass)) {
      char what[32];
      snprintf(what, sizeof what, "cannot adapt subject %u", (unsigned)k);
      ok = exFail(session, what, NULL);
    }
  }

  for (i = 4; ok && i < argc; ++i) ok = exSpotFile(session, recog, argv[i], verifySpot, &subjects);

  kvrRecogDestroy(recog);
  kvrSearchDestroy(search);
  kvrSessionDestroy(session);
  free(files);
  return ok ? 0 : 1;
}
