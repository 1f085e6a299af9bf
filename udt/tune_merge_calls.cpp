/*
 * Joins, splits and synchronises tuning stores, first as internal functions and then as the C
 * entry points around them. The internal functions report through an ErrorStatus; the entry points
 * check handles and record kinds, then turn a non-zero code into a session error. Synchronising
 * builds on the other two operations: a sync record holds an extract of the added fields, and
 * applying one extracts the fields the receiver lacks into a temporary store and merges that. A
 * field's position in the file tables is also its slot in the fileRecordIndex of the garbage
 * records, so copying and appending must keep them in step.
 */
#include "udt/tune_merge.h"

#include <cstring>

#include "acoustic/names.h"
#include "core/bytes.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"

namespace kvr {
namespace {

// Marks a slot of fileRecordIndex whose field has no spot record. Such entries must stay as they
// are when record numbers are shifted.
constexpr std::int32_t kNoRecord = -1;

// Returns the grown array; the old pointer may be dead afterwards, so callers store the result
// back. The source must not lie inside the array, because it is read only after the reallocation.
// With nothing to add the old pointer comes back unchanged.
template <class T>
T* appendArray(T* array, std::uint64_t oldCount, const T* more, std::uint64_t moreCount) {
  if (moreCount == 0) return array;
  auto* p = static_cast<T*>(DBRealloc(array, (oldCount + moreCount) * sizeof(T)));
  std::memcpy(p + oldCount, more, moreCount * sizeof(T));
  return p;
}

char* dupBytes(const char* s, std::uint64_t n) { return DBDupArray(s, n); }

// Counts and frame totals from files are summed without wrapping.
std::int32_t addSat(std::int32_t a, std::int32_t b) { return satNarrow<std::int32_t>(std::int64_t{a} + b); }

// Deep copy: the five arrays are duplicated with nSpots entries each, so that source and copy can
// be freed separately. Whatever dst pointed to before is overwritten without being released, so it
// must be a fresh entry.
void copySpots(usearch_fileSpots3* dst, const usearch_fileSpots3& src) {
  *dst = usearch_fileSpots3{};
  dst->nSpots = src.nSpots;
  dst->bestScore = src.bestScore;
  dst->startDistances = DBDupArray(src.startDistances, src.nSpots);
  dst->endDistances = DBDupArray(src.endDistances, src.nSpots);
  dst->frames = DBDupArray(src.frames, src.nSpots);
  dst->relScores = DBDupArray(src.relScores, src.nSpots);
  dst->durationScores = DBDupArray(src.durationScores, src.nSpots);
}

// The serialised bytes of two records of one type are equal.
template <class S>
bool sameRecord(const S& a, const S& b) {
  // Comparing the serialised form compares contents and not the layout in memory. Unequal sizes
  // settle the matter before any buffer is allocated, and a failing size or write call counts as
  // unequal.
  const TypeEntry* type = &typeEntryOf<S>();
  std::uint64_t na = 0, nb = 0;
  if (Obj_size(nullptr, type, &a, &na) != 0 || Obj_size(nullptr, type, &b, &nb) != 0 || na != nb) return false;
  auto* ba = DBAllocArray<std::uint8_t>(na ? na : 1);
  auto* bb = DBAllocArray<std::uint8_t>(nb ? nb : 1);
  ByteWriter wa{ba, static_cast<std::size_t>(na), 0}, wb{bb, static_cast<std::size_t>(nb), 0};
  const bool same = Obj_write(nullptr, type, &a, wa) == 0 && Obj_write(nullptr, type, &b, wb) == 0 &&
                    std::memcmp(ba, bb, na) == 0;
  DBFree(ba);
  DBFree(bb);
  return same;
}

// Only the levels that both sides have are compared: with 5 and 3 levels, the first three must
// match byte for byte. An empty list agrees with any other.
template <class T>
bool sameLeading(const T* a, std::uint16_t na, const T* b, std::uint16_t nb) {
  if (na == 0 || nb == 0) return true;
  const std::uint16_t n = na < nb ? na : nb;
  return std::memcmp(a, b, n * sizeof(T)) == 0;
}

// The word counts are compared first, which bounds the memcmp over the ids. A phrase without a
// name equals one with an empty name.
bool samePhrase(const usearch_phraseData6& a, const usearch_phraseData6& b) {
  return a.nota == b.nota && a.nWords == b.nWords &&
         (a.nWords == 0 || std::memcmp(a.wordIds, b.wordIds, a.nWords * sizeof(std::uint16_t)) == 0) &&
         std::strcmp(a.name ? a.name : "", b.name ? b.name : "") == 0 && a.nStates == b.nStates;
}

// The loops index both stores by the counts of f, so equal counts have to be established before
// each of them. Score and garbage level counts may differ, since only the common leading values
// are compared.
bool compatible(const TuneStore* f, const TuneStore* p, bool full) {
  if (f->nPhrases != p->nPhrases) return false;
  if (!sameLeading(f->scoreLevels, f->nScoreLevels, p->scoreLevels, p->nScoreLevels)) return false;
  if (!sameLeading(f->garbageValues, f->nGarbageLevels, p->garbageValues, p->nGarbageLevels)) return false;
  if (f->nNamesObjects != p->nNamesObjects) return false;
  if (!full) return true;
  for (std::uint16_t i = 0; i < f->nNamesObjects; ++i)
    if (Descript3_crc(&f->namesObject[i]) != Descript3_crc(&p->namesObject[i])) return false;
  if (f->countingMode != p->countingMode) return false;
  for (std::uint16_t i = 0; i < f->nPhrases; ++i)
    if (!samePhrase(f->phrases[i], p->phrases[i])) return false;
  if (f->maxFaRate != p->maxFaRate || f->memoryLimit != p->memoryLimit || f->framePeriodQ10 != p->framePeriodQ10 ||
      f->framePeriodMs != p->framePeriodMs)
    return false;
  if (f->nGraphs != p->nGraphs) return false;
  for (std::uint16_t i = 0; i < f->nGraphs; ++i)
    if (!sameRecord(f->graph[i], p->graph[i])) return false;
  return f->flags == p->flags;
}

// Recounts spot entries and false accepts of a garbage record from its records.
void recount(const TuneStore* s, usearch_garbages6* g, std::uint16_t phrase, std::uint16_t delay) {
  // Spot entries are summed over all records, whereas false accepts are taken only from fields
  // marked kTuneOov that have a record.
  g->spotEntries = 0;
  for (std::uint32_t r = 0; r < g->nRecords; ++r)
    g->spotEntries = addSat(g->spotEntries, satNarrow<std::int32_t>(g->records[r].nSpots));
  g->faCount = 0;
  for (std::uint32_t f = 0; f < g->nFileSlots; ++f) {
    const std::int32_t r = g->fileRecordIndex[f];
    if (r < 0 || s->filePhrase[f] != kTuneOov) continue;
    // Reset for each field, so that the last false accept of one field is not carried over to the
    // frames of the next.
    g->lastFaFrame = -1;
    const usearch_fileSpots3& rec = g->records[r];
    for (std::uint32_t k = 0; k < rec.nSpots; ++k)
      Spot_record(phrase, g, static_cast<std::uint32_t>(rec.frames[k]), rec.relScores[k], delay);
  }
}

}  // namespace

// Linear scan with one strcmp per field, so looking up many names costs the product of both
// counts. A NULL store or name counts as not found.
std::int64_t Tune_findField(const TuneStore* s, const char* name) {
  if (!s || !name) return -1;
  for (std::uint32_t f = 0; f < s->nFiles; ++f)
    if (std::strcmp(s->namePool + s->fileNameOffsets[f], name) == 0) return f;
  return -1;
}

// Works in two stages: the file tables grow by all fields of the part at once, then slots, records
// and false accepts follow for each phrase and garbage level. The file tables must come first,
// because the second stage reads filePhrase at the new slot numbers.
void Tune_merge(TuneStore* full, TuneStore* part, std::uint16_t delayMs, std::uint8_t fullCheck,
                ErrorStatus* status) {
  if (!full || !part || full == part || !compatible(full, part, fullCheck != 0)) {
    ErrorStatus_set(status, kTuneStatusIncompatible, "%s", "");
    return;
  }
  ErrorStatus_clear(status);
  const std::uint16_t delay = Tune_delayFrames(delayMs, full->framePeriodQ10);

  // Files: the part's fields go behind the full store's.
  const std::uint32_t oldFiles = full->nFiles, added = part->nFiles;
  const std::uint32_t oldPool = full->namePoolSize;
  full->filePhrase = appendArray(full->filePhrase, oldFiles, part->filePhrase, added);
  full->fileFrames = appendArray(full->fileFrames, oldFiles, part->fileFrames, added);
  full->fileNameOffsets = appendArray(full->fileNameOffsets, oldFiles, part->fileNameOffsets, added);
  // Name offsets count from the start of a pool, so the appended ones move by the old pool size.
  // With 12 bytes in the full pool, a name at offset 5 of the part ends up at 17.
  for (std::uint32_t f = 0; f < added; ++f) full->fileNameOffsets[oldFiles + f] += static_cast<std::int32_t>(oldPool);
  full->namePool = appendArray(full->namePool, oldPool, part->namePool, part->namePoolSize);
  full->namePoolSize = oldPool + part->namePoolSize;
  full->nFiles = oldFiles + added;
  full->oovFrames = addSat(full->oovFrames, part->oovFrames);

  for (std::uint16_t p = 0; p < full->nPhrases; ++p) {
    full->phrases[p].nInVocabFields = addSat(full->phrases[p].nInVocabFields, part->phrases[p].nInVocabFields);
    // Only the full store is shortened here. Surplus garbage levels of the part are simply not
    // visited, as the loop below runs to the count of the full store.
    if (part->phrases[p].nGarbageLevels < full->phrases[p].nGarbageLevels)
      Tune_setGarbageCount(full, p, part->phrases[p].nGarbageLevels);
    for (std::uint16_t g = 0; g < full->phrases[p].nGarbageLevels; ++g) {
      usearch_garbages6* F = &full->phrases[p].garbageLevels[g];
      usearch_garbages6* P = &part->phrases[p].garbageLevels[g];
      // If full keeps 6 levels and part 4, full drops two and the second loop finds nothing to do.
      // A refusal by Tune_dropLastLevel also ends the loop. This comes before the copying, so that
      // the part's records are taken over in their state after dropping.
      while (P->keptLevels < F->keptLevels && Tune_dropLastLevel(full, p, g, delay)) {
      }
      while (P->keptLevels > F->keptLevels && Tune_dropLastLevel(part, p, g, delay)) {
      }
      const std::uint32_t oldSlots = F->nFileSlots, oldRecords = F->nRecords;
      F->fileRecordIndex = appendArray(F->fileRecordIndex, oldSlots, P->fileRecordIndex, P->nFileSlots);
      // Record numbers are positions within one store's records and move by the old record count:
      // with 3 records already present, the part's 0 becomes 3, while -1 stays -1.
      for (std::uint32_t k = 0; k < P->nFileSlots; ++k)
        if (F->fileRecordIndex[oldSlots + k] != kNoRecord)
          F->fileRecordIndex[oldSlots + k] += static_cast<std::int32_t>(oldRecords);
      F->nFileSlots = oldSlots + P->nFileSlots;
      if (P->nRecords) {
        F->records = static_cast<usearch_fileSpots3*>(
            DBRealloc(F->records, (std::uint64_t{oldRecords} + P->nRecords) * sizeof(usearch_fileSpots3)));
        // The new tail of the array is uninitialised until copySpots overwrites it. Since the
        // copies are deep, the part can be freed after the merge.
        for (std::uint32_t r = 0; r < P->nRecords; ++r) copySpots(&F->records[oldRecords + r], P->records[r]);
      }
      F->nRecords = oldRecords + P->nRecords;
      F->spotEntries = addSat(F->spotEntries, P->spotEntries);
      // Without records there are no spots to replay; the slots were appended all the same, which
      // keeps slot numbers equal to field numbers.
      if (P->nRecords == 0) continue;
      const std::uint32_t appended = P->nFileSlots;
      bool phraseCut = false;
      for (std::uint32_t k = 0; k < appended; ++k) {
        // Fetched again in every round: enforcing the limit works on the full store and may take
        // garbage levels away, so the pointer and slot count from the round before cannot be
        // relied on.
        F = &full->phrases[p].garbageLevels[g];
        const std::uint32_t slot = oldSlots + k;
        const std::int32_t r = slot < F->nFileSlots ? F->fileRecordIndex[slot] : kNoRecord;
        if (r != kNoRecord && full->filePhrase[slot] == kTuneOov) {
          F->lastFaFrame = -1;
          const usearch_fileSpots3& rec = F->records[r];
          for (std::uint32_t s = 0; s < rec.nSpots; ++s)
            Spot_record(p, F, static_cast<std::uint32_t>(rec.frames[s]), rec.relScores[s], delay);
        }
        if (!Tune_enforceMemoryLimit(full, delay, p, g)) {
          ErrorStatus_set(status, kTuneStatusLimit, "%s", full->phrases[p].name ? full->phrases[p].name : "");
          return;
        }
        // The level being worked on has itself been cut, and the higher ones of this phrase with
        // it, so the merge goes on with the next phrase.
        if (full->phrases[p].nGarbageLevels <= g) {
          phraseCut = true;
          break;
        }
      }
      if (phraseCut) break;
    }
  }
}

TuneStore* Tune_extract(const TuneStore* s, std::uint16_t n, const char* const* names, std::uint16_t delayMs,
                        ErrorStatus* status) {
  if (!s || !names || n == 0 || s->nPhrases == 0) return nullptr;
  ErrorStatus_clear(status);
  // Maps each position in the new store to the field's position in the old one; the tables below
  // are filled through it. All names are resolved before the new store exists, so an unknown name
  // leaves only this array to free. A name given twice yields two fields with equal data.
  auto* source = DBAllocArray<std::uint32_t>(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    // A NULL entry is treated as an unknown name and reported with an empty text.
    const std::int64_t f = names[i] ? Tune_findField(s, names[i]) : -1;
    if (f < 0) {
      ErrorStatus_set(status, kTuneStatusNoSuchFile, "%s", names[i] ? names[i] : "");
      DBFree(source);
      return nullptr;
    }
    source[i] = static_cast<std::uint32_t>(f);
  }
  const std::uint16_t delay = Tune_delayFrames(delayMs, s->framePeriodQ10);
  auto* t = Obj_new<TuneStore>(nullptr);
  t->countingMode = s->countingMode;
  t->nScoreLevels = s->nScoreLevels;
  t->scoreLevels = DBDupArray(s->scoreLevels, s->nScoreLevels);
  t->nGarbageLevels = s->nGarbageLevels;
  t->garbageValues = DBDupArray(s->garbageValues, s->nGarbageLevels);
  t->maxFaRate = s->maxFaRate;
  t->faLimitPerLevel = s->faLimitPerLevel;
  t->memoryLimit = s->memoryLimit;
  t->framePeriodQ10 = s->framePeriodQ10;
  t->framePeriodMs = s->framePeriodMs;
  t->nNamesObjects = s->nNamesObjects;
  if (s->nNamesObjects) {
    t->namesObject = DBAllocArray<nn_descript3>(s->nNamesObjects);
    for (std::uint16_t i = 0; i < s->nNamesObjects; ++i) {
      // The clone's outer structure is copied by value and only that shell is freed, so any memory
      // it points to now belongs to the new store.
      nn_descript3* c = Descript3_clone(&s->namesObject[i]);
      t->namesObject[i] = *c;
      DBFree(c);
    }
  }
  t->flags = static_cast<std::uint16_t>(s->flags & ~kTuneFlagPruneStats);

  // Files in the order of the names.
  t->nFiles = n;
  t->filePhrase = DBAllocArray<std::uint16_t>(n);
  t->fileFrames = DBAllocArray<std::int32_t>(n);
  t->fileNameOffsets = DBAllocArray<std::int32_t>(n);
  std::uint64_t pool = 0;
  // Each name takes its length plus a terminator: the names ab and c need 3 + 2 = 5 bytes and get
  // the offsets 0 and 3.
  for (std::uint16_t i = 0; i < n; ++i) pool += std::strlen(names[i]) + 1;
  t->namePool = DBAllocArray<char>(pool);
  t->namePoolSize = static_cast<std::uint32_t>(pool);
  std::uint32_t at = 0;
  for (std::uint16_t i = 0; i < n; ++i) {
    t->filePhrase[i] = s->filePhrase[source[i]];
    t->fileFrames[i] = s->fileFrames[source[i]];
    t->fileNameOffsets[i] = static_cast<std::int32_t>(at);
    const std::uint64_t len = std::strlen(names[i]) + 1;
    std::memcpy(t->namePool + at, names[i], len);
    at += static_cast<std::uint32_t>(len);
  }

  t->nPhrases = s->nPhrases;
  t->phrases = DBAllocArray<usearch_phraseData6>(s->nPhrases);
  for (std::uint16_t p = 0; p < s->nPhrases; ++p) {
    const usearch_phraseData6& sp = s->phrases[p];
    usearch_phraseData6& tp = t->phrases[p];
    tp.nota = sp.nota;
    tp.nWords = sp.nWords;
    tp.wordIds = DBDupArray(sp.wordIds, sp.nWords);
    tp.nameSize = sp.nameSize;
    tp.name = dupBytes(sp.name, sp.nameSize);
    tp.nGarbageLevels = sp.nGarbageLevels;
    tp.garbageLevels = DBAllocArray<usearch_garbages6>(sp.nGarbageLevels ? sp.nGarbageLevels : 1);
    for (std::uint16_t g = 0; g < sp.nGarbageLevels; ++g) {
      const usearch_garbages6& sg = sp.garbageLevels[g];
      usearch_garbages6& tg = tp.garbageLevels[g];
      tg.keptLevels = sg.keptLevels;
      // This value lasts only if none of the extracted kTuneOov fields has a record; otherwise
      // recount resets it.
      tg.lastFaFrame = sg.lastFaFrame;
      tg.lastFaScore = sg.lastFaScore;
      tg.nFileSlots = n;
      tg.fileRecordIndex = DBAllocArray<std::int32_t>(n);
      // One record per requested field is the most that can be needed. Fields without spots take
      // none, so nRecords may end below n. It is counted up from what the allocation leaves there,
      // which therefore has to be zero.
      tg.records = DBAllocArray<usearch_fileSpots3>(n);
      for (std::uint16_t i = 0; i < n; ++i) {
        // Records are renumbered as they are copied: old numbers 7, -1 and 2 for three fields
        // become 0, -1 and 1. The slots of the source must cover all its fields.
        const std::int32_t r = sg.fileRecordIndex[source[i]];
        tg.fileRecordIndex[i] = kNoRecord;
        if (r == kNoRecord) continue;
        tg.fileRecordIndex[i] = static_cast<std::int32_t>(tg.nRecords);
        copySpots(&tg.records[tg.nRecords++], sg.records[r]);
      }
      // The source's totals include fields that were not extracted, so they are counted afresh
      // from the copied records. This reads t->filePhrase, which is why the file tables are filled
      // before the phrases.
      recount(t, &tg, p, delay);
    }
  }
  // Counted as collection counts them: fields of nota phrases are background.
  for (std::uint16_t i = 0; i < n; ++i) {
    // Runs after the phrase loop because it reads the copied nota flags. A field counts on one
    // side only: 300 frames of a nota phrase add 300 to oovFrames and nothing to nInVocabFields.
    const std::uint16_t p = t->filePhrase[i];
    if (p != kTuneOov && p < t->nPhrases && !t->phrases[p].nota)
      ++t->phrases[p].nInVocabFields;
    else
      t->oovFrames = addSat(t->oovFrames, t->fileFrames[i]);
  }
  DBFree(source);
  return t;
}

// Applying a sync is not rolled back: if a step fails, the deletions made before it stay in the
// store.
TuneRecord* Tune_synch(TuneRecord* tune, const TuneRecord* sync, std::uint8_t reply, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!tune) {
    ErrorStatus_set(status, kTuneStatusParameter, "%s", "");
    return nullptr;
  }
  if (!sync) {
    if (tuneIsSync(tune)) {
      ErrorStatus_set(status, kTuneStatusSyncKind, "tune is actually a sync");
      return nullptr;
    }
    const TuneStore* s = tuneStore(tune);
    const std::uint32_t files = s ? s->nFiles : 0;
    // One byte per field of the store: 1 means that only the name goes into the sync record, 0
    // that the field travels with its data in the extract.
    auto* listed = DBAllocArray<std::uint8_t>(files ? files : 1);
    std::memset(listed, 1, files);
    TuneStore* extract = nullptr;
    if (tune->nAddedFields && s) {
      auto** names = DBAllocArray<const char*>(tune->nAddedFields);
      TuneNameList added = tuneAddedList(tune);
      for (std::uint16_t i = 0; i < tune->nAddedFields; ++i) {
        // The pointers borrow from tune's added-field pool, so that list must not be emptied
        // before the extraction is done.
        names[i] = tuneListName(added, i);
        for (std::uint32_t f = 0; f < files; ++f)
          if (std::strcmp(s->namePool + s->fileNameOffsets[f], names[i]) == 0) listed[f] = 0;
      }
      extract = Tune_extract(s, tune->nAddedFields, names, tune->delay, status);
      DBFree(names);
      // An added name that the store does not hold makes the extraction fail. The lists of tune
      // are still untouched here, so its additions stay pending.
      if (status->code != 0) {
        DBFree(listed);
        return nullptr;
      }
    }
    auto* r = Obj_new<TuneRecord>(nullptr);
    if (extract) {
      r->nStores = 1;
      r->store = extract;
    }
    // In a sync record the added list holds the names of the fields that are not extracted, unlike
    // in a tune record.
    const TuneNameList others = tuneAddedList(r);
    for (std::uint32_t f = 0; f < files; ++f)
      if (listed[f] && !tuneListAppend(others, s->namePool + s->fileNameOffsets[f])) {
        // The extract already hangs on r and goes with it, so it needs no release of its own.
        DBFree(listed);
        Tune_free(r);
        ErrorStatus_set(status, kTuneStatusParameter, "%s", "too many fields for a sync object");
        return nullptr;
      }
    DBFree(listed);
    // Copies of the deleted-field list and the word list.
    r->nDeletedFields = tune->nDeletedFields;
    r->deletedFieldOffsets = DBDupArray(tune->deletedFieldOffsets, tune->nDeletedFields);
    r->deletedPoolSize = tune->deletedPoolSize;
    r->deletedPool = DBDupArray(tune->deletedPool, tune->deletedPoolSize);
    r->delay = tune->delay;
    r->scoreOffset = tune->scoreOffset;
    r->nWords = tune->nWords;
    r->wordOffsets = DBDupArray(tune->wordOffsets, tune->nWords);
    r->wordPoolSize = tune->wordPoolSize;
    r->wordPool = DBDupArray(tune->wordPool, tune->wordPoolSize);
    // Words and pronunciations run in parallel, so nWords is the length of both offset tables.
    r->pronunOffsets = DBDupArray(tune->pronunOffsets, tune->nWords);
    r->pronunPoolSize = tune->pronunPoolSize;
    r->pronunPool = DBDupArray(tune->pronunPool, tune->pronunPoolSize);
    r->paramA = kTuneSyncMarker;
    // Emptied only after the last step that can return an error, so a failed call loses none of
    // the recorded additions and deletions.
    tuneListClear(tuneAddedList(tune));
    tuneListClear(tuneDeletedList(tune));
    return r;
  }

  if (!tuneIsSync(sync)) {
    ErrorStatus_set(status, kTuneStatusSyncKind, "sync is actually a tune");
    return nullptr;
  }
  TuneStore* s = tuneStore(tune);
  if (!s) {
    ErrorStatus_set(status, kTuneStatusParameter, "%s", "");
    return nullptr;
  }
  // Deletions come before the merge so that a field deleted and added again by the sender is
  // replaced: its old data goes, the name is then lacking, and the new data is merged in. Names
  // that the store does not have are skipped.
  for (std::uint16_t i = 0; i < sync->nDeletedFields; ++i) {
    const char* name = sync->deletedPool + sync->deletedFieldOffsets[i];
    if (Tune_findField(s, name) < 0) continue;
    Tune_deleteField(s, name, tune->delay, status);
    if (status->code != 0) return nullptr;
  }
  const TuneStore* ss = tuneStore(sync);
  if (ss && ss->nFiles != 0) {
    auto** missing = DBAllocArray<const char*>(ss->nFiles);
    std::uint32_t count = 0;
    // The cap keeps count within the 16 bits that Tune_extract takes. The collected names borrow
    // from the pool of the sync store.
    for (std::uint32_t f = 0; f < ss->nFiles && count < 65535; ++f) {
      const char* name = ss->namePool + ss->fileNameOffsets[f];
      if (Tune_findField(s, name) < 0) missing[count++] = name;
    }
    if (count) {
      // Merging may drop levels from its second store, so it gets a temporary extract and the
      // const sync store stays as it is.
      TuneStore* x = Tune_extract(ss, static_cast<std::uint16_t>(count), missing, tune->delay, status);
      if (x && status->code == 0) Tune_merge(s, x, tune->delay, 0, status);
      Tune_freeStore(x);
    }
    DBFree(missing);
    if (status->code != 0) return nullptr;
  }
  // The reply: what this side added and deleted since its last
  // synchronisation, for the sender to apply in turn. The fields just merged
  // in are not among them (merging records no additions).
  return reply ? Tune_synch(tune, nullptr, 0, status) : nullptr;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

// Merges with the full check and with the delay of full; the delay stored in part is not
// consulted.
KVR_API int kvrTuneMerge(kvrSession_t* session, kvrTune_t* full, kvrTune_t* part) {
  if (!session) return 0;
  constexpr const char* op = "TuneMerge";
  if (full && part && (tuneIsSync(full->record) || tuneIsSync(part->record))) {
    tuneSetError(session, op, "full and part must both be tune objects, not sync objects");
    return 0;
  }
  if (!full || !part || !tuneStore(full->record) || !tuneStore(part->record)) {
    tuneSetError(session, op, "Tune object is invalid");
    return 0;
  }
  // The part's arrays are read while the full store grows: they must differ.
  if (full == part || full->record->store == part->record->store) {
    tuneSetError(session, op, "full and part must be different tune objects");
    return 0;
  }
  ErrorStatus st{};
  Tune_merge(full->record->store, part->record->store, full->record->delay, 1, &st);
  if (st.code != 0) {
    tuneSetErrorFromRecord(session, op, &st);
    return 0;
  }
  return 1;
}

KVR_API kvrTune_t* kvrTuneExtract(kvrSession_t* session, kvrTune_t* full, uint16_t nameCount,
                                  const char* const* names) {
  if (!session) return nullptr;
  constexpr const char* op = "TuneExtract";
  if (!full) {
    tuneSetError(session, op, "Tune object is invalid");
    return nullptr;
  }
  if (tuneIsSync(full->record)) {
    tuneSetError(session, op, "full must be a tune obj, not a sync obj");
    return nullptr;
  }
  TuneStore* s = tuneStore(full->record);
  if (!s) {
    tuneSetError(session, op, "Tune object is invalid");
    return nullptr;
  }
  ErrorStatus st{};
  TuneStore* x = Tune_extract(s, nameCount, names, full->record->delay, &st);
  if (!x) {
    if (st.code != 0)
      tuneSetErrorFromRecord(session, op, &st);
    else
      tuneSetError(session, op, "no field names given");
    return nullptr;
  }
  // A copy of every table of the record but the store, which is the extract.
  TuneRecord* src = full->record;
  // The store is detached while the record is cloned, so that the clone does not duplicate all its
  // fields, and put back right after. Until then full has no store and must not be used elsewhere.
  src->nStores = 0;
  src->store = nullptr;
  auto* copy = static_cast<TuneRecord*>(Obj_clone(nullptr, &typeEntryOf<TuneRecord>(), src));
  src->nStores = 1;
  src->store = s;
  copy->nStores = 1;
  copy->store = x;
  return tuneHandleWrap(copy);
}

KVR_API int kvrTuneSynch(kvrSession_t* session, kvrTune_t* tune, kvrTune_t* sync, kvrTune_t** out) {
  if (!session) return 0;
  constexpr const char* op = "TuneSynch";
  if (out) *out = nullptr;
  // A new sync object can only be handed back through out, so out is required when sync is NULL.
  // When a sync is applied, out is optional and is left at NULL.
  if (!tune || (!sync && !out)) {
    tuneSetError(session, op, "Tune object is invalid");
    return 0;
  }
  if (tuneIsSync(tune->record)) {
    tuneSetError(session, op, "tune object is actually a sync object");
    return 0;
  }
  if (sync && !tuneIsSync(sync->record)) {
    tuneSetError(session, op, "sync object is actually a tune object");
    return 0;
  }
  ErrorStatus st{};
  TuneRecord* made = Tune_synch(tune->record, sync ? sync->record : nullptr, 0, &st);
  if (st.code != 0) {
    Tune_free(made);
    tuneSetErrorFromRecord(session, op, &st);
    // A parameter status may carry an empty text, for which a general message is reported instead.
    if (st.code == kTuneStatusParameter) tuneSetError(session, op, st.text[0] ? st.text : "Tune object is invalid");
    return 0;
  }
  if (!sync) *out = tuneHandleWrap(made);
  return 1;
}

}  // extern "C"
