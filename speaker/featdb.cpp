/*
 * Stores feature frames of recordings together with a segment index by category, finds segments of
 * a category again, and joins such segments into the frames of a whole phone string. Everything
 * rests on one flat index: an opening boundary, then for each file its segments in order and a
 * closing boundary, so a segment ends where the next entry starts and its neighbours are the
 * entries beside it. Adding a file only appends, which keeps the entry positions held in the
 * per-category lists valid. Searches draw from a seed kept in the database and advance it, so they
 * change the database too.
 */
#include "speaker/featdb.h"

#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/heaparray.h"
#include "core/objects.h"
#include "core/owned.h"
#include "core/reason.h"
#include "platform/platform.h"
#include "speaker/base/random.h"
#include "speaker/base/speaker_log.h"

namespace kvr {
namespace {

// A substitute category may itself have no data, so substitutions are chained; this bound ends the
// chain when no variant turns up in the database.
constexpr std::uint32_t kSubstitutionTries = 32;
constexpr double kDrawScale = 1073741823.0;  // 2^30 - 1: a draw as a fraction of 1

// Grows a heap array of n elements by one zeroed element; returns the new array.
template <class T>
T* grown(T* array, std::uint64_t n) {
  // The block may move, so the caller must store the result over its old pointer and take
  // references to elements only after growing. Elements are moved as plain bytes, so T must allow
  // that.
  auto* out = static_cast<T*>(DBRealloc(array, (n + 1) * sizeof(T)));
  std::memset(static_cast<void*>(out + n), 0, sizeof(T));
  return out;
}

// The new entry's position is numIndex as it was before the call; a caller that wants to record
// the position has to read it first.
void appendIndex(speaker_speakerFeatsDB1* db, std::uint16_t cat, std::int32_t file, std::uint32_t frame) {
  db->index = grown(db->index, db->numIndex);
  db->index[db->numIndex] = {cat, file, frame};
  ++db->numIndex;
}

// The result indexes dbCatId and catIndex alike, which are grown in step; -1 means the category
// has no segment in this database.
std::int32_t findCat(const speaker_speakerFeatsDB1* db, std::uint16_t cat) {
  if (!db->dbCatId) return -1;
  for (std::uint32_t i = 0; i < db->numDbCats; ++i)
    if (db->dbCatId[i] == cat) return static_cast<std::int32_t>(i);
  return -1;
}

// One value of a generator seeded with randSeed, stored back as the seed.
std::uint32_t drawOnce(speaker_speakerFeatsDB1* db) {
  srandom_srandom* gen = srandom_create(db->randSeed);
  const std::uint32_t u = srandom_next(gen);
  srandom_destroy(gen);
  // The value handed out is also the next seed, so successive calls continue one sequence, and the
  // same starting seed gives the same choices again.
  db->randSeed = u;
  return u;
}

// A draw of 1073741823 gives exactly 1, so an index scaled from the result can equal the length
// and has to be range-checked before use.
double fraction(std::uint32_t u) { return u / kDrawScale; }


// Frames first .. end-1 of a segment entry's file, or false when the entry
// does not describe frames of a file (a damaged database).
bool segmentFrames(const speaker_speakerFeatsDB1* db, std::uint32_t e, const speaker_speakerDBFeats1** file,
                   std::uint32_t* first, std::uint32_t* end) {
  // The entry after e is needed for the segment's end, so the last entry never qualifies. The sum
  // is taken in 64 bits so that the largest 32-bit e cannot wrap to 0 and pass.
  if (!db->index || std::uint64_t{e} + 1 >= db->numIndex || !db->files) return false;
  const speaker_idxInfo1& x = db->index[e];
  if (x.idxCat == kDbBoundary || x.idxFile < 0 || static_cast<std::uint32_t>(x.idxFile) >= db->numFiles) return false;
  const speaker_speakerDBFeats1& f = db->files[x.idxFile];
  *first = x.idxFrame;
  *end = db->index[e + 1].idxFrame;
  // Equal start and end are accepted: such a segment is valid and simply has no frames.
  if (*end > f.numFrames || *first > *end || !f.fileRows) return false;
  *file = &f;
  return true;
}

// The unit of `names` that holds category `cat`, checking each unit's
// context table, first list, centre and second list in turn.
enum class Where { kNone, kTable, kFirst, kCentre, kSecond };
// `at` is the position within the list that `where` names, and stays 0 for the centre. `unit`
// points into the names object and is usable only as long as that object is.
struct Holder {
  Where where = Where::kNone;
  const nn_triphone* unit = nullptr;
  std::uint32_t at = 0;
};
// A category used by several units is attributed to the first of them, and within a unit the first
// match in the checking order wins. Substitutes are therefore drawn from that unit alone.
Holder findHolder(const nn_descript3* names, std::uint16_t cat) {
  for (std::uint32_t u = 0; names->phones && u < names->nPhones; ++u) {
    const nn_triphone& t = names->phones[u];
    for (std::uint32_t q = 0; t.table && q < t.tableLen; ++q)
      if (t.table[q] == cat) return {Where::kTable, &t, q};
    for (std::uint32_t j = 0; t.leftModels && j < t.nLeft; ++j)
      if (t.leftModels[j] == cat) return {Where::kFirst, &t, j};
    if (t.midModel == cat) return {Where::kCentre, &t, 0};
    for (std::uint32_t j = 0; t.rightModels && j < t.nRight; ++j)
      if (t.rightModels[j] == cat) return {Where::kSecond, &t, j};
  }
  return {};
}

// Another context variant of the part that holds `cat`: 1 with *out, or 0 (logged).
int substitute(speaker_speakerFeatsDB1* db, const nn_descript3* names, std::uint16_t cat, std::uint16_t* out) {
  const Holder h = findHolder(names, cat);
  if (h.where == Where::kNone) return logFail("Error: can't find phoneme corresponding to category %d\n", cat);
  const nn_triphone& t = *h.unit;
  if (h.where == Where::kTable) {
    const std::uint64_t n = names->nPhones, n2 = n * n;
    const std::uint64_t m = t.nPositions ? t.nPositions : 1;
    const std::uint64_t b = t.tableLen / m;
    // The table holds one block per part position, so the block number is the position to keep.
    // With 10 phones, 3 positions and 300 entries, entry 137 lies in block 1; a draw of 0.25 gives
    // 25 within the 100 context pairs, and 25 + 100 selects entry 125, the same position in
    // another context.
    const std::uint64_t block = b ? h.at / b : 0;
    const std::uint32_t u = drawOnce(db);
    const std::uint64_t idx = static_cast<std::uint64_t>(fraction(u) * static_cast<double>(n2)) + block * n2;
    if (idx >= t.tableLen) return logFail("Error: randIdx = %u, size = %u\n", static_cast<unsigned>(idx), t.tableLen);
    *out = t.table[idx];
    return 1;
  }
  // One draw j is used for whichever of the two lists is chosen, so both must have the same
  // length.
  if (t.nLeft != t.nRight) return logFail("Error in findDBData: L=%u != R=%u\n", unsigned{t.nLeft}, unsigned{t.nRight});
  const std::uint32_t L = t.nLeft;
  const std::uint32_t u = drawOnce(db);
  const auto j = static_cast<std::uint32_t>(fraction(u) * L);
  if (j >= L || !t.leftModels || !t.rightModels) return logFail("Error: randIdx = %u, size = %u\n", j, L);
  // A category from the first or second list stays in its own list. A centre has no context
  // variants, so the lowest bit of the draw picks the side: even takes the first list, odd the
  // second.
  const bool first = h.where == Where::kFirst || (h.where == Where::kCentre && u % 2 == 0);
  *out = first ? t.leftModels[j] : t.rightModels[j];
  return 1;
}

}  // namespace

// `count` must be the frame count returned with the rows, since each row is its own allocation and
// the array carries no length.
void featDB_freeRows(std::int16_t** rows, std::uint32_t count) {
  if (!rows) return;
  for (std::uint32_t i = 0; i < count; ++i) DBFree(rows[i]);
  DBFree(rows);
}

speaker_speakerFeatsDB1* featsDB_create(const nn_descript3* names) {
  auto* db = DBNew<speaker_speakerFeatsDB1>();
  db->namesCrc = names ? Descript3_speakerCrc(names) : 0;
  // This opening boundary gives the first segment of the first file a left neighbour and keeps
  // entry 0 from ever being a segment, which the search and the validation both count on.
  appendIndex(db, kDbBoundary, -1, 0);
  return db;
}

// Input is checked in full before anything is stored, so a refused file leaves the database as it
// was. A file without frames counts as success and adds nothing, not even a boundary; one without
// segments is stored and gets just its closing boundary.
int Speaker_addFileToFeatsDB(speaker_speakerFeatsDB1* db, const std::int16_t* const* frames, std::uint32_t frameCount,
                             std::int16_t dim, const std::int16_t* categories, const std::uint32_t* starts,
                             std::int16_t segmentCount) {
  if (!db) return logFail("Error: featsDB is NULL in Speaker_addFileToFeatsDB\n");
  if (frameCount == 0) return 1;
  if (dim <= 0) return logFail("Error: dimension of features is zero\n");
  // Segments must cut this file's frames: a category that reads as a
  // boundary, or starts out of order or past the end, would index outside
  // the file when the segment is read back.
  if (!frames || (segmentCount > 0 && (!categories || !starts)) || segmentCount < 0)
    return logFail("Error: segments do not fit the %u frames of the file\n", frameCount);
  for (std::int32_t s = 0; s < segmentCount; ++s) {
    // Equal starts are allowed and make the earlier segment empty. The first start may lie above
    // 0; the frames before it are stored but belong to no segment.
    const bool ordered = s == 0 || starts[s] >= starts[s - 1];
    if (categories[s] < 0 || starts[s] >= frameCount || !ordered)
      return logFail("Error: segments do not fit the %u frames of the file\n", frameCount);
  }
  for (std::uint32_t f = 0; f < frameCount; ++f)
    if (!frames[f]) return logFail("Error: segments do not fit the %u frames of the file\n", frameCount);

  speaker_speakerDBFeats1 file{};
  file.numFrames = frameCount;
  file.frameDim = static_cast<std::uint16_t>(dim);
  file.numFileValues = frameCount * static_cast<std::uint32_t>(dim);
  file.fileShape[0] = frameCount;
  file.fileShape[1] = static_cast<std::uint32_t>(dim);
  // Counts and shape are set before this call because fileValues, written right below, comes from
  // it.
  if (!Obj_alloc(nullptr, &typeEntryOf<speaker_speakerDBFeats1>(), &file, 1)) return logFail("Error: out of memory\n");
  for (std::uint32_t f = 0; f < frameCount; ++f)
    std::memcpy(file.fileValues + std::uint64_t{f} * dim, frames[f],
                static_cast<std::size_t>(dim) * sizeof(std::int16_t));
  // The file number is the position the file is about to take, so it has to be read before
  // numFiles goes up.
  const auto number = static_cast<std::int32_t>(db->numFiles);
  db->files = grown(db->files, db->numFiles);
  db->files[db->numFiles++] = file;

  for (std::int32_t s = 0; s < segmentCount; ++s) {
    const auto cat = static_cast<std::uint16_t>(categories[s]);
    std::int32_t c = findCat(db, cat);
    if (c < 0) {
      db->dbCatId = grown(db->dbCatId, db->numDbCats);
      db->catIndex = grown(db->catIndex, db->numDbCats);
      db->dbCatId[db->numDbCats] = cat;
      c = static_cast<std::int32_t>(db->numDbCats++);
    }
    // This reference is taken only after catIndex has grown, as growing may move the lists.
    speaker_catIdxList1& list = db->catIndex[c];
    list.occurrences = grown(list.occurrences, list.numOccurrences);
    // Records the position the segment gets from the appendIndex call below; with the two steps
    // swapped, the list would point one entry too far.
    list.occurrences[list.numOccurrences++] = db->numIndex;
    appendIndex(db, cat, number, starts[s]);
  }
  // The boundary carries the frame count because it serves as the last segment's end. A file of
  // 100 frames with segments at 0 and 40 adds entries with frames 0, 40 and 100, read back as
  // frames 0 to 39 and 40 to 99.
  appendIndex(db, kDbBoundary, -1, frameCount);
  return 1;
}

int getFeatsDB(const speaker_speakerFeatsDB1* db, std::uint32_t chunk, std::uint32_t chunks, std::int16_t*** rows,
               std::uint32_t* frameCount, std::uint16_t* dim) {
  if (!db) return logFail("Error: featsDB is NULL in getFeatsDB\n");
  const std::uint32_t N = db->files ? db->numFiles : 0;
  // An empty database is a success that leaves the outputs untouched, so callers must set them
  // beforehand.
  if (N == 0) return 1;
  if (chunk >= chunks) return logFail("Error: chunk index %u >= number of chunks %u\n", chunk, chunks);
  if (N < chunks) return logFail("Error: numChunks (%u) is too large; DB allows max of %u\n", chunks, N);
  if (!rows || !frameCount || !dim) return 0;
  const float n = static_cast<float>(N);
  // Chunks are ranges of whole files, whatever their lengths. A chunk's end is the same product as
  // the next one's start, so they meet without gap or overlap: 10 files in 3 chunks give files 0
  // to 2, 3 to 5 and 6 to 9.
  auto first = static_cast<std::uint32_t>(n * (static_cast<float>(chunk) / static_cast<float>(chunks)));
  auto last = static_cast<std::uint32_t>((static_cast<float>(chunk + 1) / static_cast<float>(chunks)) * n);
  if (last > N) last = N;
  const std::uint16_t d = db->files[0].frameDim;
  OwnedList<std::int16_t> out;  // output rows, each its own block of featDim values
  for (std::uint32_t i = first; i < last; ++i) {
    const speaker_speakerDBFeats1& f = db->files[i];
    if (f.numFrames == 0) continue;
    if (f.frameDim != d) return logFail("Error: different dimensions in DB: %d and %d\n", d, f.frameDim);
    if (!f.fileRows) return logFail("Error: file %u of the DB has no frame rows\n", i);
    for (std::uint32_t k = 0; k < f.numFrames; ++k) {
      auto* row = DBAllocArray<std::int16_t>(d);
      std::memcpy(row, f.fileRows[k], std::size_t{d} * sizeof(std::int16_t));
      out.push(row);
    }
  }
  *frameCount = static_cast<std::uint32_t>(out.size());
  *rows = out.release();
  *dim = d;
  return 1;
}

// Unit names take precedence over mapped names, and a mapped name yields the unit it stands for.
// 65535 means not found; a mapped unit number is not compared with nPhones here, so callers check
// the range.
std::uint16_t names_findPhoneme(const nn_descript3* names, const char* phone) {
  if (names && phone) {
    for (std::uint32_t u = 0; names->phones && u < names->nPhones; ++u) {
      const char* name = Descript3_unitName(names, names->phones[u].nameOffset);
      if (name && std::strcmp(name, phone) == 0) return static_cast<std::uint16_t>(u);
    }
    for (std::uint32_t m = 0; names->maps && m < names->nMaps; ++m) {
      const char* name = Descript3_unitName(names, names->maps[m].nameOffset);
      if (name && std::strcmp(name, phone) == 0) return names->maps[m].phone;
    }
  }
  plat_logPrint(kLogInfo, kLogTag, "Error: can't find phoneme '%s' in names obj\n", phone ? phone : "");
  return 65535;
}

// Collects up to `wanted` segments of a category, loosening the demands on their neighbours pass
// by pass. Rows of all segments are returned in one list, with starts[i] giving the first row of
// segment i. The outputs are set only on success.
int Speaker_findDBData(speaker_speaker6* speaker, const nn_descript3* names, std::int16_t category,
                       std::int16_t position, std::int16_t positionCount, std::int16_t left, std::int16_t right,
                       std::uint32_t wanted, std::int16_t*** rows, std::uint32_t* frameCount, std::uint16_t* dim,
                       std::uint32_t* starts) {
  if (!speaker) return logFail("Error: Speaker_findDBData called with NULL spkr object\n");
  if (speaker->numFeatDB == 0 || !speaker->featDB)
    return logFail("Error: Speaker_findDBData called with NULL featsDB object\n");
  if (!names) return logFail("Error: Speaker_findDBData called with NULL names object\n");
  if (!rows || !frameCount || !dim || (wanted > 0 && !starts)) return 0;
  speaker_speakerFeatsDB1* db = &speaker->featDB[0];
  const std::uint32_t crc = Descript3_speakerCrc(names);
  // Category numbers have meaning only with the names they were made with. A stored value of 0, as
  // in a database created without names, skips the comparison.
  if (db->namesCrc != 0 && db->namesCrc != crc)
    return logFail("Error: Speaker_findDBData CRC mismatch: %u != %u\n", db->namesCrc, crc);

  auto cat = static_cast<std::uint16_t>(category);
  if (findCat(db, cat) < 0) {
    std::uint32_t tries = 0;
    bool found = false;
    while (!found && tries < kSubstitutionTries) {
      ++tries;
      if (!substitute(db, names, cat, &cat)) return 0;
      // The neighbours belonged to the category first asked for. Dropping them makes the search
      // below start at its last pass, where any segment of the substitute will do.
      left = right = -1;
      found = findCat(db, cat) >= 0;
    }
    if (!found || tries == kSubstitutionTries)
      return logFail("Error: can't find cat %d or %d in DB data; numCats=%u, tries=%d\n", category,
                     static_cast<std::int16_t>(cat), db->numDbCats, static_cast<int>(kSubstitutionTries));
  }

  // Which neighbour pass 1 matches: the left one for a phone's first part,
  // the right one for its last, else each in turn.
  int side = -1;
  bool fixedSide = false;
  if (positionCount > 1 && position == 0) {
    fixedSide = true;
  } else if (positionCount > 1 && position == positionCount - 1) {
    side = 1;
    fixedSide = true;
  }
  // Pass 0 wants both neighbours to match, pass 1 one of them, pass 2 none. The search starts at
  // the strictest pass the given neighbours allow: both known gives 0, one known 1, neither 2.
  const int firstPass = left >= 0 && right >= 0 ? 0 : (left < 0 && right < 0 ? 2 : 1);
  srandom_srandom* gen = srandom_create(db->randSeed);
  // The first value becomes the seed for the next call, while this generator goes on to supply the
  // starting points of the passes.
  db->randSeed = srandom_next(gen);

  const std::uint16_t featDim = speaker->featDim;
  OwnedList<std::int16_t> out;  // output rows, each its own block of featDim values
  std::uint32_t taken = 0;
  bool mismatchLogged = false;
  for (int pass = firstPass; pass <= 2 && taken < wanted; ++pass) {
    const std::int32_t c = findCat(db, cat);
    if (c < 0 || !db->catIndex) {
      srandom_destroy(gen);
      return logFail("Error in re-finding cat %d\n", static_cast<std::int16_t>(cat));
    }
    const speaker_catIdxList1& list = db->catIndex[c];
    const std::uint32_t k = list.occurrences ? list.numOccurrences : 0;
    const std::uint32_t u = srandom_next(gen);
    if (k == 0) continue;
    // A random starting point varies which segments are taken, and the wrapping scan still visits
    // each occurrence once per pass. With 5 occurrences a draw of 7 gives the order 2, 3, 4, 0, 1;
    // a draw of 10 leaves 0, which becomes 4 and gives 4, 0, 1, 2, 3.
    std::uint32_t s = u % k;
    if (s == 0) s = k - 1;
    for (std::uint32_t step = 0; step < k && taken < wanted; ++step) {
      const std::uint32_t e = list.occurrences[(s + step) % k];
      // Both neighbouring entries are read next, so the first and the last entry are ruled out
      // here.
      if (e == 0 || std::uint64_t{e} + 1 >= db->numIndex) continue;
      const auto l = static_cast<std::int16_t>(db->index[e - 1].idxCat);
      const auto r = static_cast<std::int16_t>(db->index[e + 1].idxCat);
      const bool same = db->index[e].idxCat == cat;
      bool match = false;
      if (pass == 0) {
        match = same && l == left && r == right;
      } else if (pass == 1) {
        match = same && (side < 0 ? l == left : r == right);
        // A middle or sole part has no preferred side, so the side compared changes with every
        // candidate looked at, whether it matched or not.
        if (!fixedSide) side = -side;
      } else {
        match = same;
      }
      const speaker_speakerDBFeats1* file = nullptr;
      std::uint32_t first = 0, end = 0;
      if (!match || !segmentFrames(db, e, &file, &first, &end)) continue;
      // The start is taken before the rows are added. Two segments of 12 and 8 frames with 3
      // wanted give starts 0, 12 and kNoSegmentStart, and a frame count of 20.
      starts[taken++] = static_cast<std::uint32_t>(out.size());
      for (std::uint32_t f = first; f < end; ++f) {
        auto* row = DBAllocArray<std::int16_t>(featDim);
        const std::uint16_t have = file->frameDim;
        if (have != featDim && !mismatchLogged) {
          plat_logPrint(kLogInfo, kLogTag, "ERROR: feat lengths not same: %d != %d\n", featDim, have);
          mismatchLogged = true;
        }
        // Takes the shorter of the two lengths, so neither the stored row nor the new one is
        // overrun when the dimensions differ.
        const std::uint16_t common = have < featDim ? have : featDim;
        if (file->fileRows[f]) std::memcpy(row, file->fileRows[f], std::size_t{common} * sizeof(std::int16_t));
        out.push(row);
      }
    }
  }
  srandom_destroy(gen);
  if (taken == 0) return logFail("Error: can't find data\n");
  for (std::uint32_t i = taken; i < wanted; ++i) starts[i] = kNoSegmentStart;
  *frameCount = static_cast<std::uint32_t>(out.size());
  *rows = out.release();
  *dim = featDim;
  return 1;
}

// Turns the phone string into categories in context, then fetches one stored segment for each
// category except the first and the last, with its neighbours in the word as the wanted context. A
// phone that is unknown, or a category for which no data is found, fails the whole call.
int Speaker_generateWord(speaker_speaker6* speaker, const nn_descript3* names, const char* pronunciation,
                         const void*, const void*, const void*, std::int16_t*** rows, std::uint32_t* frameCount,
                         std::uint16_t* dim, alignTrace** alignment) {
  if (alignment) *alignment = nullptr;
  if (!speaker) return logFail("Error: Speaker_generateWord called with NULL spkr object\n");
  if (speaker->numFeatDB == 0 || !speaker->featDB)
    return logFail("Error: Speaker_generateWord called with NULL featsDB object\n");
  if (!names) return logFail("Error: Speaker_generateWord called with NULL names object\n");
  if (!pronunciation) return logFail("Error: Speaker_generateWord called with NULL pronun string\n");
  if (!pronunciation[0]) return logFail("Error: Speaker_generateWord called with zero-length pronun\n");
  if (!rows || !frameCount || !dim) return 0;
  *rows = nullptr;
  *frameCount = 0;
  *dim = 0;

  // Phones: pieces between single blanks, each cut at its first comma (cut
  // in place in a copy of the text).
  const Owned<char[]> text(DBDupArray(pronunciation, std::strlen(pronunciation) + 1));
  HeapArray<const char*> phones;
  for (char* p = text.get();;) {
    char* blank = std::strchr(p, ' ');
    // The blank is cut before the comma is looked for, so the comma search stays within this
    // phone. "a,1 b" gives "a" and "b". The pieces point into `text`, which has to outlive them.
    if (blank) *blank = '\0';
    if (char* comma = std::strchr(p, ',')) *comma = '\0';
    phones.push(p);
    if (!blank) break;
    p = blank + 1;
  }
  const std::uint32_t n = names->nPhones;
  HeapArray<std::uint16_t> units(phones.size());
  for (std::size_t i = 0; i < phones.size(); ++i) {
    units[i] = names_findPhoneme(names, phones[i]);
    if (units[i] == 65535 || units[i] >= n || !names->phones) return 0;
  }

  // Categories in context, with their part positions.
  struct Part {
    std::uint16_t cat, position, count;
  };
  HeapArray<Part> parts;
  const std::uint16_t B = names->nBase, T = names->nTied;
  const std::uint16_t kept = names->defaultPhone;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const nn_triphone& t = names->phones[units[i]];
    // At the ends of the string the default phone takes the place of the missing neighbour.
    const std::uint32_t l = i > 0 ? units[i - 1] : kept;
    const std::uint32_t r = i + 1 < units.size() ? units[i + 1] : kept;
    if (t.nPositions > 0) {
      const std::uint64_t n2 = std::uint64_t{n} * n;
      for (std::uint16_t k = 0; k < t.nPositions; ++k) {
        // The table runs over the right neighbour fastest, then the left one, then the position.
        // With 40 phones, left 3, right 7 and position 1 the entry is 7 + 3 x 40 + 1 x 1600 =
        // 1727.
        const std::uint64_t at = r + std::uint64_t{l} * n + k * n2;
        if (!t.table || at >= t.tableLen)
          return logFail("Error: can't find right context for phn '%s': %d %u %u\n", phones[i], k, l, r);
        parts.push({t.table[at], k, t.nPositions});
      }
      continue;
    }
    // A centre number of B + T or above means the phone has no centre part. The last part's
    // position follows from this: 2 with a centre, 1 without.
    const std::uint16_t kind = t.midModel < B + T ? 3 : 2;
    // The first part depends on the left neighbour, the last on the right
    // one, as acoustic expansion chooses them.
    if (t.nLeft && t.leftModels && l < t.nLeft) parts.push({t.leftModels[l], 0, kind});
    if (t.midModel < B + T) parts.push({t.midModel, 1, kind});
    if (t.nRight && t.rightModels && r < t.nRight)
      parts.push({t.rightModels[r], static_cast<std::uint16_t>(kind - 1), kind});
  }
  // Tied categories are replaced by their source only now, because the centre test above needs the
  // original numbers. With B = 100 and T = 20, category 105 becomes tiedSource[5].
  for (Part& p : parts)
    if (p.cat >= B && p.cat < B + T && names->tiedSource) p.cat = names->tiedSource[p.cat - B];
  // The outermost parts serve only as context for their neighbours, so fewer than 3 parts leave
  // nothing to fetch. That is a success with no rows and no alignment.
  if (parts.size() < 3) return 1;

  alignTrace* level = nullptr;
  if (alignment) {
    // Sized for every part to be fetched, with the count reset to 0 so that it grows with the
    // segments filled in. The level is handed out before the loop, so the caller still receives it
    // when a later search fails.
    level = alignTrace_create(static_cast<std::uint32_t>(parts.size() - 2), false);
    level->count = 0;
    *alignment = level;
  }
  OwnedList<std::int16_t> out;  // output rows, each its own block of featDim values
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    std::int16_t** got = nullptr;
    std::uint32_t count = 0, start = 0;
    std::uint16_t d = 0;
    const std::uint32_t before = static_cast<std::uint32_t>(out.size());
    if (!Speaker_findDBData(speaker, names, static_cast<std::int16_t>(parts[i].cat),
                            static_cast<std::int16_t>(parts[i].position), static_cast<std::int16_t>(parts[i].count),
                            static_cast<std::int16_t>(parts[i - 1].cat), static_cast<std::int16_t>(parts[i + 1].cat), 1,
                            &got, &count, &d, &start))
      return 0;
    for (std::uint32_t k = 0; k < count; ++k) out.push(got[k]);
    // Frees only the pointer array; the rows now belong to `out`, and freeing them here as well
    // would release them twice.
    DBFree(got);
    if (level) {
      const std::uint32_t j = level->count++;
      level->startFrame[j] = static_cast<std::uint16_t>(before);
      level->endFrame[j] = static_cast<std::uint16_t>(out.size());
      // The label is the category asked for, even when the search had to take the frames from a
      // substitute.
      level->labelIndex[j] = parts[i].cat;
      alignTrace_setLabelText(level, j, Descript3_modelName(names, parts[i].cat));
    }
  }
  *frameCount = static_cast<std::uint32_t>(out.size());
  *rows = out.release();
  *dim = speaker->featDim;
  return 1;
}

// Checks the structure the searches rely on: file shapes, the order of the index, and the category
// lists. The number in the reason is the position of the offending item or the count concerned.
bool featsDB_validate(const speaker_speakerFeatsDB1* db, char* reason, std::size_t reasonSize) {
  auto no = [&](const char* why, std::uint32_t at) { return failWithReason(reason, reasonSize, "%s (%u)", why, at); };
  if (!db) return no("no database", 0);
  if (db->numFiles && !db->files) return no("files missing", db->numFiles);
  for (std::uint32_t i = 0; i < db->numFiles; ++i) {
    const speaker_speakerDBFeats1& f = db->files[i];
    if (std::uint64_t{f.numFrames} * f.frameDim != f.numFileValues || f.fileShape[0] != f.numFrames ||
        f.fileShape[1] != f.frameDim)
      return no("file values do not match its frames", i);
    if ((f.numFileValues && !f.fileValues) || (f.numFrames && !f.fileRows)) return no("file frames missing", i);
  }
  if (db->numIndex == 0 || !db->index) return no("index missing", db->numIndex);
  if (db->index[0].idxCat != kDbBoundary || db->index[0].idxFile != -1 || db->index[0].idxFrame != 0)
    return no("index does not start with a boundary", 0);
  // Files are indexed in order: boundary k closes file k.
  std::uint32_t file = 0;
  // Walks the index once while `file` names the file currently open. A segment must belong to that
  // file, start within it and not before its predecessor; a boundary must carry that file's frame
  // count and then opens the next file.
  for (std::uint32_t e = 1; e < db->numIndex; ++e) {
    const speaker_idxInfo1& x = db->index[e];
    const speaker_idxInfo1& prev = db->index[e - 1];
    const bool afterSegment = prev.idxCat != kDbBoundary;
    if (x.idxCat == kDbBoundary) {
      if (x.idxFile != -1 || file >= db->numFiles || x.idxFrame != db->files[file].numFrames ||
          (afterSegment && prev.idxFrame > x.idxFrame))
        return no("boundary does not close a file", e);
      ++file;
      continue;
    }
    if (file >= db->numFiles || x.idxFile != static_cast<std::int32_t>(file)) return no("segment file", e);
    if (afterSegment && prev.idxFrame > x.idxFrame) return no("segment out of order", e);
    if (x.idxFrame >= db->files[file].numFrames) return no("segment past its file", e);
  }
  // Catches files without index entries as well as an index that ends in a segment, since in both
  // cases the last boundary is missing.
  if (file != db->numFiles) return no("files not closed by boundaries", file);
  if (db->numDbCats && (!db->dbCatId || !db->catIndex)) return no("categories missing", db->numDbCats);
  for (std::uint32_t c = 0; c < db->numDbCats; ++c) {
    const speaker_catIdxList1& list = db->catIndex[c];
    if (db->dbCatId[c] == kDbBoundary) return no("category of a boundary", c);
    if (list.numOccurrences && !list.occurrences) return no("occurrences missing", c);
    for (std::uint32_t k = 0; k < list.numOccurrences; ++k) {
      const std::uint32_t e = list.occurrences[k];
      // A listed entry needs a neighbour on either side and must carry the category of the list it
      // is in; this also rules out boundaries, as no list may be for the boundary category.
      if (e == 0 || std::uint64_t{e} + 1 >= db->numIndex || db->index[e].idxCat != db->dbCatId[c])
        return no("occurrence is no segment of its category", c);
    }
  }
  return true;
}

speaker_speakerFeatsDB1* featsDB_copy(const speaker_speakerFeatsDB1* db) {
  if (!db) return nullptr;
  // The copy is driven by the type's entry, not by fields named here.
  return static_cast<speaker_speakerFeatsDB1*>(Obj_clone(nullptr, &typeEntryOf<speaker_speakerFeatsDB1>(), db));
}

}  // namespace kvr
