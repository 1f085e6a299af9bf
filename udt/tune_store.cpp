/*
 * Collects the spots a tuning search reports, sorted by phrase, garbage level and field, and trims
 * them to a limit as they arrive. Tune_createFromSearch builds the empty store, and Tune_addField
 * must open a field before Tune_recordSpot can keep anything, because spots go into the newest
 * slot. A kept spot of an out-of-vocabulary field passes through Spot_record, which counts false
 * accepts, and each kept spot ends in Tune_enforceMemoryLimit, which gives up score levels first
 * and garbage levels after that. Tune_deleteField cuts a field out again and recounts.
 * validateTuneStore checks the index relations the other functions rely on.
 */
#include "udt/tune_store.h"

#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/reason.h"
#include "grammar/search_graph.h"

namespace kvr {
namespace {

// Stands for "no false accept pending" in lastFaFrame; it is negative because 0 is a real frame
// number.
constexpr std::int32_t kNoFrame = -1;

// Resizes and zeroes the added tail. Callers rely on the zeroes: a new record starts with null
// columns and nSpots 0. The block may move, so references into the old array are invalid
// afterwards.
template <class T>
T* growArray(T* array, std::uint64_t oldCount, std::uint64_t newCount) {
  auto* p = static_cast<T*>(DBRealloc(array, newCount * sizeof(T)));
  if (newCount > oldCount) std::memset(p + oldCount, 0, (newCount - oldCount) * sizeof(T));
  return p;
}

// Shrinks an array to n elements (freed when n is 0).
template <class T>
T* shrinkArray(T* array, std::uint64_t n) {
  // An empty array is held as a null pointer, which growArray can later be handed again as its
  // starting point.
  if (n == 0) {
    DBFree(array);
    return nullptr;
  }
  return static_cast<T*>(DBRealloc(array, n * sizeof(T)));
}

// Leaves an empty record that can stay in the array. bestScore goes back to kTuneNoScore and not
// 0, since 0 would outrank real negative scores.
void clearSpots(usearch_fileSpots3* r) {
  Obj_freeFields(nullptr, &typeEntryOf<usearch_fileSpots3>(), r);
  *r = usearch_fileSpots3{};
  r->bestScore = kTuneNoScore;
}

void freeGarbageRecord(usearch_garbages6* g) { Obj_freeFields(nullptr, &typeEntryOf<usearch_garbages6>(), g); }

// Null means the phrase is out of range or the garbage level has been given up by
// Tune_setGarbageCount, so callers must test for it even with indices that were valid earlier in
// the collection.
usearch_garbages6* garbageAt(TuneStore* s, std::uint16_t phrase, std::uint16_t garbage) {
  if (!s || phrase >= s->nPhrases) return nullptr;
  usearch_phraseData6& p = s->phrases[phrase];
  return garbage < p.nGarbageLevels ? &p.garbageLevels[garbage] : nullptr;
}

// Fields whose spots are false accepts: out-of-vocabulary ones.
bool isOovField(const TuneStore* s, std::uint32_t f) { return s->filePhrase[f] == kTuneOov; }

// Counts the false accepts of a garbage record afresh from its kept spots.
void recountFalseAccepts(const TuneStore* s, usearch_garbages6* g, std::uint16_t phrase, std::uint16_t delay) {
  g->faCount = 0;
  for (std::uint32_t f = 0; f < g->nFileSlots; ++f) {
    const std::int32_t r = g->fileRecordIndex[f];
    if (r < 0 || !isOovField(s, f)) continue;
    // Restart for each field: frame numbers of two fields must not be compared, or a spot early in
    // one would merge with a late spot of the one before.
    g->lastFaFrame = kNoFrame;
    const usearch_fileSpots3& rec = g->records[r];
    for (std::uint32_t k = 0; k < rec.nSpots; ++k)
      Spot_record(phrase, g, static_cast<std::uint32_t>(rec.frames[k]), rec.relScores[k], delay);
  }
}

// Splits on spaces and looks up each word by a linear scan of the search's name pool. Runs of
// spaces are skipped, and a text without words succeeds with a count of 0 and a null list. On
// failure the partial list is freed and p is left untouched.
bool splitWords(const searchfC* c, const char* text, usearch_phraseData6* p, ErrorStatus* status) {
  std::uint32_t count = 0;
  std::uint16_t* ids = nullptr;
  const char* at = text;
  while (*at) {
    while (*at == ' ') ++at;
    if (!*at) break;
    const char* end = at;
    while (*end && *end != ' ') ++end;
    const std::size_t len = static_cast<std::size_t>(end - at);
    std::uint32_t w = 0;
    for (; w < c->wordCount; ++w) {
      const char* name = c->namePool + c->nameOffsets[w];
      if (std::strlen(name) == len && std::memcmp(name, at, len) == 0) break;
    }
    // The count is stored in 16 bits, so a 65536th word is refused here under the same status as
    // an unknown one.
    if (w == c->wordCount || count == 65535) {
      ErrorStatus_set(status, kTuneStatusUnknownWord, "Word %.*s is not in the grammar", static_cast<int>(len), at);
      DBFree(ids);
      return false;
    }
    ids = growArray(ids, count, count + 1);
    ids[count++] = static_cast<std::uint16_t>(w);
    at = end;
  }
  p->nWords = static_cast<std::uint16_t>(count);
  p->wordIds = ids;
  return true;
}

}  // namespace

// Converts milliseconds to frames, rounded to the nearest, with the period given in 1/1024 ms. At
// a period of 15360 (15 ms) a delay of 100 gives (102400 + 7680) / 15360 = 7, and the default
// marker, taken as 300 ms, gives 20. A period of zero or less gives 0 frames, which avoids
// dividing by zero.
std::uint16_t Tune_delayFrames(std::uint16_t delayMs, std::int32_t framePeriodQ10) {
  if (framePeriodQ10 <= 0) return 0;
  const std::uint64_t ms = delayMs == kTuneDefaultDelay ? 300 : delayMs;
  const std::uint64_t p = static_cast<std::uint64_t>(framePeriodQ10);
  return satNarrow<std::uint16_t>((ms * 1024 + p / 2) / p);
}

// The counts are tested before the pointers, so an empty list reports its own status. Levels,
// garbage values and phrase texts are copied and need not outlive the call. A failure after the
// allocation frees the half-built store and returns null, so the caller never owns a partial one.
TuneStore* Tune_createFromSearch(const FastSearch* search, std::int32_t framePeriodQ10, std::uint16_t countingMode,
                                 std::uint16_t phraseCount, const char* const* phrases, std::uint16_t levelCount,
                                 const std::int16_t* levels, std::uint16_t garbageCount,
                                 const std::uint16_t* garbageValues, std::uint32_t maxFaRate, std::uint32_t faScale,
                                 std::int32_t memoryLimit, std::uint16_t flags, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (phraseCount == 0) return ErrorStatus_set(status, kTuneStatusNoPhrases, "%s", ""), nullptr;
  if (levelCount == 0) return ErrorStatus_set(status, kTuneStatusNoScoreLevels, "%s", ""), nullptr;
  if (garbageCount == 0) return ErrorStatus_set(status, kTuneStatusNoGarbageLevels, "%s", ""), nullptr;
  if (!search || !search->search || !phrases || !levels || !garbageValues) {
    ErrorStatus_set(status, kTuneStatusParameter, "no tuning search or lists");
    return nullptr;
  }
  const searchfC* c = search->search;
  // nFiles, the field columns and the record arrays are not set below; the rest of the code takes
  // them to start as zero and null.
  auto* s = DBNew<TuneStore>();
  s->countingMode = countingMode;
  s->nPhrases = phraseCount;
  s->nScoreLevels = levelCount;
  s->scoreLevels = DBDupArray(levels, levelCount);
  s->nGarbageLevels = garbageCount;
  s->garbageValues = DBDupArray(garbageValues, garbageCount);
  s->maxFaRate = static_cast<std::int32_t>(maxFaRate);
  s->memoryLimit = memoryLimit;
  s->framePeriodQ10 = framePeriodQ10;
  s->framePeriodMs = c->framePeriod;
  const std::uint32_t product = maxFaRate * faScale;
  // Shares the allowance among the phrases, with the divisor held at 16 from 16 phrases on. For a
  // product of 1024000, 4 phrases get 256000 >> 10 = 250 each, while 16 or 20 phrases get 1024000
  // >> 14 = 62.
  s->faLimitPerLevel = static_cast<std::int32_t>(phraseCount < 16 ? (product / phraseCount) >> 10 : product >> 14);
  s->phrases = DBAllocArray<usearch_phraseData6>(phraseCount);
  const bool pruneStats = (flags & kTuneFlagPruneStats) != 0;
  for (std::uint16_t i = 0; i < phraseCount; ++i) {
    usearch_phraseData6& p = s->phrases[i];
    p.nGarbageLevels = garbageCount;
    p.garbageLevels = DBAllocArray<usearch_garbages6>(garbageCount);
    for (std::uint16_t g = 0; g < garbageCount; ++g) {
      usearch_garbages6& gr = p.garbageLevels[g];
      // All score levels are kept at first; Tune_dropLastLevel lowers this from the end as limits
      // are hit.
      gr.keptLevels = levelCount;
      gr.lastFaFrame = kNoFrame;
      if (pruneStats) {
        gr.nPruneStats = levelCount;
        gr.pruneStats = DBAllocArray<usearch_pruneStats2>(levelCount);
      }
    }
    const char* text = phrases[i];
    const std::size_t len = text ? std::strlen(text) : 0;
    // nameSize counts the terminator in 16 bits, so 65534 characters is the longest text that
    // fits.
    if (!text || len > 65534) {
      ErrorStatus_set(status, kTuneStatusParameter, "phrase %u: no text or a text too long", i);
      Tune_freeStore(s);
      return nullptr;
    }
    // Compares the first four characters, so the mark depends on how the text begins and not on
    // the whole text. Tune_addField books fields of a marked phrase under oovFrames instead of
    // nInVocabFields.
    p.nota = std::strncmp(text, "nota", 4) == 0 ? 1 : 0;
    p.nameSize = static_cast<std::uint16_t>(len + 1);
    p.name = DBDupArray(text, len + 1);
    if (!splitWords(c, text, &p, status)) {
      Tune_freeStore(s);
      return nullptr;
    }
    if (pruneStats) {
      p.nStates = c->stateCount;
      p.stateValues = DBAllocArray<std::int32_t>(c->stateCount);
      for (std::uint32_t k = 0; k < c->stateCount; ++k) p.stateValues[k] = -1;
    }
  }
  const nn_descript3* names = search->names ? search->names[0] : nullptr;
  if (pruneStats) {
    usearch_graph5* graph = compiledSearchToGraph(c, "graph", names, nullptr, status);
    if (!graph) {
      Tune_freeStore(s);
      return nullptr;
    }
    s->nGraphs = 1;
    s->graph = graph;
  }
  // The store holds its own clone, so it does not share the names object with the search it was
  // built from.
  if (names) {
    s->nNamesObjects = 1;
    s->namesObject = Descript3_clone(names);
  }
  s->flags = flags;
  // This flag selects the mode of Tune_enforceMemoryLimit: a nonzero limit bounds the estimate
  // over the whole store, otherwise false accepts are bounded per garbage level.
  if (memoryLimit != 0) s->flags |= kTuneFlagMemoryLimit;
  if (search->modeFlags & 8) s->flags |= kTuneFlagSearchOption8;
  return s;
}

void Tune_freeStore(TuneStore* store) { Obj_delete(nullptr, store); }

// Merges false accepts that lie close together. The first spot only becomes pending; faCount rises
// when a later spot lies more than delay frames after the pending one. With delay 20, a spot at
// 100 scoring 50 gives way to one at 120 scoring 60, since 100 + 20 < 120 is false; a spot at 141
// then raises the count to 1 and becomes pending itself.
void Spot_record(std::uint16_t, usearch_garbages6* g, std::uint32_t frame, std::int16_t score, std::uint16_t delay) {
  if (g->lastFaFrame == kNoFrame) {
    g->lastFaFrame = static_cast<std::int32_t>(frame);
    g->lastFaScore = score;
    return;
  }
  if (static_cast<std::uint32_t>(g->lastFaFrame) + delay < frame) {
    g->faCount += 1;
  } else if (g->lastFaScore > score) {
    return;
  }
  g->lastFaFrame = static_cast<std::int32_t>(frame);
  g->lastFaScore = score;
}

// Gives up the last kept score level and the spots that only it admitted, then rebuilds faCount
// from the rest. With levels -200, -100, 0 and all three kept, v becomes -100: a relative score of
// 150 stays, while 60 goes because 60 - 100 is negative. Returns 0 without changes when only one
// level is left, which tells Tune_enforceMemoryLimit to cut garbage levels instead.
int Tune_dropLastLevel(TuneStore* s, std::uint16_t phrase, std::uint16_t garbage, std::uint16_t delay) {
  usearch_garbages6* g = garbageAt(s, phrase, garbage);
  if (!g || g->keptLevels < 2 || g->keptLevels > s->nScoreLevels) return 0;
  const std::int32_t v = s->scoreLevels[g->keptLevels - 2];
  g->keptLevels -= 1;
  if ((s->flags & kTuneFlagPruneStats) && g->nPruneStats > 0) {
    usearch_pruneStats2& last = g->pruneStats[g->nPruneStats - 1];
    Obj_freeFields(nullptr, &typeEntryOf<usearch_pruneStats2>(), &last);
    g->nPruneStats -= 1;
    g->pruneStats = shrinkArray(g->pruneStats, g->nPruneStats);
  }
  g->faCount = 0;
  for (std::uint32_t f = 0; f < g->nFileSlots; ++f) {
    // Reset before the skip below, for empty slots too. After the loop the pending state therefore
    // belongs to the last slot, the one Tune_recordSpot is still filling.
    g->lastFaFrame = kNoFrame;
    const std::int32_t r = g->fileRecordIndex[f];
    if (r < 0) continue;
    usearch_fileSpots3& rec = g->records[r];
    // bestScore is the highest relative score in the record, so if it fails, every spot fails. The
    // record is emptied but stays in the array, because removing it would shift the indices held
    // by other slots.
    if (rec.bestScore + v < 0) {
      g->spotEntries -= static_cast<std::int32_t>(rec.nSpots);
      clearSpots(&rec);
      g->fileRecordIndex[f] = -1;
      continue;
    }
    const bool oov = isOovField(s, f);
    std::uint32_t kept = 0;
    std::int16_t best = kTuneNoScore;
    for (std::uint32_t k = 0; k < rec.nSpots; ++k) {
      if (rec.relScores[k] + v < 0) continue;
      // Compacts in place: kept never passes k, so no unread entry is overwritten. All five
      // columns must move together, since one index describes one spot.
      rec.startDistances[kept] = rec.startDistances[k];
      rec.endDistances[kept] = rec.endDistances[k];
      rec.frames[kept] = rec.frames[k];
      rec.relScores[kept] = rec.relScores[k];
      rec.durationScores[kept] = rec.durationScores[k];
      if (rec.relScores[k] > best) best = rec.relScores[k];
      if (oov) Spot_record(phrase, g, static_cast<std::uint32_t>(rec.frames[k]), rec.relScores[k], delay);
      ++kept;
    }
    g->spotEntries -= static_cast<std::int32_t>(rec.nSpots - kept);
    if (kept != rec.nSpots) {
      rec.startDistances = shrinkArray(rec.startDistances, kept);
      rec.endDistances = shrinkArray(rec.endDistances, kept);
      rec.frames = shrinkArray(rec.frames, kept);
      rec.relScores = shrinkArray(rec.relScores, kept);
      rec.durationScores = shrinkArray(rec.durationScores, kept);
      rec.nSpots = kept;
    }
    rec.bestScore = best;
  }
  return 1;
}

// Can only shrink the list. A count of 0 is refused, so a phrase keeps at least one garbage level,
// and a count at or above the present one succeeds without change. Removed levels are freed first
// because shrinking the array does not release what they own.
int Tune_setGarbageCount(TuneStore* s, std::uint16_t phrase, std::uint16_t count) {
  if (!s || phrase >= s->nPhrases || count == 0) return 0;
  usearch_phraseData6& p = s->phrases[phrase];
  if (count >= p.nGarbageLevels) return 1;
  for (std::uint16_t g = count; g < p.nGarbageLevels; ++g) freeGarbageRecord(&p.garbageLevels[g]);
  p.nGarbageLevels = count;
  p.garbageLevels = shrinkArray(p.garbageLevels, count);
  return 1;
}

std::uint32_t Tune_memoryEstimate(const TuneStore* s) {
  if (!s) return 0;
  std::uint32_t total = 0;
  for (std::uint16_t i = 0; i < s->nPhrases; ++i) {
    const usearch_phraseData6& p = s->phrases[i];
    for (std::uint16_t g = 0; g < p.nGarbageLevels; ++g) {
      const usearch_garbages6& gr = p.garbageLevels[g];
      std::uint32_t spots = 0, prunes = 0;
      for (std::uint32_t r = 0; r < gr.nRecords; ++r) spots += gr.records[r].nSpots;
      for (std::uint16_t k = 0; k < gr.nPruneStats; ++k) prunes += gr.pruneStats[k].count;
      // Uses fixed weights, not sizeof; the 10 per spot matches the widths stored by
      // Tune_recordSpot, 1 + 1 + 4 + 2 + 2. One level with 100 slots, 10 records, 50 spots and no
      // prune statistics gives 200 + 480 + 500 = 1180. Emptied records still count 48 each.
      total += 2 * gr.nFileSlots + 48 * gr.nRecords + 10 * spots + 32u * gr.nPruneStats + 20 * prunes;
    }
  }
  return total;
}

// In memory-limit mode the victim can be any garbage level in the store; otherwise only the given
// one is trimmed. Each round either drops a score level or returns, so the loops end. A result of
// 0 means there was nothing to trim: no such garbage level, or the one to cut is the phrase's
// first.
int Tune_enforceMemoryLimit(TuneStore* s, std::uint16_t delay, std::uint16_t phrase, std::uint16_t garbage) {
  if (!s) return 0;
  if (s->flags & kTuneFlagMemoryLimit) {
    for (;;) {
      if (std::int64_t{Tune_memoryEstimate(s)} < s->memoryLimit) return 1;
      std::uint16_t cp = phrase, cg = garbage;
      std::int32_t most = 0;
      bool any = false;
      for (std::uint16_t i = 0; i < s->nPhrases; ++i) {
        const usearch_phraseData6& p = s->phrases[i];
        for (std::uint16_t g = 0; g < p.nGarbageLevels; ++g) {
          // Picks the level with the most false accepts; the >= lets the last of equal counts win,
          // and any makes the first candidate count even at 0.
          if (!any || p.garbageLevels[g].faCount >= most) {
            most = p.garbageLevels[g].faCount;
            cp = i;
            cg = g;
            any = true;
          }
        }
      }
      // With one score level left, the chosen garbage level and those above it are removed, since
      // its index becomes the new count. That returns at once, without measuring the estimate
      // again.
      if (!Tune_dropLastLevel(s, cp, cg, delay)) return Tune_setGarbageCount(s, cp, cg);
    }
  }
  for (;;) {
    usearch_garbages6* g = garbageAt(s, phrase, garbage);
    if (!g) return 0;
    if (g->faCount <= s->faLimitPerLevel) return 1;
    if (!Tune_dropLastLevel(s, phrase, garbage, delay)) return Tune_setGarbageCount(s, phrase, garbage);
  }
}

// Opens a field and makes it the target of Tune_recordSpot. The refusals come before the first
// change, so 0 leaves the store as it was. Names are not compared with those present; with
// duplicates, Tune_deleteField removes the first match.
int Tune_addField(TuneStore* s, std::uint16_t phrase, std::uint32_t frames, const char* name) {
  if (!s || !name || (phrase != kTuneOov && phrase >= s->nPhrases)) return 0;
  const std::uint32_t n = s->nFiles;
  const std::uint64_t len = std::strlen(name) + 1;
  if (n >= INT32_MAX || s->namePoolSize + len > INT32_MAX) return 0;
  const bool oov = phrase == kTuneOov || s->phrases[phrase].nota;
  if (!oov && s->phrases[phrase].nInVocabFields == INT32_MAX) return 0;
  for (std::uint16_t i = 0; i < s->nPhrases; ++i) {
    usearch_phraseData6& p = s->phrases[i];
    for (std::uint16_t g = 0; g < p.nGarbageLevels; ++g) {
      usearch_garbages6& gr = p.garbageLevels[g];
      // Every remaining garbage level gets a slot, keeping nFileSlots equal to nFiles as
      // validatePhrases demands; -1 says the field has no spots there yet.
      gr.fileRecordIndex = growArray(gr.fileRecordIndex, gr.nFileSlots, gr.nFileSlots + 1);
      gr.fileRecordIndex[gr.nFileSlots++] = -1;
    }
  }
  s->filePhrase = growArray(s->filePhrase, n, n + 1);
  s->fileFrames = growArray(s->fileFrames, n, n + 1);
  s->fileNameOffsets = growArray(s->fileNameOffsets, n, n + 1);
  s->filePhrase[n] = phrase;
  s->fileFrames[n] = satNarrow<std::int32_t>(frames);
  s->fileNameOffsets[n] = static_cast<std::int32_t>(s->namePoolSize);
  s->namePool = growArray(s->namePool, s->namePoolSize, s->namePoolSize + len);
  std::memcpy(s->namePool + s->namePoolSize, name, len);
  s->namePoolSize += static_cast<std::uint32_t>(len);
  s->nFiles = n + 1;
  if (oov)
    s->oovFrames = wrapAdd32(s->oovFrames, s->fileFrames[n]);
  else
    s->phrases[phrase].nInVocabFields += 1;
  return 1;
}

// Clears the pending false accept of one garbage level in all phrases, so the first spot of a new
// pass is not merged with or measured against the last one of the previous pass.
void Tune_beginPass(TuneStore* s, std::uint16_t garbage) {
  if (!s) return;
  for (std::uint16_t i = 0; i < s->nPhrases; ++i)
    if (garbage < s->phrases[i].nGarbageLevels) s->phrases[i].garbageLevels[garbage].lastFaFrame = kNoFrame;
}

// Keeps a spot if one of the remaining score levels admits it. A spot for a garbage level already
// given up, or below the kept levels, is ignored and still returns 1; 0 comes only from the limit
// check at the end.
int Tune_recordSpot(TuneStore* s, std::uint16_t phrase, std::uint16_t garbage, std::int16_t score,
                    std::uint32_t frame, std::uint32_t startDistance, std::uint32_t endDistance,
                    std::uint16_t durationScore, std::uint16_t delay) {
  usearch_garbages6* g = garbageAt(s, phrase, garbage);
  if (!g || g->nFileSlots == 0 || s->nScoreLevels == 0) return 1;
  const std::int32_t lowest = s->scoreLevels[s->nScoreLevels - 1];
  const std::int16_t rel = static_cast<std::int16_t>(score - lowest);
  const std::int32_t r = score > lowest + 31999 ? 32000 : rel;
  // Finds the first level that admits the spot. With levels -200, -100, 0 a score of 150 fails 200
  // and passes 100, so j is 1; it is dropped if only one level is still kept.
  std::uint32_t j = 0;
  while (j < s->nScoreLevels && r < -static_cast<std::int32_t>(s->scoreLevels[j])) ++j;
  if (j >= g->keptLevels) return 1;
  const std::uint32_t slot = g->nFileSlots - 1;
  std::int32_t idx = g->fileRecordIndex[slot];
  if (idx < 0) {
    // Records are created on a field's first kept spot, so fields without spots cost a slot but no
    // record.
    g->records = growArray(g->records, g->nRecords, g->nRecords + 1);
    g->records[g->nRecords].bestScore = kTuneNoScore;
    idx = static_cast<std::int32_t>(g->nRecords++);
    g->fileRecordIndex[slot] = idx;
  } else {
    const usearch_fileSpots3& rec = g->records[idx];
    // Looks back over the spots at the tail with the same frame. A better one there makes the new
    // spot redundant; equal or weaker ones stay and the new spot is appended behind them.
    for (std::uint32_t k = rec.nSpots; k-- > 0 && rec.frames[k] == static_cast<std::int32_t>(frame);)
      if (rec.relScores[k] > rel) return 1;
  }
  // Taken only now, because growing the record array above can move it.
  usearch_fileSpots3& rec = g->records[idx];
  const std::uint32_t n = rec.nSpots;
  rec.startDistances = growArray(rec.startDistances, n, n + 1);
  rec.endDistances = growArray(rec.endDistances, n, n + 1);
  rec.frames = growArray(rec.frames, n, n + 1);
  rec.relScores = growArray(rec.relScores, n, n + 1);
  rec.durationScores = growArray(rec.durationScores, n, n + 1);
  // Distances are held in one byte and saturate: 300 is stored as 255.
  rec.startDistances[n] = static_cast<std::uint8_t>(startDistance > 254 ? 255 : startDistance);
  rec.endDistances[n] = static_cast<std::uint8_t>(endDistance > 254 ? 255 : endDistance);
  rec.frames[n] = static_cast<std::int32_t>(frame);
  rec.relScores[n] = rel;
  rec.durationScores[n] = (s->flags & kTuneFlagDurations) ? durationScore : 0;
  if (rel > rec.bestScore) rec.bestScore = rel;
  rec.nSpots = n + 1;
  g->spotEntries += 1;
  if (isOovField(s, slot)) Spot_record(phrase, g, frame, rel, delay);
  // Must come last: trimming can shrink or free the record and even the garbage level, so rec and
  // g are not to be used after it.
  return Tune_enforceMemoryLimit(s, delay, phrase, garbage);
}

// Removes the first field with this name and closes the gap in every column. delayMs should be the
// delay used while collecting, because faCount is rebuilt with it and would otherwise follow a
// different merging window.
void Tune_deleteField(TuneStore* s, const char* name, std::uint16_t delayMs, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!s || !name) {
    ErrorStatus_set(status, kTuneStatusParameter, "no store or field name");
    return;
  }
  const std::uint16_t delay = Tune_delayFrames(delayMs, s->framePeriodQ10);
  // Nothing below takes the field's share out of the prune statistics, so the flag is cleared;
  // Tune_dropLastLevel then no longer trims them.
  s->flags &= static_cast<std::uint16_t>(~kTuneFlagPruneStats);
  std::uint32_t f = 0;
  while (f < s->nFiles && std::strcmp(s->namePool + s->fileNameOffsets[f], name) != 0) ++f;
  if (f == s->nFiles) {
    ErrorStatus_set(status, kTuneStatusNoSuchFile, "%s", name);
    return;
  }
  const std::uint16_t phrase = s->filePhrase[f];
  // The reverse of Tune_addField: fields of nota phrases were counted as
  // out-of-vocabulary frames.
  if (phrase != kTuneOov && phrase < s->nPhrases && !s->phrases[phrase].nota)
    s->phrases[phrase].nInVocabFields -= 1;
  else
    s->oovFrames = wrapSub32(s->oovFrames, s->fileFrames[f]);
  const std::uint32_t n = s->nFiles - 1;
  const std::uint32_t at = static_cast<std::uint32_t>(s->fileNameOffsets[f]);
  const std::uint32_t cut = static_cast<std::uint32_t>(std::strlen(s->namePool + at)) + 1;
  // Closes the gap in the pool. With "a", "bcd", "e" at 0, 2, 6, deleting "bcd" cuts 4 bytes: the
  // pool shrinks from 8 to 4 and the offset of "e" becomes 2. The length has to be read before the
  // move overwrites the name.
  std::memmove(s->namePool + at, s->namePool + at + cut, s->namePoolSize - at - cut);
  s->namePoolSize -= cut;
  s->namePool = shrinkArray(s->namePool, s->namePoolSize);
  for (std::uint32_t k = f; k < n; ++k) {
    s->filePhrase[k] = s->filePhrase[k + 1];
    s->fileFrames[k] = s->fileFrames[k + 1];
    s->fileNameOffsets[k] = s->fileNameOffsets[k + 1] - static_cast<std::int32_t>(cut);
  }
  s->filePhrase = shrinkArray(s->filePhrase, n);
  s->fileFrames = shrinkArray(s->fileFrames, n);
  s->fileNameOffsets = shrinkArray(s->fileNameOffsets, n);
  s->nFiles = n;
  for (std::uint16_t i = 0; i < s->nPhrases; ++i) {
    usearch_phraseData6& p = s->phrases[i];
    for (std::uint16_t g = 0; g < p.nGarbageLevels; ++g) {
      usearch_garbages6& gr = p.garbageLevels[g];
      if (f >= gr.nFileSlots) continue;
      const std::int32_t removed = gr.fileRecordIndex[f];
      for (std::uint32_t k = f; k + 1 < gr.nFileSlots; ++k) gr.fileRecordIndex[k] = gr.fileRecordIndex[k + 1];
      gr.nFileSlots -= 1;
      gr.fileRecordIndex = shrinkArray(gr.fileRecordIndex, gr.nFileSlots);
      if (removed >= 0) {
        // Records follow the order their fields were collected in, so only
        // later slots name later records; every index past the removed one
        // moves down wherever it stands.
        for (std::uint32_t k = 0; k < gr.nFileSlots; ++k)
          if (gr.fileRecordIndex[k] > removed) gr.fileRecordIndex[k] -= 1;
        // Frees the removed record before the shallow copies below overwrite its pointers. The
        // duplicate left at the end is cut off without being freed, since its columns now belong
        // to the entry before it.
        clearSpots(&gr.records[removed]);
        for (std::uint32_t k = static_cast<std::uint32_t>(removed); k + 1 < gr.nRecords; ++k)
          gr.records[k] = gr.records[k + 1];
        gr.nRecords -= 1;
        gr.records = shrinkArray(gr.records, gr.nRecords);
      }
      gr.spotEntries = 0;
      for (std::uint32_t r = 0; r < gr.nRecords; ++r) gr.spotEntries += static_cast<std::int32_t>(gr.records[r].nSpots);
      // Works only after the field columns and the slots have both been shifted, because it looks
      // up filePhrase by slot number.
      recountFalseAccepts(s, &gr, i, delay);
    }
  }
}

namespace {

// The phrase part of validateTuneStore; fieldsOf[i] counts the fields of phrase i.
bool validatePhrases(const TuneStore* s, const std::int64_t* fieldsOf, char* reason, std::size_t size) {
  for (std::uint16_t i = 0; i < s->nPhrases; ++i) {
    const usearch_phraseData6& p = s->phrases[i];
    if (p.nameSize == 0 || p.name[p.nameSize - 1] != 0)
      return failWithReason(reason, size, "phrase %u: name not terminated", i);
    // Deleting a field lowers its phrase's count: it must cover the fields.
    if (p.nInVocabFields < 0 || (!p.nota && p.nInVocabFields < fieldsOf[i]))
      return failWithReason(reason, size, "phrase %u: field count below its fields", i);
    if (p.nGarbageLevels == 0 || p.nGarbageLevels > s->nGarbageLevels)
      return failWithReason(reason, size, "phrase %u: %u garbage levels", i, p.nGarbageLevels);
    for (std::uint16_t g = 0; g < p.nGarbageLevels; ++g) {
      const usearch_garbages6& gr = p.garbageLevels[g];
      if (gr.nFileSlots != s->nFiles)
        return failWithReason(reason, size, "phrase %u level %u: %u slots for %u fields", i, g, gr.nFileSlots, s->nFiles);
      if (gr.keptLevels == 0 || gr.keptLevels > s->nScoreLevels || gr.nPruneStats > s->nScoreLevels)
        return failWithReason(reason, size, "phrase %u level %u: kept levels", i, g);
      // Checked before the slots, whose upper bound is compared as a signed 32-bit number.
      if (gr.nRecords > INT32_MAX) return failWithReason(reason, size, "phrase %u level %u: records", i, g);
      for (std::uint32_t f = 0; f < gr.nFileSlots; ++f)
        if (gr.fileRecordIndex[f] < -1 || gr.fileRecordIndex[f] >= static_cast<std::int32_t>(gr.nRecords))
          return failWithReason(reason, size, "phrase %u level %u: slot %u names no record", i, g, f);
      std::int64_t spots = 0;
      for (std::uint32_t r = 0; r < gr.nRecords; ++r) spots += gr.records[r].nSpots;
      // spotEntries is adjusted by differences while trimming, so it has to start out equal to the
      // real sum, taken here in 64 bits.
      if (spots != gr.spotEntries) return failWithReason(reason, size, "phrase %u level %u: spot entries", i, g);
    }
  }
  return true;
}

}  // namespace

// The order of checks matters: pool termination and each offset are tested before strlen reads a
// name, and phrase numbers before they index fieldsOf. On failure the reason is written and false
// returned; the store itself is not changed.
bool validateTuneStore(const TuneStore* s, char* reason, std::size_t size) {
  if (!s) return failWithReason(reason, size, "no store");
  if (s->nPhrases == 0 || s->nScoreLevels == 0 || s->nGarbageLevels == 0)
    return failWithReason(reason, size, "empty phrase, score-level or garbage-level list");
  if (s->nGraphs > 1 || s->nNamesObjects > 1) return failWithReason(reason, size, "more than one graph or names object");
  if (s->framePeriodQ10 < 0) return failWithReason(reason, size, "negative frame period");
  if (s->namePoolSize > 0 && s->namePool[s->namePoolSize - 1] != 0)
    return failWithReason(reason, size, "field names not terminated");
  // Running end of the names read so far, and so the only offset accepted for the next field. It
  // must finish exactly at the pool size, which is 0 for a store without fields.
  std::uint32_t at = 0;
  for (std::uint32_t f = 0; f < s->nFiles; ++f) {
    if (s->filePhrase[f] != kTuneOov && s->filePhrase[f] >= s->nPhrases)
      return failWithReason(reason, size, "field %u: phrase %u", f, s->filePhrase[f]);
    if (s->fileNameOffsets[f] < 0 || static_cast<std::uint32_t>(s->fileNameOffsets[f]) >= s->namePoolSize)
      return failWithReason(reason, size, "field %u: name outside the pool", f);
    // Names lie back to back in field order: removing a field cuts its name
    // out of the pool and moves the later ones down by its length.
    if (static_cast<std::uint32_t>(s->fileNameOffsets[f]) != at)
      return failWithReason(reason, size, "field %u: name not where the previous one ends", f);
    at += static_cast<std::uint32_t>(std::strlen(s->namePool + at)) + 1;
  }
  if (at != s->namePoolSize) return failWithReason(reason, size, "name pool longer than the field names");
  auto* fieldsOf = DBAllocArray<std::int64_t>(s->nPhrases);
  for (std::uint32_t f = 0; f < s->nFiles; ++f)
    if (s->filePhrase[f] != kTuneOov) ++fieldsOf[s->filePhrase[f]];
  const bool ok = validatePhrases(s, fieldsOf, reason, size);
  DBFree(fieldsOf);
  return ok;
}

}  // namespace kvr
