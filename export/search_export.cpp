#include "export/search_export.h"

#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"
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

// The export's working state: the search seen as the image needs it, and
// what each phase works out for the next.
struct Image {
  Image(const FastSearch* decoder, const SearchExportOptions& options, const EmbeddedTarget& t)
      : d(decoder), c(decoder->search), o(options), target(t), S(c->stateCount) {}

  const FastSearch* d;
  const searchfC* c;
  const SearchExportOptions& o;
  EmbeddedTarget target;
  std::uint32_t S;  // states
  bool fmt34 = o.format == 34;
  bool hasExitWeights = c->exitWeights && c->exitWeightCount != 0;
  bool hasFloors = c->stateFloors && c->stateFloorCount == S;
  bool perStateScores = (c->flags & 1u) != 0;
  const nn_descript3* names = realNames(d);
  const nn_descript3* firstNames = d->names && c->netCount ? d->names[0] : nullptr;
  bool unitNames = firstNames && firstNames->unitPoolSize > 0 && firstNames->unitPool;
  const char* const* idList = o.vocab ? o.vocab : o.vocab2;
  bool idSkipEmpty = o.vocab != nullptr;

  // collectStates
  Owned<std::uint32_t[]> wordPoolOffset;  // per word, of its name in the image's pool
  std::uint32_t poolChars = 0;
  Owned<StateRecord[]> states;
  Owned<ExportStateLists[]> lists;
  Owned<std::uint32_t[]> members;  // the lists' members
  std::uint32_t used = 0;
  // shareLists
  Owned<std::int32_t[]> leftRecorded, rightRecorded;
  Owned<std::uint16_t[]> table;  // shared list table
  std::uint32_t tableSize = 0;
  // collectPairsAndEnds
  Owned<std::uint32_t[]> pairIndex;  // (min << 8 | max) -> index + 1
  Owned<std::uint16_t[]> pairs;      // min << 8 | max, in first-seen order
  std::uint32_t pairCount = 0;
  Owned<WordEnd[]> ends;
  Owned<std::uint32_t[]> endSlots;   // open-addressing hash of ends: index + 1
  std::uint32_t endCount = 0, endListSum = 0;
  Owned<std::uint32_t[]> wordTable;  // pool offset per word id
  std::uint32_t wordTableSize = 0;
  // layoutHeader
  std::uint32_t sectionSize[11] = {};  // values of sections 1 to 11 (6 counts each of its two halves)
  std::uint16_t head[kHeaderWords] = {};
};

bool openFiles(const SearchExportOptions& o, Files& files) {
  return exportOpen(o.textPath, "w", &files.text) && exportOpen(o.binPath, "wb", &files.bin) &&
         exportOpen(o.vocabPath, "w", &files.vocab);
}

// The comment lines of the grammar text and the vocabulary file.
void writePreamble(const SearchExportOptions& o, const Files& files) {
  if (files.text) {
    std::fprintf(files.text, "/* Speech Recognition HMM Grammar file V%d for %s platform */\n/* %s */\n",
                 static_cast<int>(o.format), o.targetCode, kExportNotice);
    std::fprintf(files.text, "/* %s */\n", o.comment);
    std::fputs("/********* Quorvel Confidential **********/\n\n", files.text);
  }
  if (files.vocab)
    writeVocabulary(files.vocab, o.grammarLabel, o.netLabel, o.comment, o.vocab, o.vocab2, o.vocabCount);
}

// The word-name pool, and per state its record and its neighbour lists; 0 or
// the code of a state the image cannot hold.
int collectStates(Image& m) {
  const searchfC* c = m.c;
  const std::uint32_t S = m.S;
  // The word-name pool of the image: the words in order, each with its NUL.
  m.wordPoolOffset = ownArray<std::uint32_t>(std::uint64_t{c->wordCount} + 1);
  for (std::uint32_t k = 0; k < c->wordCount; ++k) {
    m.wordPoolOffset[k] = m.poolChars;
    m.poolChars += static_cast<std::uint32_t>(std::strlen(wordName(c, k))) + 1;
  }

  m.states = ownArray<StateRecord>(S + 1);
  m.lists = ownArray<ExportStateLists>(S + 1);
  m.members = ownArray<std::uint32_t>(std::uint64_t{c->linkCount} + 2 * std::uint64_t{S} + 1);
  std::uint32_t* members = m.members.get();
  std::uint32_t& used = m.used;
  for (std::uint32_t s = 0; s < S; ++s) {
    StateRecord& r = m.states[s];
    ExportStateLists& l = m.lists[s];
    const usearch_amodel& am = c->amodels[c->stateAmodel[s]];
    if (am.model > kMaxCategory) return kSearchExportBadCategory;
    r.category = am.model;
    r.minDur = am.minDur;
    r.maxDur = am.maxDur;
    const char* model = m.firstNames ? Descript3_modelName(m.firstNames, am.model) : nullptr;
    if (m.names) {
      // Durations the target counts in six bits, pauses one frame more.
      const std::uint16_t cap = model && model[0] == '.' ? 63 : 62;
      if (r.minDur > cap) r.minDur = cap;
      if (r.maxDur > cap) r.maxDur = cap;
    }
    if (m.names && model && std::strstr(model, ".pau")) r.flags |= kStatePause;
    if (am.model == c->modelCount - 1u) r.flags |= kStateLastModel;
    if (c->stateLinks[s] & kLinkOutsidePhones) r.flags |= kStateOutsidePhones;
    r.score = logValue(am.score, m.o.format);
    r.wordId = kNoWordId;

    const std::uint32_t offset = c->stateLinks[s] & kLinkOffsetMask;
    std::uint32_t succAt = offset;
    l.left = members + used;
    if (c->statePredCount[s] == kImplicitNeighbour) {
      members[used++] = s + 1;
    } else {
      for (std::uint32_t i = 0; i < c->statePredCount[s]; ++i) members[used++] = c->links[offset + i];
      succAt += c->statePredCount[s];
    }
    l.leftCount = static_cast<std::uint32_t>(members + used - l.left);
    l.right = members + used;
    if (c->stateSuccCount[s] == kImplicitNeighbour) {
      members[used++] = s - 1;
    } else {
      for (std::uint32_t i = 0; i < c->stateSuccCount[s]; ++i) {
        const std::uint32_t target = c->links[succAt + i];
        if (target < S) {
          members[used++] = target;
          continue;
        }
        const std::uint32_t k = target - S;
        if (k >= c->wordCount) {
          // A markup name: exit weights mark the state; the unit of that name gives its pair.
          if (m.hasExitWeights) r.flags |= kStateMarkup;
          if (m.hasExitWeights && m.unitNames) {
            const nn_descript3* n = m.firstNames;
            for (std::uint32_t u = 0; u < n->nPhones; ++u) {
              const char* unit = Descript3_unitName(n, n->phones[u].nameOffset);
              if (unit && std::strcmp(unit, wordName(c, k)) == 0) {
                r.unitMin = n->phones[u].minDur;
                r.unitMax = n->phones[u].maxDur;
                break;
              }
            }
          }
          continue;
        }
        const std::int32_t id = vocabularyNumber(wordName(c, k), m.idList, m.idSkipEmpty, m.o.vocabCount);
        if (id < 0) return kSearchExportUnknownWord;
        if (id > c->wordCount) return kSearchExportBadWordId;
        r.flags |= kStateWordEnd;
        r.wordId = static_cast<std::uint16_t>(id);
        r.nameOffset = m.wordPoolOffset[k];
      }
    }
    l.rightCount = static_cast<std::uint32_t>(members + used - l.right);
    if (r.wordId != kNoWordId && r.wordId >= 1 && r.wordId <= m.o.vocabCount) r.flags |= kStateVocabWord;
  }
  return 0;
}

// The shared list table: each list of two or more members once, unless an
// identical earlier one can be reused; every state's two references. 0 or
// kExportTooLarge.
int shareLists(Image& m) {
  const std::uint32_t S = m.S;
  m.leftRecorded = ownArray<std::int32_t>(S + 1);
  m.rightRecorded = ownArray<std::int32_t>(S + 1);
  m.table = ownArray<std::uint16_t>(std::uint64_t{m.used} + 1);
  for (std::uint32_t s = 0; s < S; ++s) {
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t* list = side == 0 ? m.lists[s].left : m.lists[s].right;
      const std::uint32_t n = side == 0 ? m.lists[s].leftCount : m.lists[s].rightCount;
      std::int32_t& recorded = side == 0 ? m.leftRecorded[s] : m.rightRecorded[s];
      std::uint16_t& ref = side == 0 ? m.states[s].leftRef : m.states[s].rightRef;
      if (n == 0) {
        ref = kNoReference;
        continue;
      }
      for (std::uint32_t i = 0; i < n; ++i)
        if (list[i] >= kListBit) return kExportTooLarge;  // not distinguishable from a list reference
      if (n == 1) {
        ref = static_cast<std::uint16_t>(list[0]);
        continue;
      }
      std::uint32_t at = exportPronunOffset(s, m.lists.get(), n, list, m.leftRecorded.get(), m.rightRecorded.get());
      if (at > 0) {
        recorded = static_cast<std::int32_t>(at);
      } else {
        at = m.tableSize;
        recorded = -static_cast<std::int32_t>(at);
        for (std::uint32_t i = 0; i < n; ++i)
          m.table[m.tableSize++] = static_cast<std::uint16_t>(list[i] + (i + 1 == n ? kListBit : 0));
      }
      if (at >= kListBit) return kExportTooLarge;
      ref = static_cast<std::uint16_t>(at + kListBit);
    }
  }
  return 0;
}

// Duration pairs of plain states and word-end entries, in first-seen order,
// and the word table: per id, the name of the first entry with that id.
void collectPairsAndEnds(Image& m) {
  const std::uint32_t S = m.S;
  m.pairIndex = ownArray<std::uint32_t>(65536);
  m.pairs = ownArray<std::uint16_t>(S + 1);
  m.ends = ownArray<WordEnd>(S + 1);
  std::uint32_t slotMask = 1;
  while (slotMask < 2 * S + 2) slotMask <<= 1;
  m.endSlots = ownArray<std::uint32_t>(slotMask);
  --slotMask;
  std::uint16_t highestId = 0;  // ids below the lowest get 0 in the word table like ids without an entry
  for (std::uint32_t s = 0; s < S; ++s) {
    StateRecord& r = m.states[s];
    if (!(r.flags & kStateWordEnd)) {
      const std::uint16_t key = static_cast<std::uint16_t>((r.minDur << 8) | r.maxDur);
      if (m.pairIndex[key] == 0) {
        m.pairs[m.pairCount] = key;
        m.pairIndex[key] = ++m.pairCount;
      }
      r.index = static_cast<std::uint16_t>(m.pairIndex[key] - 1);
      continue;
    }
    if (r.wordId > highestId) highestId = r.wordId;
    m.endListSum += m.lists[s].rightCount;
    const WordEnd e{r.score, r.minDur, r.maxDur, r.wordId, r.nameOffset};
    std::uint32_t slot = static_cast<std::uint32_t>(hashEnd(e)) & slotMask;
    while (m.endSlots[slot] != 0 && !sameEnd(m.ends[m.endSlots[slot] - 1], e)) slot = (slot + 1) & slotMask;
    if (m.endSlots[slot] == 0) {
      m.ends[m.endCount] = e;
      m.endSlots[slot] = ++m.endCount;
    }
    r.index = static_cast<std::uint16_t>(m.endSlots[slot] - 1);
  }
  if (m.endListSum > 255) m.endListSum = 255;
  m.wordTableSize = std::uint32_t{highestId} + 1;
  m.wordTable = ownArray<std::uint32_t>(m.wordTableSize);
  for (std::uint32_t i = m.endCount; i-- > 0;) m.wordTable[m.ends[i].wordId] = m.ends[i].nameOffset;
}

// Format 34 packs fields the image's words must hold exactly, and 16-bit
// counts hold the pool and the list table; 0 or kExportTooLarge.
int checkPackedSizes(const Image& m) {
  if (m.fmt34) {
    for (std::uint32_t i = 0; i < m.endCount; ++i)
      if (m.ends[i].score > 1023 || m.ends[i].minDur > 63 || m.ends[i].maxDur > 127 || m.ends[i].wordId > 511)
        return kExportTooLarge;
    if (m.pairCount > 2048 || m.endCount > 2048) return kExportTooLarge;
  }
  if (m.poolChars > 65535 || m.tableSize > 65535) return kExportTooLarge;
  return 0;
}

// The section sizes and the 51 header words; 0 or kExportTooLarge when the
// image outgrows 16-bit section starts.
int layoutHeader(Image& m, bool withText) {
  const searchfC* c = m.c;
  const SearchExportOptions& o = m.o;
  const std::uint32_t S = m.S;
  // Section sizes in 16-bit values, in image order.
  std::uint32_t* n = m.sectionSize;
  n[0] = c->entryScoreCount;
  n[1] = m.tableSize;
  n[2] = m.poolChars;
  n[3] = std::uint32_t{c->entryCount} + 1;
  n[4] = m.wordTableSize;
  n[5] = m.perStateScores ? S : 0;  // each of the two per-state sections
  n[6] = m.pairCount * (m.fmt34 ? 1 : 2);
  n[7] = m.endCount * (m.fmt34 ? 2 : 4);
  n[8] = std::uint32_t{c->exitCount} + 1;
  n[9] = m.hasExitWeights ? c->exitCount : 0;
  n[10] = m.hasExitWeights ? 2 * S : 0;
  const std::uint32_t halve = m.target.wordBits != 8 ? 1 : 0;
  std::uint64_t pos = 2 * kHeaderWords;  // bytes, two per 16-bit value
  auto start = [&](std::uint32_t values) {
    const std::uint64_t at = pos >> halve;
    pos += 2 * std::uint64_t{values};
    return at;
  };
  const std::uint64_t s1 = start(n[0]), s2 = start(n[1]), s3 = start(n[2]), s4 = start(n[3]), s5 = start(n[4]);
  const std::uint64_t s6 = start(n[5]), s6b = start(n[5]), s7 = start(n[6]), s8 = start(n[7]), s9 = start(n[8]);
  const std::uint64_t s10 = start(n[9]), s11 = start(n[10]), s12 = pos >> halve;
  if (s12 > 65535) return kExportTooLarge;

  std::uint16_t* head = m.head;
  std::uint16_t flags = 0;
  if (o.flagA) flags |= kHeadFlagA;
  if (m.hasExitWeights) flags |= kHeadExitWeights;
  if (o.flagB) flags |= kHeadFlagB;
  if (o.flagC) flags |= kHeadFlagC;
  if (m.d->modeFlags & kModeTracking) flags |= kHeadTracking;
  if (m.hasFloors) flags |= kHeadStateFloors;
  if (m.target.family == kFamilyLongPtr && withText && !(flags & kHeadStateFloors)) flags &= ~kHeadFlagC;
  head[0] = low16(o.format);
  head[1] = flags;
  head[2] = low16(S);
  head[4] = c->wordCount;
  head[5] = low16(std::int32_t{c->modelCount} - 3);
  for (int i = 0; i < 3; ++i) {
    const std::int32_t a = -asr32(o.special[i], 5);
    head[6 + i] = o.format >= 38 ? low16(a) : i == 0 ? low16(a * 128) : low16(asr32(a, 1));
  }
  head[9] = logValue(m.d->earlyLeavePenalty, o.format);
  head[10] = logValue(m.d->overstayPenalty, o.format);
  head[11] = low16(m.d->beam / 32);
  head[12] = static_cast<std::uint16_t>(m.endListSum);
  const std::int32_t valueD = o.valueD;
  head[13] = valueD <= 0 ? 27 : valueD < 100 ? 7 : valueD > 900 ? 60 : satTrunc<std::uint16_t>(valueD / 15.0 + 0.5);
  head[14] = satTrunc<std::uint16_t>(static_cast<double>(o.valueT) / 15.0 + 0.5);
  head[15] = low16(-std::int32_t{m.d->absFloor} / 32);
  head[16] = o.valueP > 65505 ? (c->wordCount > 2 ? 250 : 30) : low16(o.valueP);
  head[17] = low16(n[0]);
  head[18] = low16(m.tableSize);
  head[19] = low16(m.poolChars);
  head[20] = low16(n[3]);
  head[21] = low16(m.wordTableSize);
  head[22] = head[23] = low16(n[5]);
  head[24] = low16(m.pairCount);
  head[25] = low16(m.endCount);
  head[27] = low16(n[8]);
  const nn_descript3* names = m.names;
  if (names && names->defaultPhone < names->nPhones && names->phones)
    head[28] = names->phones[names->defaultPhone].midModel;
  head[32] = o.gain;
  head[33] = o.spotDelta;
  head[34] = o.exportValue;
  head[35] = m.target.codeWord;
  head[36] = n[0] ? low16(s1) : 0;
  head[37] = low16(s2);
  head[38] = low16(s3);
  head[39] = low16(s4);
  head[40] = low16(s5);
  head[41] = m.perStateScores ? low16(s6) : 0;
  head[42] = m.perStateScores ? low16(s6b) : 0;
  head[43] = low16(s7);
  head[44] = low16(s8);
  head[46] = low16(s9);
  head[47] = m.hasExitWeights ? low16(s10) : 0;
  head[48] = m.hasExitWeights ? low16(s11) : 0;
  head[50] = low16(s12);
  return 0;
}

// The header and the twelve sections, as binary words and, with a text
// file, as the C array gs_<grammar label>.
void writeImage(const Image& m, std::FILE* bin, std::FILE* text) {
  const searchfC* c = m.c;
  const std::uint32_t S = m.S;
  const std::int32_t format = m.o.format;
  const bool fmt34 = m.fmt34;
  const EmbeddedTarget* t = &m.target;
  auto put = [&](std::uint32_t v) { exportWord16(t, static_cast<std::uint16_t>(v), bin, text); };
  exportArrayPreamble(t, text, "gs", m.o.grammarLabel);
  for (std::uint16_t v : m.head) put(v);
  // 1. Per-word spotting values.
  for (std::uint32_t i = 0; i < m.sectionSize[0]; ++i) {
    const std::int16_t v = c->entryScores[i];
    put(format < 38 ? low16(satTrunc<std::int32_t>(v * -0.5 + 0.5)) : low16(-std::int32_t{v}));
  }
  // 2. Shared lists.
  for (std::uint32_t i = 0; i < m.tableSize; ++i) put(m.table[i]);
  // 3. Word names, one character per word.
  const EmbeddedTarget* poolTarget = m.target.family == kFamilyWord32 || m.target.word24 ? t : nullptr;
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
  for (std::uint32_t id = 0; id < m.wordTableSize; ++id) put(m.wordTable[id]);
  // 6. Per-state scores and floors.
  if (m.perStateScores) {
    for (std::uint32_t s = 0; s < S; ++s) put(low16(std::int32_t{c->amodels[c->stateAmodel[s]].score} * -128));
    for (std::uint32_t s = 0; s < S; ++s) {
      const std::int32_t x = m.hasFloors ? -std::int32_t{c->stateFloors[s]} : -std::int32_t{m.d->absFloor};
      const std::int32_t v = format < 38 ? asr32(x, 1) : x;
      put(low16(v < 0 ? 0 : v));
    }
  }
  // 7. Duration pairs.
  for (std::uint32_t i = 0; i < m.pairCount; ++i) {
    const std::uint32_t mn = m.pairs[i] >> 8, mx = m.pairs[i] & 0xFFu;
    if (fmt34) {
      put(mx * 256 + mn);
    } else {
      put(mn);
      put(mx);
    }
  }
  // 8. Word-end entries.
  for (std::uint32_t i = 0; i < m.endCount; ++i) {
    const WordEnd& e = m.ends[i];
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
  if (m.hasExitWeights) {
    for (std::uint32_t i = 0; i < c->exitCount; ++i) put(c->exitWeights[i]);
    for (std::uint32_t s = 0; s < S; ++s) {
      put(m.states[s].unitMin);
      put(m.states[s].unitMax);
    }
  }
  // 12. State table.
  for (std::uint32_t s = 0; s < S; ++s) {
    const StateRecord& r = m.states[s];
    std::uint16_t f = r.flags;
    if (m.target.family == kFamilyLongPtr && !m.hasFloors) f &= ~kStatePause;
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
}

}  // namespace

int deepOutputFastUSearch(const FastSearch* d, const SearchExportOptions& options) {
  if (!d || !d->search) return fail(kSearchExportNoDecoder);
  EmbeddedTarget target;
  if (embeddedTargetLookup(options.targetCode, &target) != 0) {
    std::puts("ERROR: UNKNOWN TARGET");
    return fail(kSearchExportUnknownTarget);
  }
  if (options.format < 34) return fail(kSearchExportBadFormat);
  SearchExportOptions o = options;
  if (!o.grammarLabel) o.grammarLabel = "";
  if (!o.netLabel) o.netLabel = "";
  if (!o.comment) o.comment = "";

  Files files;
  if (!openFiles(o, files)) return fail(kExportFileError);
  writePreamble(o, files);
  if (o.format != 34 && o.format != 36 && o.format != 38) return files.close() ? 0 : fail(kExportFileError);

  Image m(d, o, target);
  if (m.S > kMaxExportStates) return fail(kSearchExportTooManyStates);
  if (const int rc = collectStates(m)) return fail(rc);
  if (const int rc = shareLists(m)) return fail(rc);
  collectPairsAndEnds(m);
  if (const int rc = checkPackedSizes(m)) return fail(rc);
  if (const int rc = layoutHeader(m, files.text != nullptr)) return fail(rc);
  writeImage(m, files.bin, files.text);
  return files.close() ? 0 : fail(kExportFileError);
}

}  // namespace kvr
