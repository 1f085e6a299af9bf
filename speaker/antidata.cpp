/*
 * Holds sample feature vectors grouped by category and context, and builds extra recordings for a
 * subject from them. Vectors sit in one flat list; an entry names an inclusive range of vectors
 * with its left and right neighbour, and a category names an inclusive range of entries.
 * Speaker_addToAntiDataModel fills these tables, Speaker_findAntiData picks the entries that suit
 * a context, and Speaker_addAntiData writes the picked rows into new recordings. The last
 * category's end stays open while data is added, and Speaker_findAntiData closes it before
 * reading. The remaining functions derive a second table set: one vector per entry, the part a
 * search uses, a clone, or a conversion from the older record type.
 */
#include "speaker/antidata.h"

#include <algorithm>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/heaparray.h"
#include "core/objects.h"
#include "core/owned.h"
#include "platform/platform.h"
#include "speaker/base/speaker_free.h"
#include "speaker/base/speaker_log.h"
#include "speaker/features.h"

namespace kvr {
namespace {

// Grows a heap array of n elements by one zeroed element.
template <class T>
T* grown(T* array, std::uint64_t n) {
  // n must be the present element count, so callers raise their counter after this call. The block
  // may move, so pointers and references into the old array are dead afterwards. The new element
  // is cleared bytewise, which limits T to types for which all-zero bytes are a valid value.
  auto* out = static_cast<T*>(DBRealloc(array, (n + 1) * sizeof(T)));
  std::memset(static_cast<void*>(out + n), 0, sizeof(T));
  return out;
}

// Linear search giving the first match, or -1. A null list also gives -1, so callers can look
// through tie, ignore and category lists that were never filled without checking them first.
std::int32_t findIn(const std::uint16_t* list, std::uint32_t n, std::uint32_t value) {
  for (std::uint32_t i = 0; list && i < n; ++i)
    if (list[i] == value) return static_cast<std::int32_t>(i);
  return -1;
}

// Stores a copy of the values, so the caller may reuse its buffer at once, as compressAntiData
// does with one buffer for all entries. The reference v is taken after the array has grown and
// must not be kept across another append.
void appendVec(speaker_speakerAntiData2* a, const std::int16_t* values, std::uint16_t dim) {
  a->vecs = grown(a->vecs, a->numVecs);
  speaker_speakerAntiVec1& v = a->vecs[a->numVecs++];
  v.numValues = dim;
  v.values = DBDupArray(values, dim);
}

// The six entry arrays run in parallel and share one counter. All of them grow before numEntries
// rises; an array left out here would be one element short for every reader that indexes by entry.
void appendEntry(speaker_speakerAntiData2* a, std::uint16_t cat, std::int16_t side, std::uint16_t left,
                 std::uint16_t right, std::uint32_t first, std::uint32_t last) {
  const std::uint32_t n = a->numEntries;
  a->entryCat = grown(a->entryCat, n);
  a->entrySide = grown(a->entrySide, n);
  a->entryLeft = grown(a->entryLeft, n);
  a->entryRight = grown(a->entryRight, n);
  a->entryFirstVec = grown(a->entryFirstVec, n);
  a->entryLastVec = grown(a->entryLastVec, n);
  a->entryCat[n] = cat;
  a->entrySide[n] = side;
  a->entryLeft[n] = left;
  a->entryRight[n] = right;
  a->entryFirstVec[n] = first;
  a->entryLastVec[n] = last;
  a->numEntries = n + 1;
}

// Opens a category with an inclusive entry range. The caller must have checked that cat is not
// listed yet, because lookups stop at the first match and would never reach a second range.
void appendCat(speaker_speakerAntiData2* a, std::uint16_t cat, std::uint32_t first, std::uint32_t last) {
  const std::uint32_t n = a->numCats;
  a->catId = grown(a->catId, n);
  a->catFirstEntry = grown(a->catFirstEntry, n);
  a->catLastEntry = grown(a->catLastEntry, n);
  a->catId[n] = cat;
  a->catFirstEntry[n] = first;
  a->catLastEntry[n] = last;
  a->numCats = static_cast<std::uint16_t>(n + 1);
}

// Whether `category` is one of the unit's categories (state lists, centre, table).
bool unitHolds(const nn_descript3* names, const nn_triphone& t, std::uint16_t category) {
  // The lists and the table hold model references that must go through resolveModel before they
  // can be compared with a category. The centre model takes part if it lies below nBase.
  for (std::uint32_t j = 0; t.leftModels && j < t.nLeft; ++j)
    if (resolveModel(t.leftModels[j], names) == category) return true;
  if (t.midModel < names->nBase && resolveModel(t.midModel, names) == category) return true;
  for (std::uint32_t j = 0; t.rightModels && j < t.nRight; ++j)
    if (resolveModel(t.rightModels[j], names) == category) return true;
  if (t.nPositions != 0 && t.tableLen != 0)
    for (std::uint32_t j = 0; t.table && j < t.tableLen; ++j)
      if (resolveModel(t.table[j], names) == category) return true;
  return false;
}

// The category of a compiled-search state (0 for an entry index outside the table).
std::int32_t stateCategory(const searchfC* s, std::uint32_t state) {
  const std::uint16_t e = s->stateAmodel[state];
  return e < s->amodelCount ? s->amodels[e].model : 0;
}

// One category with its neighbours; -1 on a side means there is no neighbour, either because the
// path starts or ends there or because no context is given.
struct Triplet {
  std::int32_t left, centre, right;
};

// Lists each combination of predecessor and successor category around each state of the search.
// Repeated triplets are kept, so a category that occurs in several states yields rows several
// times.
HeapArray<Triplet> searchTriplets(const searchfC* s) {
  HeapArray<Triplet> out;
  if (!s->stateAmodel || !s->stateSuccCount || !s->statePredCount || !s->stateLinks) return out;
  const std::uint32_t S = s->stateCount;
  // States are visited from the highest index down because in a chain the predecessor of state k
  // is k + 1 and the successor is k - 1. The triplets of a chain therefore come out in path order,
  // and Speaker_addAntiData appends rows in that same order.
  for (std::uint32_t k = S; k-- > 0;) {
    const std::int32_t centre = stateCategory(s, k);
    // An entry state gets -1 as a left neighbour and an exit state -1 as a right one, in addition
    // to the neighbours its links give. A state can thus have both a boundary context and a real
    // one.
    HeapArray<std::int32_t> lefts, rights;
    for (std::uint32_t i = 0; s->entryStates && i < s->entryCount; ++i)
      if (s->entryStates[i] == k) lefts.push(-1);
    for (std::uint32_t i = 0; s->exitStates && i < s->exitCount; ++i)
      if (s->exitStates[i] == k) rights.push(-1);
    // The low 29 bits are the index of the state's first link; the upper three are masked off.
    // Predecessors are stored first and successors directly after them.
    const std::uint32_t arc = s->stateLinks[k] & 0x1FFFFFFFu;
    const std::uint16_t preds = s->statePredCount[k], succs = s->stateSuccCount[k];
    // Drops link positions past the table and targets that are no state. The position is 64 bits
    // wide, so adding a count to a large index cannot wrap around to a valid one.
    auto target = [&](std::uint64_t at, HeapArray<std::int32_t>& into) {
      if (at < s->linkCount && s->links && s->links[at] < S) into.push(stateCategory(s, s->links[at]));
    };
    // A count of 65535 means no links are stored and the neighbour is simply the adjacent state.
    // It is a marker and must not be used as a loop bound.
    if (preds != 65535) {
      for (std::uint32_t j = 0; j < preds; ++j) target(std::uint64_t{arc} + j, lefts);
    } else if (k + 1 < S) {
      lefts.push(stateCategory(s, k + 1));
    }
    if (succs != 65535) {
      // With first link 10, 2 predecessors and 3 successors, the lefts are links 10 and 11 and the
      // rights 12 to 14. If the predecessor is implied, no links are stored for it and the rights
      // start at 10.
      const std::uint64_t base = std::uint64_t{arc} + (preds == 65535 ? 0 : preds);
      for (std::uint32_t j = 0; j < succs; ++j) target(base + j, rights);
    } else if (k > 0) {
      rights.push(stateCategory(s, k - 1));
    }
    // Two lefts and three rights give six triplets. A state with no neighbour on one side gives
    // none at all.
    for (std::int32_t l : lefts)
      for (std::int32_t r : rights) out.push({l, centre, r});
  }
  return out;
}

// Returns NULL for the -1 of a missing neighbour, which must not reach the name lookup as a huge
// unsigned index.
const char* modelNameOr(const nn_descript3* names, std::int32_t cat) {
  return cat >= 0 ? Descript3_modelName(names, static_cast<std::uint32_t>(cat)) : nullptr;
}

// Appends rows first to end - 1 to a recording, each as the category followed by its featDim
// values. With featDim 39, three rows add 3 * 40 = 120 values.
void appendRecordingRows(speaker_speakerVecShort1& rec, std::int16_t category, std::int16_t* const* rows,
                         std::uint32_t first, std::uint32_t end, std::uint16_t featDim) {
  const std::uint64_t stride = std::uint64_t{featDim} + 1;
  const std::uint64_t add = stride * (end - first);
  // numValues has 32 bits, so rows that would push it past that range are not added, and the
  // recording stays as it was.
  if (add == 0 || rec.numValues + add > UINT32_MAX) return;
  rec.values = static_cast<std::int16_t*>(DBRealloc(rec.values, (rec.numValues + add) * sizeof(std::int16_t)));
  std::int16_t* out = rec.values + rec.numValues;
  for (std::uint32_t r = first; r < end; ++r, out += stride) {
    out[0] = category;
    std::memcpy(out + 1, rows[r], featDim * sizeof(std::int16_t));
  }
  rec.numValues = static_cast<std::uint32_t>(rec.numValues + add);
}

}  // namespace

// Adds one occurrence of a category, its frames and its context, to the speaker's table set.
// Entries of one category must be added in a row, since a category is stored as a single range of
// entries. names is required even without an ignore list, as its checksum is stored when the set
// is created.
int Speaker_addToAntiDataModel(speaker_speaker6* speaker, const nn_descript3* names, std::uint16_t category,
                               std::uint16_t side, std::uint16_t left, std::uint16_t right,
                               const char* const* ignore, std::uint16_t ignoreCount,
                               const std::int16_t* const* frames, std::uint16_t frameCount, std::uint16_t dim) {
  if (!speaker) return logFail("Error: Speaker_addToAntiDataModel called with NULL spkr object\n");
  if (!names) {
    logNote("Error: Speaker_addToAntiDataModel() trying to ignore phonemes, ");
    return logFail("but 'names' is NULL\n");
  }
  // The set is created by the first call and later calls add to it. The checksum therefore belongs
  // to the names of that first call; compressAntiData compares it with the names it is given.
  if (!speaker->antiData) {
    speaker->antiData = Obj_new<speaker_speakerAntiData2>(nullptr);
    speaker->antiData->namesCrc = Descript3_speakerCrc(names);
    speaker->numAnti = 1;
  }
  speaker_speakerAntiData2* a = speaker->antiData;
  // ignore lists unit names, not categories, so each listed unit is searched for the category. On
  // a hit the category is noted once in ignoredCats, its frames are not stored, and the call still
  // counts as a success.
  if (ignore && ignoreCount) {
    for (std::uint32_t u = 0; names->phones && u < names->nPhones; ++u) {
      const nn_triphone& t = names->phones[u];
      const char* name = Descript3_unitName(names, t.nameOffset);
      bool listed = false;
      for (std::uint32_t i = 0; name && i < ignoreCount && !listed; ++i)
        listed = ignore[i] && std::strcmp(ignore[i], name) == 0;
      if (!listed || !unitHolds(names, t, category)) continue;
      if (findIn(a->ignoredCats, a->numIgnored, category) < 0) {
        a->ignoredCats = grown(a->ignoredCats, a->numIgnored);
        a->ignoredCats[a->numIgnored++] = category;
      }
      return 1;
    }
  }
  const std::uint32_t firstVec = a->numVecs;
  for (std::uint32_t f = 0; frames && f < frameCount; ++f) appendVec(a, frames[f], dim);
  // Both bounds are inclusive: with 10 vectors present and 4 frames added, the entry covers
  // vectors 10 to 13.
  const std::uint32_t lastVec = a->numVecs > firstVec ? a->numVecs - 1 : a->numVecs;
  appendEntry(a, category, static_cast<std::int16_t>(side), left, right, firstVec, lastVec);
  if (findIn(a->catId, a->numCats, category) >= 0) return 1;
  const std::uint32_t entry = a->numEntries - 1;
  // A new category closes the one before it. If category 7 owns entries 0 to 2 and category 9
  // arrives as entry 3, 7 gets its end 2, while 9 is stored with the end 0 as a placeholder until
  // the next category or a lookup closes it.
  if (a->numCats > 0) a->catLastEntry[a->numCats - 1] = entry - 1;
  appendCat(a, category, entry, 0);
  return 1;
}

// Replaces the whole tie list; a lookup of from[i] then uses the data of to[i]. A count of 0 just
// removes the old ties.
int Speaker_addAntiTies(speaker_speaker6* speaker, std::uint16_t count, const std::uint16_t* from,
                        const std::uint16_t* to) {
  if (!speaker) return logFail("Error: Speaker_addAntiTies called with NULL spkr object\n");
  speaker_speakerAntiData2* a = speaker->antiData;
  if (!a) return logFail("Error: Speaker_addAntiTies called with NULL antiData\n");
  // The old lists are freed before the new ones are copied, so from and to must not point at the
  // lists held here.
  DBFreeAndNull(a->tieFrom);
  DBFreeAndNull(a->tieTo);
  a->numTies = count;
  if (count) {
    a->tieFrom = DBDupArray(from, count);
    a->tieTo = DBDupArray(to, count);
  }
  return 1;
}

// Builds a new set with a single vector per entry, keeping contexts, category ranges, ties and
// ignored categories. The input is left unchanged and the caller owns the result; NULL is returned
// on failure.
speaker_speakerAntiData2* compressAntiData(const speaker_speakerAntiData2* anti, const nn_descript3* names) {
  if (!anti) {
    logFail("Error: compressAntiData called with NULL antiData object\n");
    return nullptr;
  }
  if (anti->compressed) {
    logFail("Error: compressAntiData called with compressed antiData object\n");
    return nullptr;
  }
  if (anti->numVecs == 0 || !anti->vecs) {
    logFail("Error: compressAntiData called with object with no data\n");
    return nullptr;
  }
  // The first vector sets the dimension for the whole result. Values beyond it are dropped, and
  // dimensions a shorter vector lacks become 0.
  const std::uint16_t d = anti->vecs[0].numValues;
  if (d != 39) logNote("Warning: compressAntiData called with unexpected dimension: %u\n", d);
  auto* out = Obj_new<speaker_speakerAntiData2>(nullptr);
  out->namesCrc = anti->namesCrc;
  if (names) {
    out->namesCrc = Descript3_speakerCrc(names);
    // A changed checksum is only logged; the result carries the new value and the work goes on.
    if (out->namesCrc != anti->namesCrc) {
      logNote("\n!!!!!!!!!!!!!!!!!!!! WARNING !!!!!!!!!!!!!!!!\n");
      logNote("names CRC has changed; old value is %u\n", anti->namesCrc);
      logNote("new value is %u\n", out->namesCrc);
      logNote("\n");
    }
  }
  const Owned<float[]> sum = ownArray<float>(d);
  const Owned<std::uint32_t[]> count = ownArray<std::uint32_t>(d);
  const Owned<std::int16_t[]> value = ownArray<std::int16_t>(d);
  for (std::uint32_t e = 0; e < anti->numEntries; ++e) {
    const std::uint16_t cat = anti->entryCat[e];
    const std::int32_t c = findIn(out->catId, out->numCats, cat);
    if (c < 0) appendCat(out, cat, e, e);
    std::fill(sum.get(), sum.get() + d, 0.0f);
    std::fill(count.get(), count.get() + d, 0u);
    const std::uint32_t first = anti->entryFirstVec[e], last = anti->entryLastVec[e];
    if (first != kAntiNoFrames && first <= last && last < anti->numVecs) {
      // The middle vector stands for the entry: for vectors 10 to 13 that is (10 + 13) / 2 = 11.
      // The sum is formed in 64 bits so that large indices do not wrap.
      const speaker_speakerAntiVec1& v = anti->vecs[(std::uint64_t{first} + last) / 2];
      for (std::uint32_t i = 0; v.values && i < d && i < v.numValues; ++i) {
        sum[i] += static_cast<float>(v.values[i] * (1.0 / 4096.0));
        ++count[i];
      }
    }
    // An entry without a usable vector fails the whole call, and the partly built result is
    // destroyed. Skipping it instead would break the match between entry and vector numbers used
    // below.
    if (d > 0 && count[0] < 1) {
      logNote("Error compressAntiData(): no data at location %u\n", e);
      antiData_destroy(out);
      return nullptr;
    }
    for (std::uint32_t i = 0; i < d; ++i)
      value[i] = count[i] ? satNarrow<std::int16_t>(satTrunc<std::int32_t>(sum[i] * 4096.0f / count[i] + 0.5f)) : 0;
    // Each pass adds exactly one entry and one vector, so vector e belongs to entry e and e serves
    // as both bounds.
    appendEntry(out, cat, anti->entrySide[e], anti->entryLeft[e], anti->entryRight[e], e, e);
    appendVec(out, value.get(), d);
    // A category first met in this pass was appended last, hence numCats - 1. Its end then moves
    // along with each later entry of the same category.
    const std::int32_t ci = c < 0 ? out->numCats - 1 : c;
    if (e > out->catLastEntry[ci]) out->catLastEntry[ci] = e;
  }
  out->numTies = anti->numTies;
  if (anti->numTies) {
    out->tieFrom = DBDupArray(anti->tieFrom, anti->numTies);
    out->tieTo = DBDupArray(anti->tieTo, anti->numTies);
  }
  out->numIgnored = anti->numIgnored;
  if (anti->numIgnored) out->ignoredCats = DBDupArray(anti->ignoredCats, anti->numIgnored);
  return out;
}

// Collects up to `wanted` entries of a category, the best context match first, and hands out their
// vectors as rows. starts[i] is the row at which entry i begins: entries of 3 and 2 vectors with
// wanted 4 give 0, 3 and then two kAntiNoStart, with a row count of 5. The caller frees the rows
// with antiData_freeRows.
int Speaker_findAntiData(speaker_speaker6* speaker, std::uint16_t /*subjectIdx*/, std::int16_t category,
                         std::int16_t left, std::int16_t right, std::uint32_t wanted, std::int16_t*** rows,
                         std::uint32_t* rowCount, std::uint16_t* featDim, std::uint32_t* starts) {
  *rows = nullptr;
  *rowCount = 0;
  *featDim = 0;
  if (!speaker) return logFail("Error: Speaker_findAntiData called with NULL spkr object\n");
  speaker_speakerAntiData2* a = speaker->antiData;
  if (!a) return logFail("Error: Speaker_findAntiData called with NULL antiData object\n");
  if (a->numCats == 0) return logFail("Error: no categories in anti-data\n");
  // Closes the last category, whose end may still be the placeholder 0. This writes to the
  // speaker's data, so a lookup is not a read-only operation.
  if (a->numEntries > 0) a->catLastEntry[a->numCats - 1] = a->numEntries - 1;
  std::uint16_t cat = static_cast<std::uint16_t>(category);
  // The tie is applied before the ignore check, so it is the tied category that decides whether
  // the request is ignored. Just one step is followed; a tie of the target is not looked up.
  const std::int32_t tie = findIn(a->tieFrom, a->numTies, cat);
  if (tie >= 0 && a->tieTo) cat = a->tieTo[tie];
  if (findIn(a->ignoredCats, a->numIgnored, cat) >= 0) {
    // An ignored category is a success with no rows, which lets callers go on to the next category
    // instead of reporting missing data.
    for (std::uint32_t k = 0; starts && k < wanted; ++k) starts[k] = kAntiNoStart;
    return 1;
  }
  const std::int32_t c = findIn(a->catId, a->numCats, cat);
  if (c < 0) return logFail("Error: can't find category %d in anti-speaker data\n", static_cast<std::int16_t>(cat));
  const std::uint16_t dim = speaker->featDim;
  HeapArray<std::int16_t> out;
  std::uint32_t taken = 0, count = 0;
  const std::uint32_t firstEntry = a->catFirstEntry[c];
  // The end is limited to the entries present. Without entries the subtraction wraps, which is why
  // the loop below also tests numEntries.
  const std::uint32_t lastEntry = a->catLastEntry[c] < a->numEntries ? a->catLastEntry[c] : a->numEntries - 1;
  // Pass 0 wants both neighbours to match, pass 1 the neighbour on the entry's own side, pass 2
  // takes any entry. Pass 0 is left out if a neighbour is missing. Later passes run only while
  // entries are still wanted, and they can take an entry again that an earlier pass took. With
  // wanted 0 the passes still run, so that a matching entry reports the error.
  for (int pass = (left >= 0 && right >= 0) ? 0 : 1; pass <= 2 && taken < wanted + (wanted == 0); ++pass) {
    if (pass == 1 && a->compressed) continue;
    for (std::uint32_t e = firstEntry; e <= lastEntry && a->numEntries > 0; ++e) {
      bool take = pass == 2;
      if (pass == 0) take = a->entryLeft[e] == static_cast<std::uint16_t>(left) &&
                            a->entryRight[e] == static_cast<std::uint16_t>(right);
      // An entry with side -1 is compared by its left neighbour and one with side 1 by its right
      // neighbour; other sides never match here.
      if (pass == 1)
        take = (a->entrySide[e] == -1 && a->entryLeft[e] == static_cast<std::uint16_t>(left)) ||
               (a->entrySide[e] == 1 && a->entryRight[e] == static_cast<std::uint16_t>(right));
      const std::uint32_t first = a->entryFirstVec[e], last = a->entryLastVec[e];
      if (!take || first == kAntiNoFrames) continue;
      if (wanted == 0) return logFail("ERROR: bFrIdx = %u, want = %u\n", taken, wanted);
      if (first > last || last >= a->numVecs) continue;  // damaged entry: nothing to hand out
      // The start is noted before the vectors are added, so it is the index of this entry's first
      // row.
      if (starts) starts[taken] = count;
      for (std::uint32_t v = first; v <= last; ++v) {
        const speaker_speakerAntiVec1& vec = a->vecs[v];
        if (vec.numValues != dim) logNote("ERROR: feat lengths not same: %d != %d\n", dim, vec.numValues);
        const std::uint64_t at = out.size();
        out.resize(at + dim);
        for (std::uint32_t i = 0; vec.values && i < dim && i < vec.numValues; ++i) out[at + i] = vec.values[i];
        ++count;
      }
      if (++taken == wanted) break;
    }
  }
  // Marks the unused places, so that callers can count the entries found by looking for the first
  // kAntiNoStart.
  for (std::uint32_t k = taken; starts && k < wanted; ++k) starts[k] = kAntiNoStart;
  *featDim = dim;
  *rowCount = count;
  if (count) {
    // All rows share one block, and the row pointers step through it by dim. The rows are copied
    // at the end because `out` may move while it grows.
    auto* block = DBDupArray(out.data(), out.size() ? out.size() : 1);
    auto** r = DBAllocArray<std::int16_t*>(count);
    for (std::uint32_t i = 0; i < count; ++i) r[i] = block + std::size_t{i} * dim;
    *rows = r;
  }
  return 1;
}

// rows[0] is the start of the shared block, so two frees release everything. The other row
// pointers must not be freed, and rows[0] must not have been changed.
void antiData_freeRows(std::int16_t** rows) {
  if (!rows) return;
  DBFree(rows[0]);
  DBFree(rows);
}

// Gives the subject `amount` new recordings. In mode 0 they are filled along the states of the
// search, with a different stored occurrence per recording as far as there are enough. A failed
// lookup returns 0, and the recordings added by then stay with the subject.
int Speaker_addAntiData(speaker_speaker6* speaker, const searchfC* search, const nn_descript3* names,
                        std::uint16_t subjectId, std::uint32_t amount, std::uint16_t mode) {
  if (!names) return logFail("Error: Speaker_addAntiData called with null names obj\n");
  if (!names->modelPool) return logFail("Error: Speaker_addAntiData called with invalid namesObj\n");
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject) return logFail("Error in Speaker_addAntiData(): can't find subject ID %d\n", subjectId);
  // Mode 0 reads the search, so without one the base models are looked up instead, with no context
  // and without those whose names start with ".pau".
  if (!search) mode = 1;
  HeapArray<Triplet> triplets;
  if (mode == 0) {
    triplets = searchTriplets(search);
  } else {
    for (std::uint32_t m = 0; m < names->nBase && m < names->nModels; ++m) {
      const char* n = Descript3_modelName(names, m);
      if (n && std::strncmp(n, ".pau", 4) == 0) continue;
      triplets.push({-1, static_cast<std::int32_t>(m), -1});
    }
  }
  speaker_spkrSubject2& s = speaker->subjects[idx];
  if (std::uint64_t{s.numFiles} + amount > UINT32_MAX)
    return logFail("Error in Speaker_addAntiData(): too many recordings\n");
  const std::uint32_t base = s.numFiles;
  s.recordings = static_cast<speaker_speakerVecShort1*>(
      DBRealloc(s.recordings, (std::uint64_t{base} + amount) * sizeof(speaker_speakerVecShort1)));
  const std::int32_t now = static_cast<std::int32_t>(plat_time());
  // The enlarged part of the array is uninitialised, and appendRecordingRows reads both the length
  // and the pointer of a recording, so each one must start out empty.
  for (std::uint32_t j = 0; j < amount; ++j) s.recordings[base + j] = {0, nullptr, now, 0};
  s.numFiles = base + amount;
  const Owned<std::uint32_t[]> starts = ownArray<std::uint32_t>(amount ? amount : 1);
  for (const Triplet& t : triplets) {
    std::int16_t** rows = nullptr;
    std::uint32_t count = 0;
    std::uint16_t dim = 0;
    const int found = Speaker_findAntiData(speaker, idx, static_cast<std::int16_t>(t.centre),
                                           static_cast<std::int16_t>(t.left), static_cast<std::int16_t>(t.right),
                                           amount, &rows, &count, &dim, mode == 0 ? starts.get() : nullptr);
    if (found != 1) {
      logNote("Error in Speaker_addAntiData(): no frames found for ");
      const char* l = modelNameOr(names, t.left);
      const char* c = modelNameOr(names, t.centre);
      const char* r = modelNameOr(names, t.right);
      l ? logNote("triplet %s -> ", l) : logNote("triplet NULL -> ");
      c ? logNote(" %s -> ", c) : logNote(" NULL -> ");
      r ? logNote(" %s\n", r) : logNote(" NULL\n");
      return 0;
    }
    if (mode == 0 && count > 0) {
      std::uint32_t occurrences = 0;
      while (occurrences < amount && starts[occurrences] != kAntiNoStart) ++occurrences;
      // Occurrences are reused in turn when there are fewer than recordings: with 2 occurrences
      // and 5 recordings, these receive 0, 1, 0, 1, 0.
      for (std::uint32_t j = 0; j < amount && occurrences > 0; ++j) {
        const std::uint32_t o = j % occurrences;
        const std::uint32_t first = starts[o];
        // An occurrence ends where the next one starts, and the last one at the row count. For
        // starts 0 and 3 with 5 rows, these are rows 0 to 2 and 3 to 4.
        const std::uint32_t end = o + 1 < occurrences ? starts[o + 1] : count;
        if (first < end && end <= count)
          appendRecordingRows(s.recordings[base + j], static_cast<std::int16_t>(t.centre), rows, first, end, dim);
      }
    }
    antiData_freeRows(rows);
  }
  return 1;
}

// Copies the part of the set that belongs to the categories in the search's model table. Entries
// and vectors are renumbered for the smaller set, and the caller owns the result.
speaker_speakerAntiData2* antiData_selectForSearch(const speaker_speakerAntiData2* anti, const searchfC* search) {
  if (!anti || !search) return nullptr;
  auto* out = Obj_new<speaker_speakerAntiData2>(nullptr);
  out->namesCrc = anti->namesCrc;
  out->compressed = anti->compressed;
  HeapArray<std::uint16_t> used;
  // Several table elements can name the same model; listing each category once keeps its entries
  // from being copied twice.
  for (std::uint32_t i = 0; search->amodels && i < search->amodelCount; ++i)
    if (findIn(used.data(), static_cast<std::uint32_t>(used.size()), search->amodels[i].model) < 0)
      used.push(search->amodels[i].model);
  for (std::uint16_t cat : used) {
    const std::int32_t c = findIn(anti->catId, anti->numCats, cat);
    if (c >= 0 && anti->numEntries > 0) {
      const std::uint32_t firstEntry = anti->catFirstEntry[c];
      // The last category may still be open (0) while data is being built.
      std::uint32_t lastEntry = c + 1 == anti->numCats ? anti->numEntries - 1 : anti->catLastEntry[c];
      if (lastEntry >= anti->numEntries) lastEntry = anti->numEntries - 1;
      const std::uint32_t newFirst = out->numEntries;
      for (std::uint32_t e = firstEntry; e <= lastEntry; ++e) {
        const std::uint32_t first = anti->entryFirstVec[e], last = anti->entryLastVec[e];
        // An entry without a valid vector range is still copied, but marked kAntiNoFrames, which
        // makes Speaker_findAntiData pass over it.
        std::uint32_t nf = kAntiNoFrames, nl = kAntiNoFrames;
        if (first != kAntiNoFrames && first <= last && last < anti->numVecs) {
          nf = out->numVecs;
          for (std::uint32_t v = first; v <= last; ++v) appendVec(out, anti->vecs[v].values, anti->vecs[v].numValues);
          nl = out->numVecs - 1;
        }
        appendEntry(out, anti->entryCat[e], anti->entrySide[e], anti->entryLeft[e], anti->entryRight[e], nf, nl);
      }
      // Only a category that received entries is listed. Its end is known here, so the copy has no
      // open category.
      if (out->numEntries > newFirst) appendCat(out, cat, newFirst, out->numEntries - 1);
    }
    for (std::uint32_t t = 0; anti->tieFrom && anti->tieTo && t < anti->numTies; ++t)
      if (anti->tieFrom[t] == cat) {
        // Both tie lists grow by the same old count, which is raised once after both elements are
        // written.
        out->tieFrom = grown(out->tieFrom, out->numTies);
        out->tieTo = grown(out->tieTo, out->numTies);
        out->tieFrom[out->numTies] = cat;
        out->tieTo[out->numTies] = anti->tieTo[t];
        ++out->numTies;
      }
    if (findIn(anti->ignoredCats, anti->numIgnored, cat) >= 0) {
      out->ignoredCats = grown(out->ignoredCats, out->numIgnored);
      out->ignoredCats[out->numIgnored++] = cat;
    }
  }
  return out;
}

// The clone is made through the type's table entry, unlike the field-by-field conversion below.
speaker_speakerAntiData2* antiData_copy(const speaker_speakerAntiData2* anti) {
  if (!anti) return nullptr;
  return static_cast<speaker_speakerAntiData2*>(Obj_clone(nullptr, &typeEntryOf<speaker_speakerAntiData2>(), anti));
}

// Converts the older record into the current one. Arrays are duplicated, so the old object stays
// with its owner and must be released separately.
speaker_speakerAntiData2* antiData3_toAntiData2(const speaker_speakerAntiData3* old) {
  if (!old) return nullptr;
  auto* a = Obj_new<speaker_speakerAntiData2>(nullptr);
  a->namesCrc = old->namesCrc;
  a->compressed = old->compressed;
  a->numVecs = old->numVecs;
  if (old->vecs && old->numVecs) {
    a->vecs = DBAllocArray<speaker_speakerAntiVec1>(old->numVecs);
    for (std::uint32_t v = 0; v < old->numVecs; ++v) {
      a->vecs[v].numValues = old->vecs[v].numValues;
      // A vector without values is duplicated with length 0, so that nothing is read through the
      // null pointer.
      a->vecs[v].values = DBDupArray(old->vecs[v].values, old->vecs[v].values ? old->vecs[v].numValues : 0);
    }
  }
  a->numEntries = old->numEntries;
  a->numCats = old->numCats;
  // An absent array stays NULL in the copy instead of becoming an allocated one.
  auto dupOr = [](const auto* src, std::uint64_t n) { return src ? DBDupArray(src, n) : nullptr; };
  a->entryCat = dupOr(old->entryCat, old->numEntries);
  a->entrySide = dupOr(old->entrySide, old->numEntries);
  a->entryLeft = dupOr(old->entryLeft, old->numEntries);
  a->entryRight = dupOr(old->entryRight, old->numEntries);
  a->entryFirstVec = dupOr(old->entryFirstVec, old->numEntries);
  a->entryLastVec = dupOr(old->entryLastVec, old->numEntries);
  a->catId = dupOr(old->catId, old->numCats);
  a->catFirstEntry = dupOr(old->catFirstEntry, old->numCats);
  // Copied as it stands: if the last category was still open, it is open in the result too, and
  // the next lookup closes it.
  a->catLastEntry = dupOr(old->catLastEntry, old->numCats);
  a->numTies = old->numTies;
  a->tieFrom = dupOr(old->tieFrom, old->numTies);
  a->tieTo = dupOr(old->tieTo, old->numTies);
  a->numIgnored = old->numIgnored;
  a->ignoredCats = dupOr(old->ignoredCats, old->numIgnored);
  return a;
}

}  // namespace kvr
