#include "export/search_export.h"

#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "export/targets.h"
#include "export/words.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"

namespace kvr {
namespace {

constexpr std::uint32_t kMaxExportStates = 65530;  // 65531 and more are refused
constexpr std::uint16_t kMaxCategory = 65530;
constexpr std::uint16_t kNoWordId = 4095;
constexpr std::uint16_t kNoReference = 0xFFFF;
constexpr std::uint16_t kListBit = 0x8000;      // a list reference; the last member of a stored list
constexpr std::uint32_t kHeaderWords = 51;

// Per-state flags of the state table.
constexpr std::uint16_t kStateWordEnd = 1;
constexpr std::uint16_t kStatePause = 2;        // its model name contains ".pau"
constexpr std::uint16_t kStateLastModel = 4;    // the search's last model (nota)
constexpr std::uint16_t kStateVocabWord = 8;    // word id 1..vocabulary count
constexpr std::uint16_t kStateMarkup = 16;      // leads to a markup name, exit weights present
constexpr std::uint16_t kStateOutsidePhones = 128;

// Header flags.
constexpr std::uint16_t kHeadFlagA = 0x80, kHeadExitWeights = 0x40, kHeadFlagB = 0x10, kHeadFlagC = 0x08,
                        kHeadTracking = 0x02, kHeadStateFloors = 0x01;

struct StateRecord {
  std::uint16_t flags;
  std::uint16_t category;
  std::uint16_t minDur, maxDur;
  std::uint16_t score;          // in the image's unit
  std::uint16_t wordId;         // kNoWordId without a word end
  std::uint32_t nameOffset;     // of the word name in the image's pool
  std::uint16_t index;          // of its duration pair or word-end entry
  std::uint16_t unitMin, unitMax;
  std::uint16_t leftRef, rightRef;
};

struct WordEnd {
  std::uint16_t score, minDur, maxDur, wordId;
  std::uint32_t nameOffset;
};

// Everything the export allocates, freed on every path.
struct Work {
  StateRecord* states = nullptr;
  ExportStateLists* lists = nullptr;
  std::uint32_t* members = nullptr;     // the lists' members
  std::int32_t* leftRecorded = nullptr;
  std::int32_t* rightRecorded = nullptr;
  std::uint16_t* table = nullptr;       // shared list table
  std::uint32_t* wordPoolOffset = nullptr;
  std::uint32_t* pairIndex = nullptr;   // (min << 8 | max) -> index + 1
  std::uint16_t* pairs = nullptr;       // min << 8 | max, in first-seen order
  WordEnd* ends = nullptr;
  std::uint32_t* endSlots = nullptr;    // open-addressing hash of ends: index + 1
  std::uint32_t* wordTable = nullptr;   // pool offset per word id
  ~Work() {
    DBFree(states);
    DBFree(lists);
    DBFree(members);
    DBFree(leftRecorded);
    DBFree(rightRecorded);
    DBFree(table);
    DBFree(wordPoolOffset);
    DBFree(pairIndex);
    DBFree(pairs);
    DBFree(ends);
    DBFree(endSlots);
    DBFree(wordTable);
  }
};

struct Files {
  std::FILE* text = nullptr;
  std::FILE* bin = nullptr;
  std::FILE* vocab = nullptr;
  // False when a stream had a write error or did not close cleanly.
  bool close() {
    const bool a = exportClose(&text), b = exportClose(&bin), c = exportClose(&vocab);
    return a && b && c;
  }
  ~Files() { close(); }
};

int fail(int code) {
  std::fprintf(stderr, "deepOutputFastUSearch err = %d\n", code);
  return code;
}

std::uint16_t low16(std::int64_t v) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu); }

// A log value in the image's unit.
std::uint16_t logValue(std::int16_t v, std::int32_t format) {
  return format < 38 ? exportOldLogValue(v) : low16(-std::int32_t{v});
}

// The model names of the first names object, when it is a real one.
const nn_descript3* realNames(const FastSearch* d) {
  if (!d->names || d->search->netCount == 0) return nullptr;
  const nn_descript3* n = d->names[0];
  return n && !Descript3_isJoinedStub(n) ? n : nullptr;
}

const char* wordName(const searchfC* c, std::uint32_t k) { return c->namePool + c->nameOffsets[k]; }

// The identifier of a word-end name: its place among the vocabulary's names
// (empty ones skipped unless numbering without skipping), the number after
// the last for "*nota", 0 for an empty name; -1 when it has none.
std::int32_t vocabularyNumber(const char* name, const char* const* list, bool skipEmpty, std::uint8_t count) {
  if (name[0] == '\0') return 0;
  std::int32_t position = 0;
  for (std::uint32_t i = 0; list && i < count; ++i) {
    const char* v = list[i] ? list[i] : "";
    if (skipEmpty && v[0] == '\0') continue;
    ++position;
    if (std::strcmp(v, name) == 0) return position;
  }
  if (std::strcmp(name, "*nota") == 0) return position + 1;
  return -1;
}

void writeVocabulary(std::FILE* f, const char* grammarLabel, const char* netLabel, const char* comment,
                     const char* const* vocab, const char* const* vocab2, std::uint8_t count) {
  std::fprintf(f, "/* Speech Recognition HMM Grammar Vocabulary Description file */\n/* %s */\n", kExportNotice);
  std::fprintf(f, "/* %s */\n", comment);
  std::fputs("/********* Quorvel Confidential **********/\n\n", f);
  char* gs = exportCName(grammarLabel, 0);
  char* nnUpper = exportCName(netLabel, 1);
  char* nn = exportCName(netLabel, 0);
  std::fprintf(f, "extern u32 gs_%s;\n", gs);
  std::fprintf(f, "#ifndef %s\n#define %s\n", nnUpper, nnUpper);
  std::fprintf(f, "extern u32 nn_%s;\n", nn);
  std::fputs("#endif\n", f);
  DBFree(gs);
  DBFree(nnUpper);
  DBFree(nn);
  std::fprintf(f, "#define G_%s_SILENCE                   (0)\n", grammarLabel);
  int number = 0;
  const char* const* list = vocab2 ? vocab2 : vocab;
  for (std::uint32_t i = 0; list && i < count; ++i) {
    const char* v = list[i] ? list[i] : "";
    if (!vocab2 && v[0] == '\0') continue;
    std::fprintf(f, "#define G_%s_%-25s (%i)\n", grammarLabel, v, ++number);
  }
  std::fprintf(f, "#define G_%s_nota                      (%i)\n", grammarLabel, number + 1);
}

std::uint64_t hashEnd(const WordEnd& e) {
  std::uint64_t k = (std::uint64_t{e.score} << 32) | (std::uint64_t{e.minDur} << 24) |
                    (std::uint64_t{e.maxDur} << 16) | e.wordId;
  k ^= k >> 29;
  k *= 0xBF58476D1CE4E5B9ull;
  return k ^ (k >> 32);
}

bool sameEnd(const WordEnd& a, const WordEnd& b) {
  return a.score == b.score && a.minDur == b.minDur && a.maxDur == b.maxDur && a.wordId == b.wordId;
}

}  // namespace

int deepOutputFastUSearch(const FastSearch* d, const char* grammarLabel, const char* netLabel, const char* comment,
                          std::int16_t special0, std::int16_t special1, std::int16_t special2, const char* textPath,
                          const char* binPath, const char* vocabPath, std::int32_t format, const char* targetCode,
                          std::int32_t flagA, std::int32_t /*ignored*/, std::int32_t flagB, std::int32_t flagC,
                          const char* const* vocab, const char* const* vocab2, std::uint8_t vocabCount,
                          std::int32_t valueP, const char* /*label1*/, const char* /*label2*/, std::int32_t valueD,
                          std::uint16_t gain, std::uint16_t spotDelta, std::uint16_t exportValue, float valueT) {
  if (!d || !d->search) return fail(kSearchExportNoDecoder);
  EmbeddedTarget target;
  if (embeddedTargetLookup(targetCode, &target) != 0) {
    std::puts("ERROR: UNKNOWN TARGET");
    return fail(kSearchExportUnknownTarget);
  }
  if (format < 34) return fail(kSearchExportBadFormat);
  if (!grammarLabel) grammarLabel = "";
  if (!netLabel) netLabel = "";
  if (!comment) comment = "";

  Files files;
  if (!exportOpen(textPath, "w", &files.text) || !exportOpen(binPath, "wb", &files.bin) ||
      !exportOpen(vocabPath, "w", &files.vocab))
    return fail(kExportFileError);
  if (files.text) {
    std::fprintf(files.text, "/* Speech Recognition HMM Grammar file V%d for %s platform */\n/* %s */\n",
                 static_cast<int>(format), targetCode, kExportNotice);
    std::fprintf(files.text, "/* %s */\n", comment);
    std::fputs("/********* Quorvel Confidential **********/\n\n", files.text);
  }
  if (files.vocab) writeVocabulary(files.vocab, grammarLabel, netLabel, comment, vocab, vocab2, vocabCount);
  if (format != 34 && format != 36 && format != 38) return files.close() ? 0 : fail(kExportFileError);

  const searchfC* c = d->search;
  const std::uint32_t S = c->stateCount;
  if (S > kMaxExportStates) return fail(kSearchExportTooManyStates);
  const bool fmt34 = format == 34;
  const bool hasExitWeights = c->exitWeights && c->exitWeightCount != 0;
  const bool hasFloors = c->stateFloors && c->stateFloorCount == S;
  const bool perStateScores = (c->flags & 1u) != 0;
  const nn_descript3* names = realNames(d);
  const nn_descript3* firstNames = d->names && c->netCount ? d->names[0] : nullptr;
  const bool unitNames = firstNames && firstNames->unitPoolSize > 0 && firstNames->unitPool;
  const char* const* idList = vocab ? vocab : vocab2;
  const bool idSkipEmpty = vocab != nullptr;

  Work w;
  // The word-name pool of the image: the words in order, each with its NUL.
  w.wordPoolOffset = DBAllocArray<std::uint32_t>(std::uint64_t{c->wordCount} + 1);
  std::uint32_t poolChars = 0;
  for (std::uint32_t k = 0; k < c->wordCount; ++k) {
    w.wordPoolOffset[k] = poolChars;
    poolChars += static_cast<std::uint32_t>(std::strlen(wordName(c, k))) + 1;
  }

  // Per-state records and neighbour lists.
  w.states = DBAllocArray<StateRecord>(S + 1);
  w.lists = DBAllocArray<ExportStateLists>(S + 1);
  w.members = DBAllocArray<std::uint32_t>(std::uint64_t{c->linkCount} + 2 * std::uint64_t{S} + 1);
  std::uint32_t used = 0;
  for (std::uint32_t s = 0; s < S; ++s) {
    StateRecord& r = w.states[s];
    ExportStateLists& l = w.lists[s];
    const usearch_amodel& am = c->amodels[c->stateAmodel[s]];
    if (am.model > kMaxCategory) return fail(kSearchExportBadCategory);
    r.category = am.model;
    r.minDur = am.minDur;
    r.maxDur = am.maxDur;
    const char* model = firstNames ? Descript3_modelName(firstNames, am.model) : nullptr;
    if (names) {
      // Durations the target counts in six bits, pauses one frame more.
      const std::uint16_t cap = model && model[0] == '.' ? 63 : 62;
      if (r.minDur > cap) r.minDur = cap;
      if (r.maxDur > cap) r.maxDur = cap;
    }
    if (names && model && std::strstr(model, ".pau")) r.flags |= kStatePause;
    if (am.model == c->modelCount - 1u) r.flags |= kStateLastModel;
    if (c->stateLinks[s] & kLinkOutsidePhones) r.flags |= kStateOutsidePhones;
    r.score = logValue(am.score, format);
    r.wordId = kNoWordId;

    const std::uint32_t offset = c->stateLinks[s] & kLinkOffsetMask;
    std::uint32_t succAt = offset;
    l.left = w.members + used;
    if (c->statePredCount[s] == kImplicitNeighbour) {
      w.members[used++] = s + 1;
    } else {
      for (std::uint32_t i = 0; i < c->statePredCount[s]; ++i) w.members[used++] = c->links[offset + i];
      succAt += c->statePredCount[s];
    }
    l.leftCount = static_cast<std::uint32_t>(w.members + used - l.left);
    l.right = w.members + used;
    if (c->stateSuccCount[s] == kImplicitNeighbour) {
      w.members[used++] = s - 1;
    } else {
      for (std::uint32_t i = 0; i < c->stateSuccCount[s]; ++i) {
        const std::uint32_t target = c->links[succAt + i];
        if (target < S) {
          w.members[used++] = target;
          continue;
        }
        const std::uint32_t k = target - S;
        if (k >= c->wordCount) {
          // A markup name: exit weights mark the state; the unit of that name gives its pair.
          if (hasExitWeights) r.flags |= kStateMarkup;
          if (hasExitWeights && unitNames) {
            for (std::uint32_t u = 0; u < firstNames->nPhones; ++u) {
              const char* unit = Descript3_unitName(firstNames, firstNames->phones[u].nameOffset);
              if (unit && std::strcmp(unit, wordName(c, k)) == 0) {
                r.unitMin = firstNames->phones[u].minDur;
                r.unitMax = firstNames->phones[u].maxDur;
                break;
              }
            }
          }
          continue;
        }
        const std::int32_t id = vocabularyNumber(wordName(c, k), idList, idSkipEmpty, vocabCount);
        if (id < 0) return fail(kSearchExportUnknownWord);
        if (id > c->wordCount) return fail(kSearchExportBadWordId);
        r.flags |= kStateWordEnd;
        r.wordId = static_cast<std::uint16_t>(id);
        r.nameOffset = w.wordPoolOffset[k];
      }
    }
    l.rightCount = static_cast<std::uint32_t>(w.members + used - l.right);
    if (r.wordId != kNoWordId && r.wordId >= 1 && r.wordId <= vocabCount) r.flags |= kStateVocabWord;
  }

  // Shared list table: each list of two or more members once, unless an
  // identical earlier one can be reused.
  w.leftRecorded = DBAllocArray<std::int32_t>(S + 1);
  w.rightRecorded = DBAllocArray<std::int32_t>(S + 1);
  w.table = DBAllocArray<std::uint16_t>(std::uint64_t{used} + 1);
  std::uint32_t tableSize = 0;
  for (std::uint32_t s = 0; s < S; ++s) {
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t* list = side == 0 ? w.lists[s].left : w.lists[s].right;
      const std::uint32_t n = side == 0 ? w.lists[s].leftCount : w.lists[s].rightCount;
      std::int32_t& recorded = side == 0 ? w.leftRecorded[s] : w.rightRecorded[s];
      std::uint16_t& ref = side == 0 ? w.states[s].leftRef : w.states[s].rightRef;
      if (n == 0) {
        ref = kNoReference;
        continue;
      }
      for (std::uint32_t i = 0; i < n; ++i)
        if (list[i] >= kListBit) return fail(kExportTooLarge);  // not distinguishable from a list reference
      if (n == 1) {
        ref = static_cast<std::uint16_t>(list[0]);
        continue;
      }
      std::uint32_t at = exportPronunOffset(s, w.lists, n, list, w.leftRecorded, w.rightRecorded);
      if (at > 0) {
        recorded = static_cast<std::int32_t>(at);
      } else {
        at = tableSize;
        recorded = -static_cast<std::int32_t>(at);
        for (std::uint32_t i = 0; i < n; ++i)
          w.table[tableSize++] = static_cast<std::uint16_t>(list[i] + (i + 1 == n ? kListBit : 0));
      }
      if (at >= kListBit) return fail(kExportTooLarge);
      ref = static_cast<std::uint16_t>(at + kListBit);
    }
  }

  // Duration pairs of plain states and word-end entries, in first-seen order.
  w.pairIndex = DBAllocArray<std::uint32_t>(65536);
  w.pairs = DBAllocArray<std::uint16_t>(S + 1);
  w.ends = DBAllocArray<WordEnd>(S + 1);
  std::uint32_t slotMask = 1;
  while (slotMask < 2 * S + 2) slotMask <<= 1;
  w.endSlots = DBAllocArray<std::uint32_t>(slotMask);
  --slotMask;
  std::uint32_t pairCount = 0, endCount = 0, endListSum = 0;
  std::uint16_t highestId = 0;  // ids below the lowest get 0 in the word table like ids without an entry
  for (std::uint32_t s = 0; s < S; ++s) {
    StateRecord& r = w.states[s];
    if (!(r.flags & kStateWordEnd)) {
      const std::uint16_t key = static_cast<std::uint16_t>((r.minDur << 8) | r.maxDur);
      if (w.pairIndex[key] == 0) {
        w.pairs[pairCount] = key;
        w.pairIndex[key] = ++pairCount;
      }
      r.index = static_cast<std::uint16_t>(w.pairIndex[key] - 1);
      continue;
    }
    if (r.wordId > highestId) highestId = r.wordId;
    endListSum += w.lists[s].rightCount;
    const WordEnd e{r.score, r.minDur, r.maxDur, r.wordId, r.nameOffset};
    std::uint32_t slot = static_cast<std::uint32_t>(hashEnd(e)) & slotMask;
    while (w.endSlots[slot] != 0 && !sameEnd(w.ends[w.endSlots[slot] - 1], e)) slot = (slot + 1) & slotMask;
    if (w.endSlots[slot] == 0) {
      w.ends[endCount] = e;
      w.endSlots[slot] = ++endCount;
    }
    r.index = static_cast<std::uint16_t>(w.endSlots[slot] - 1);
  }
  if (endListSum > 255) endListSum = 255;
  // The word table: per id, the name of the first entry with that id.
  const std::uint32_t wordTableSize = std::uint32_t{highestId} + 1;
  w.wordTable = DBAllocArray<std::uint32_t>(wordTableSize);
  for (std::uint32_t i = endCount; i-- > 0;) w.wordTable[w.ends[i].wordId] = w.ends[i].nameOffset;

  // Format 34 packs fields the image's words must hold exactly.
  if (fmt34) {
    for (std::uint32_t i = 0; i < endCount; ++i)
      if (w.ends[i].score > 1023 || w.ends[i].minDur > 63 || w.ends[i].maxDur > 127 || w.ends[i].wordId > 511)
        return fail(kExportTooLarge);
    if (pairCount > 2048 || endCount > 2048) return fail(kExportTooLarge);
  }
  if (poolChars > 65535 || tableSize > 65535) return fail(kExportTooLarge);

  // Section sizes in 16-bit values, in image order.
  const std::uint32_t n1 = c->entryScoreCount;
  const std::uint32_t n2 = tableSize;
  const std::uint32_t n3 = poolChars;
  const std::uint32_t n4 = std::uint32_t{c->entryCount} + 1;
  const std::uint32_t n5 = wordTableSize;
  const std::uint32_t n6 = perStateScores ? S : 0;  // each of the two per-state sections
  const std::uint32_t n7 = pairCount * (fmt34 ? 1 : 2);
  const std::uint32_t n8 = endCount * (fmt34 ? 2 : 4);
  const std::uint32_t n9 = std::uint32_t{c->exitCount} + 1;
  const std::uint32_t n10 = hasExitWeights ? c->exitCount : 0;
  const std::uint32_t n11 = hasExitWeights ? 2 * S : 0;
  const std::uint32_t halve = target.wordBits != 8 ? 1 : 0;
  std::uint64_t pos = 2 * kHeaderWords;  // bytes, two per 16-bit value
  auto start = [&](std::uint32_t values) {
    const std::uint64_t at = pos >> halve;
    pos += 2 * std::uint64_t{values};
    return at;
  };
  const std::uint64_t s1 = start(n1), s2 = start(n2), s3 = start(n3), s4 = start(n4), s5 = start(n5);
  const std::uint64_t s6 = start(n6), s6b = start(n6), s7 = start(n7), s8 = start(n8), s9 = start(n9);
  const std::uint64_t s10 = start(n10), s11 = start(n11), s12 = pos >> halve;
  if (s12 > 65535) return fail(kExportTooLarge);

  std::uint16_t head[kHeaderWords] = {};
  std::uint16_t flags = 0;
  if (flagA) flags |= kHeadFlagA;
  if (hasExitWeights) flags |= kHeadExitWeights;
  if (flagB) flags |= kHeadFlagB;
  if (flagC) flags |= kHeadFlagC;
  if (d->modeFlags & kModeTracking) flags |= kHeadTracking;
  if (hasFloors) flags |= kHeadStateFloors;
  if (target.family == kFamilyLongPtr && files.text && !(flags & kHeadStateFloors)) flags &= ~kHeadFlagC;
  head[0] = low16(format);
  head[1] = flags;
  head[2] = low16(S);
  head[4] = c->wordCount;
  head[5] = low16(std::int32_t{c->modelCount} - 3);
  const std::int16_t specials[3] = {special0, special1, special2};
  for (int i = 0; i < 3; ++i) {
    const std::int32_t a = -asr32(specials[i], 5);
    head[6 + i] = format >= 38 ? low16(a) : i == 0 ? low16(a * 128) : low16(asr32(a, 1));
  }
  head[9] = logValue(d->earlyLeavePenalty, format);
  head[10] = logValue(d->overstayPenalty, format);
  head[11] = low16(d->beam / 32);
  head[12] = static_cast<std::uint16_t>(endListSum);
  head[13] = valueD <= 0 ? 27 : valueD < 100 ? 7 : valueD > 900 ? 60 : satTrunc<std::uint16_t>(valueD / 15.0 + 0.5);
  head[14] = satTrunc<std::uint16_t>(static_cast<double>(valueT) / 15.0 + 0.5);
  head[15] = low16(-std::int32_t{d->absFloor} / 32);
  head[16] = valueP > 65505 ? (c->wordCount > 2 ? 250 : 30) : low16(valueP);
  head[17] = low16(n1);
  head[18] = low16(tableSize);
  head[19] = low16(poolChars);
  head[20] = low16(n4);
  head[21] = low16(wordTableSize);
  head[22] = head[23] = low16(n6);
  head[24] = low16(pairCount);
  head[25] = low16(endCount);
  head[27] = low16(n9);
  if (names && names->defaultPhone < names->nPhones && names->phones)
    head[28] = names->phones[names->defaultPhone].midModel;
  head[32] = gain;
  head[33] = spotDelta;
  head[34] = exportValue;
  head[35] = target.codeWord;
  head[36] = n1 ? low16(s1) : 0;
  head[37] = low16(s2);
  head[38] = low16(s3);
  head[39] = low16(s4);
  head[40] = low16(s5);
  head[41] = perStateScores ? low16(s6) : 0;
  head[42] = perStateScores ? low16(s6b) : 0;
  head[43] = low16(s7);
  head[44] = low16(s8);
  head[46] = low16(s9);
  head[47] = hasExitWeights ? low16(s10) : 0;
  head[48] = hasExitWeights ? low16(s11) : 0;
  head[50] = low16(s12);

  std::FILE* bin = files.bin;
  std::FILE* text = files.text;
  const EmbeddedTarget* t = &target;
  auto put = [&](std::uint32_t v) { exportWord16(t, static_cast<std::uint16_t>(v), bin, text); };
  exportArrayPreamble(t, text, "gs", grammarLabel);
  for (std::uint16_t v : head) put(v);
  // 1. Per-word spotting values.
  for (std::uint32_t i = 0; i < n1; ++i) {
    const std::int16_t v = c->entryScores[i];
    put(format < 38 ? low16(satTrunc<std::int32_t>(v * -0.5 + 0.5)) : low16(-std::int32_t{v}));
  }
  // 2. Shared lists.
  for (std::uint32_t i = 0; i < tableSize; ++i) put(w.table[i]);
  // 3. Word names, one character per word.
  const EmbeddedTarget* poolTarget = target.family == kFamilyWord32 || target.word24 ? t : nullptr;
  for (std::uint32_t k = 0; k < c->wordCount; ++k) {
    const char* name = wordName(c, k);
    for (std::size_t i = 0;; ++i) {
      exportWord16(poolTarget, static_cast<unsigned char>(name[i]), bin, text);
      if (name[i] == '\0') break;
    }
  }
  // 4. Entry states.
  for (std::uint32_t i = 0; i < c->entryCount; ++i) put(c->entryStates[i]);
  put(0xFFFF);
  // 5. Word table.
  for (std::uint32_t id = 0; id < wordTableSize; ++id) put(w.wordTable[id]);
  // 6. Per-state scores and floors.
  if (perStateScores) {
    for (std::uint32_t s = 0; s < S; ++s) put(low16(std::int32_t{c->amodels[c->stateAmodel[s]].score} * -128));
    for (std::uint32_t s = 0; s < S; ++s) {
      const std::int32_t x = hasFloors ? -std::int32_t{c->stateFloors[s]} : -std::int32_t{d->absFloor};
      const std::int32_t v = format < 38 ? asr32(x, 1) : x;
      put(low16(v < 0 ? 0 : v));
    }
  }
  // 7. Duration pairs.
  for (std::uint32_t i = 0; i < pairCount; ++i) {
    const std::uint32_t mn = w.pairs[i] >> 8, mx = w.pairs[i] & 0xFFu;
    if (fmt34) {
      put(mx * 256 + mn);
    } else {
      put(mn);
      put(mx);
    }
  }
  // 8. Word-end entries.
  for (std::uint32_t i = 0; i < endCount; ++i) {
    const WordEnd& e = w.ends[i];
    if (fmt34) {
      put(e.minDur * 1024u + e.score);
      put(e.wordId * 128u + e.maxDur);
    } else {
      put(e.score);
      put(e.minDur);
      put(e.maxDur);
      put(e.wordId);
    }
  }
  // 9. Exit states.
  for (std::uint32_t i = 0; i < c->exitCount; ++i) put(c->exitStates[i]);
  put(0xFFFF);
  // 10. and 11. Exit weights and unit pairs.
  if (hasExitWeights) {
    for (std::uint32_t i = 0; i < c->exitCount; ++i) put(c->exitWeights[i]);
    for (std::uint32_t s = 0; s < S; ++s) {
      put(w.states[s].unitMin);
      put(w.states[s].unitMax);
    }
  }
  // 12. State table.
  for (std::uint32_t s = 0; s < S; ++s) {
    const StateRecord& r = w.states[s];
    std::uint16_t f = r.flags;
    if (target.family == kFamilyLongPtr && !hasFloors) f &= ~kStatePause;
    if (fmt34) {
      put((f & 0x1Fu) + r.index * 32u);
    } else {
      put(f);
      put(r.index);
    }
    put(r.category);
    put(r.leftRef);
    put(r.rightRef);
  }
  if (text) std::fputs("};\n", text);
  return files.close() ? 0 : fail(kExportFileError);
}

}  // namespace kvr
