/* What the example programs share (example.h). */
#include "example.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

const char *exProgram = "kvr-example";

/* ---- Printing ------------------------------------------------------------ */

/* Length of the well-formed UTF-8 character of two or more bytes at p, or 0. */
static size_t utf8Length(const unsigned char *p) {
  unsigned char lo = 0x80, hi = 0xBF; /* range of the second byte */
  size_t n, i;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) n = 2;
  else if (p[0] >= 0xE0 && p[0] <= 0xEF) n = 3;
  else if (p[0] >= 0xF0 && p[0] <= 0xF4) n = 4;
  else return 0;
  if (p[0] == 0xE0) lo = 0xA0;      /* no overlong forms */
  else if (p[0] == 0xED) hi = 0x9F; /* no surrogates */
  else if (p[0] == 0xF0) lo = 0x90;
  else if (p[0] == 0xF4) hi = 0x8F; /* nothing above U+10FFFF */
  if (p[1] < lo || p[1] > hi) return 0;
  for (i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

void exPrintText(FILE *out, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  while (*p) {
    size_t n;
    if (*p >= 0x20 && *p < 0x7F) {
      fputc(*p++, out);
    } else if ((n = utf8Length(p)) != 0) {
      fwrite(p, 1, n, out);
      p += n;
    } else {
      fprintf(out, "\\x%02x", *p++);
    }
  }
}

/* "<program>: <what>[ "<path>"]" on standard error. */
static void failStart(const char *what, const char *path) {
  fprintf(stderr, "%s: %s", exProgram, what);
  if (path) {
    fputs(" \"", stderr);
    exPrintText(stderr, path);
    fputc('"', stderr);
  }
}

char **exSplitWords(const char *text, char separator, uint16_t *count) {
  char *copy = malloc(strlen(text) + 1), *p;
  size_t n = 1, i = 0;
  char **words;
  if (!copy) return NULL;
  strcpy(copy, text);
  for (p = copy; *p; ++p) n += *p == separator;
  words = n <= 65535 ? malloc(n * sizeof *words) : NULL;
  if (!words) {
    free(copy);
    return NULL;
  }
  for (p = copy; i < n; ++i) {
    words[i] = p;
    p = strchr(p, separator);
    if (p) *p++ = '\0';
  }
  *count = (uint16_t)n;
  return words;
}

int exFail(kvrSession_t *session, const char *what, const char *path) {
  failStart(what, path);
  fputs(": ", stderr);
  exPrintText(stderr, kvrGetLastError(session));
  fputc('\n', stderr);
  return 0;
}

/* ---- Reading WAVE files -------------------------------------------------- */

static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static unsigned le16(const unsigned char *p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

/* Whether the library reads this encoding: PCM of 8 or 16 bits in one or two
 * channels, u-law (8 bits) or G.721 (4 bits) in one. */
static int readableFormat(unsigned tag, unsigned channels, unsigned bits) {
  if (tag == 1) return (channels == 1 || channels == 2) && (bits == 8 || bits == 16);
  if (tag == 7) return channels == 1 && bits == 8;
  if (tag == 64) return channels == 1 && bits == 4;
  return 0;
}

/* A chunk's four-byte name, each byte that is not printable as \xHH. */
static void chunkName(const unsigned char *id, char out[17]) {
  int i;
  for (i = 0; i < 4; ++i, ++id) {
    if (*id >= 0x20 && *id < 0x7F)
      *out++ = (char)*id;
    else
      out += sprintf(out, "\\x%02x", *id);
  }
  *out = '\0';
}

/* What is wrong with the file at path for the library's WAVE reader, as a
 * few words in why (empty when nothing is found). The chunks are walked as
 * the reader walks them: "fmt " and "data" inside the RIFF form "WAVE", each
 * chunk's body right after its 8-byte header, with no padding. */
static void diagnoseWave(const char *path, char *why, size_t size) {
  struct stat st;
  unsigned char head[12], chunk[8], fmt[16];
  unsigned long long length, pos, body = 0, fmtSize = 0, dataSize = 0;
  int haveFmt = 0, haveData = 0;
  FILE *f;

  why[0] = '\0';
  if (stat(path, &st) != 0) {
    snprintf(why, size, "%s", errno == ENOENT ? "no such file" : strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    snprintf(why, size, "a directory, not a file");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    snprintf(why, size, "not a regular file");
    return;
  }
  length = (unsigned long long)st.st_size;
  if (length == 0) {
    snprintf(why, size, "an empty file");
    return;
  }
  f = fopen(path, "rb");
  if (!f) {
    snprintf(why, size, "%s", strerror(errno));
    return;
  }
  if (length < sizeof head || fread(head, 1, sizeof head, f) != sizeof head) {
    snprintf(why, size, "truncated at byte %llu: a RIFF WAVE header takes 12 bytes", length);
  } else if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
    snprintf(why, size, "not a RIFF WAVE file");
  } else {
    for (pos = 12; pos < length && !(haveFmt && haveData); pos += 8 + body) {
      char id[17];
      if (length - pos < 8 || fseek(f, (long)pos, SEEK_SET) != 0 || fread(chunk, 1, 8, f) != 8) {
        snprintf(why, size, "truncated at byte %llu: the chunk header at byte %llu is cut short", length, pos);
        break;
      }
      body = le32(chunk + 4);
      if (body > length - pos - 8) {
        chunkName(chunk, id);
        snprintf(why, size, "truncated at byte %llu: the \"%s\" chunk at byte %llu holds %llu bytes, %llu follow",
                 length, id, pos, body, length - pos - 8);
        break;
      }
      if (memcmp(chunk, "fmt ", 4) == 0) {
        memset(fmt, 0, sizeof fmt);
        if (fread(fmt, 1, body < sizeof fmt ? (size_t)body : sizeof fmt, f) != 0) fmtSize = body;
        haveFmt = 1;
      } else if (memcmp(chunk, "data", 4) == 0) {
        haveData = 1;
        dataSize = body;
      }
    }
    if (why[0] != '\0') {
      /* said above */
    } else if (!haveFmt) {
      snprintf(why, size, "no \"fmt \" chunk");
    } else if (!haveData) {
      snprintf(why, size, "no \"data\" chunk");
    } else if (fmtSize == 0) {
      snprintf(why, size, "an empty \"fmt \" chunk");
    } else if (!readableFormat(le16(fmt), le16(fmt + 2), le16(fmt + 14))) {
      snprintf(why, size,
               "format %u (%u channel%s, %u bits), not one the library reads "
               "(PCM of 8 or 16 bits in 1 or 2 channels, u-law or G.721 mono)",
               le16(fmt), le16(fmt + 2), le16(fmt + 2) == 1 ? "" : "s", le16(fmt + 14));
    } else if (dataSize == 0) {
      snprintf(why, size, "an empty \"data\" chunk");
    }
  }
  fclose(f);
}

/* A copy of n samples in a block of our own, freed with free(). */
static int16_t *copySamples(const int16_t *a, uint64_t na, const int16_t *b, uint64_t nb) {
  int16_t *all = malloc((na + nb) ? (size_t)(na + nb) * sizeof *all : 1);
  if (!all) return NULL;
  if (na) memcpy(all, a, (size_t)na * sizeof *all);
  if (nb) memcpy(all + na, b, (size_t)nb * sizeof *all);
  return all;
}

int exReadWave(kvrSession_t *session, kvrRecog_t *recog, const char *path, int16_t **samples, uint64_t *count) {
  int16_t *raw = NULL, *converted = NULL, *tail = NULL;
  uint64_t rawCount = 0, convertedCount = 0, tailCount = 0;
  uint32_t rate = 0;
  const uint32_t modelRate = (uint32_t)kvrRecogGetSampleRate(session, recog);
  int ok;

  /* The library reads the whole file as 16-bit mono samples (kvrFree them). */
  if (!kvrWaveFromFile(session, path, &raw, &rawCount, &rate)) {
    char why[256];
    diagnoseWave(path, why, sizeof why);
    failStart("cannot read WAVE file", path);
    if (why[0]) fprintf(stderr, ": %s", why);
    fputs(": ", stderr);
    exPrintText(stderr, kvrGetLastError(session));
    fputc('\n', stderr);
    return 0;
  }
  if (rate == modelRate) {
    *samples = copySamples(raw, rawCount, NULL, 0);
    *count = rawCount;
    kvrFree(raw);
  } else {
    /* Another rate: the recogniser converts it to its own. A call with no
     * samples flushes what the converter's filter still holds. */
    kvrResetLastError(session);
    ok = kvrRecogSampleConvert(session, recog, rate, raw, rawCount, &converted, &convertedCount) &&
         kvrRecogSampleConvert(session, recog, rate, raw, 0, &tail, &tailCount);
    kvrFree(raw);
    if (!ok) {
      kvrFree(converted);
      failStart("cannot convert", path);
      fprintf(stderr, " from %u Hz to %u Hz", (unsigned)rate, (unsigned)modelRate);
      if (*kvrGetLastError(session)) {
        fputs(": ", stderr);
        exPrintText(stderr, kvrGetLastError(session));
      }
      fputc('\n', stderr);
      return 0;
    }
    *samples = copySamples(converted, convertedCount, tail, tailCount);
    *count = convertedCount + tailCount;
    kvrFree(converted);
    kvrFree(tail);
  }
  if (!*samples) {
    failStart("out of memory for", path);
    fputc('\n', stderr);
    return 0;
  }
  return 1;
}

/* ---- Decoding ------------------------------------------------------------ */

int exStartFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, int16_t **samples, uint64_t *count,
                uint64_t *chunk) {
  *samples = NULL;
  if (!exReadWave(session, recog, path, samples, count)) return 0;
  *chunk = kvrRecogGetSampleRate(session, recog) * kExChunkMs / 1000;
  /* Each file starts from a fresh state: a reset keeps the binding. */
  if (!kvrRecogReset(session, recog)) {
    free(*samples);
    *samples = NULL;
    return exFail(session, "cannot reset the recogniser", NULL);
  }
  return 1;
}

int exIsSpotting(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search) {
  float delay = 0.0f;
  /* Phrase-spotting keys exist only for a search with a phrase-spotting
   * decoder; the refusal's text is not kept. */
  int spotting = kvrPhrasespotConfigGet(session, recog, search, PS_DELAY, &delay);
  kvrResetLastError(session);
  return spotting;
}

int exPrintSpot(kvrSession_t *session, kvrRecog_t *recog, const ExSpot *spot, void *user) {
  (void)session, (void)recog, (void)user;
  printf("%d %d ", spot->startMs, spot->endMs);
  exPrintText(stdout, spot->text);
  printf(" %.2f\n", spot->score);
  return 1;
}

/* Reads the spot recog holds (its start from the first word's timing line,
 * its end from the last one's) and hands it on. */
static int takeSpot(kvrSession_t *session, kvrRecog_t *recog, ExSpotFn onSpot, void *user) {
  ExSpot spot;
  char *text = NULL, *times = NULL;
  const char *line;
  int s, e;

  spot.startMs = spot.endMs = -1;
  spot.score = 0.0f;
  /* The text and timing lines belong to the recogniser: valid until its next
   * pipe, result or reset call. */
  if (!kvrRecogResult(session, recog, &spot.score, &text, &times, NULL, NULL, NULL, NULL, NULL))
    return exFail(session, "cannot read the spot", NULL);
  /* A "nota#" word is a phrase's rival that won (text_search.c): the phrase
   * was not said, so there is no spot. */
  if (!text || strncmp(text, "nota#", 5) == 0) return 1;
  for (line = times; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
    if (sscanf(line, "%d %d", &s, &e) != 2) continue;
    if (spot.startMs < 0) spot.startMs = s;
    spot.endMs = e;
  }
  if (spot.startMs < 0) {
    fprintf(stderr, "%s: the spot \"", exProgram);
    exPrintText(stderr, text);
    fputs("\" has no word timing\n", stderr);
    return 0;
  }
  spot.text = text;
  return (onSpot ? onSpot : exPrintSpot)(session, recog, &spot, user);
}

int exSpotFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, ExSpotFn onSpot, void *user) {
  int16_t *samples = NULL;
  uint64_t count = 0, at, chunk;
  uint16_t state = KVR_PIPE_NO_SPEECH;
  int ok = 1;

  /* Between spots nothing is reset, so the same phrase is not reported
   * twice and decoding goes on after it. */
  if (!exStartFile(session, recog, path, &samples, &count, &chunk)) return 0;
  for (at = 0; ok && at < count; at += chunk) {
    const uint64_t n = count - at < chunk ? count - at : chunk;
    /* Mode 2: the search alone, on every frame. One call reports at most one
     * spot: KVR_PIPE_RESULT, then kvrRecogResult gives it. */
    if (!kvrRecogPipe(session, recog, n, samples + at, 2, &state))
      ok = exFail(session, "cannot decode", path);
    else if (state == KVR_PIPE_RESULT)
      ok = takeSpot(session, recog, onSpot, user);
  }
  free(samples);
  if (!ok) return 0;
  /* The end of input decides a spot still waiting for its decision delay. */
  if (!kvrRecogPipeFlush(session, recog, 2, &state)) return exFail(session, "cannot end the input", path);
  return state == KVR_PIPE_RESULT ? takeSpot(session, recog, onSpot, user) : 1;
}

int exRecogniseFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, int spotting) {
  int16_t *samples = NULL;
  uint64_t count = 0, at, chunk;
  uint16_t state = KVR_PIPE_NO_SPEECH;
  int i;

  if (!exStartFile(session, recog, path, &samples, &count, &chunk)) return 0;
  for (at = 0; at < count; at += chunk) {
    const uint64_t n = count - at < chunk ? count - at : chunk;
    if (!kvrRecogPipe(session, recog, n, samples + at, 2, &state)) {
      free(samples);
      return exFail(session, "cannot decode", path);
    }
  }
  free(samples);
  if (!kvrRecogPipeFlush(session, recog, 2, &state)) return exFail(session, "cannot end the input", path);
  /* A general search: the first result call finishes the utterance and gives
   * the best result, each further call the next with another text, then a
   * NULL text. A spotting search gives its last spot on every call. */
  for (i = 0; i < (spotting ? 1 : kExNbest); ++i) {
    float score = 0.0f;
    char *text = NULL;
    if (!kvrRecogResult(session, recog, &score, &text, NULL, NULL, NULL, NULL, NULL, NULL)) {
      if (i > 0) break; /* the list ended */
      return exFail(session, "cannot read the result", path);
    }
    if (!text) break;
    exPrintText(stdout, text);
    printf(" %.2f\n", score);
  }
  return 1;
}
