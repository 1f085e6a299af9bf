/*
 * Decodes frame by frame over a compiled state network, holding up to nbest tokens per state, each
 * with a score, an entry frame and a back-pointer into a shared history pool. A step reads the
 * model scores the caller has filled in, lets tokens stay or move on, prunes them by a beam and
 * rebases their scores on the frame's best, whose running total is kept per frame. The entry frame
 * doubles as the state's status: active, pending or empty. A result is a token in an exit state,
 * traced back through the pool into labelled levels.
 */
#include "recog/generalsearch.h"

#include <climits>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "recog/phrase.h"

namespace kvr {

namespace {

constexpr std::uint32_t kNoNode = kHistoryNone32;
constexpr std::uint32_t kHistoryStep = 100;  // growth step and first capacity of the node pool
constexpr std::int32_t kFrameStep = 100;     // growth step of the per-frame arrays

// Below kEntryPending the value is the frame the token's stay counts from. From there on the state
// has no token: it is either pending, to be examined from the frame in the low bits, or
// kEntryEmpty.
bool isActive(std::uint16_t entry) { return entry < kEntryPending; }

template <class T>
T* arrayOrNull(std::uint64_t n) {
  // A length of zero gives null, so a network without recurrent states has no saved arrays.
  return n ? DBAllocArray<T>(n) : nullptr;
}

template <class T>
void fill(T* a, std::uint64_t n, T v) {
  for (std::uint64_t i = 0; i < n; ++i) a[i] = v;
}

std::uint32_t stateCount(const GeneralSearch* d) { return static_cast<std::uint32_t>(d->search->stateCount); }
std::uint32_t recurrentCount(const GeneralSearch* d) {
  return static_cast<std::uint32_t>(d->search->recurrentCount);
}
// Recurrent states are the first ones by number, so the saved arrays, which are only
// recurrentCount long, can be indexed with the state number itself.
bool recurrent(const GeneralSearch* d, std::uint32_t s) { return s < recurrentCount(d); }

const usearch_amodel& amodelOf(const searchfC* c, std::uint32_t s) { return c->amodels[c->stateAmodel[s]]; }

// A state's listed neighbours in `links`.
struct Neighbours {
  const std::uint32_t* preds;
  std::uint32_t predCount;
  bool implicitPred;  // the one predecessor is s + 1, not listed
  const std::uint32_t* succs;
  std::uint32_t succCount;
  bool implicitSucc;  // the one successor is s - 1, not listed
};

Neighbours neighboursOf(const searchfC* c, std::uint32_t s) {
  Neighbours n{};
  // The same word carries flags beside the offset, hence the mask.
  const std::uint32_t offset = c->stateLinks[s] & kLinkOffsetMask;
  n.implicitPred = c->statePredCount[s] == kImplicitNeighbour;
  n.predCount = n.implicitPred ? 0 : c->statePredCount[s];
  n.implicitSucc = c->stateSuccCount[s] == kImplicitNeighbour;
  n.succCount = n.implicitSucc ? 0 : c->stateSuccCount[s];
  if (c->links) {
    n.preds = c->links + offset;
    // Successors follow the listed predecessors directly. With offset 40 and 3 predecessors they
    // start at 43; with an implicit predecessor, which takes no room in the list, they start at
    // 40.
    n.succs = c->links + offset + n.predCount;
  }
  return n;
}

template <class F>
void forEachPredecessor(const searchfC* c, std::uint32_t s, F&& f) {
  const Neighbours n = neighboursOf(c, s);
  const auto states = static_cast<std::uint32_t>(c->stateCount);
  if (n.implicitPred) {
    // The last state has no state after it, so its implicit predecessor does not exist.
    if (s + 1 < states) f(s + 1);
    return;
  }
  for (std::uint32_t i = 0; i < n.predCount; ++i)
    if (n.preds[i] < states) f(n.preds[i]);
}

template <class F>
void forEachSuccessorState(const searchfC* c, std::uint32_t s, F&& f) {
  const Neighbours n = neighboursOf(c, s);
  const auto states = static_cast<std::uint32_t>(c->stateCount);
  if (n.implicitSucc) {
    if (s > 0) f(s - 1);
    return;
  }
  // A successor list mixes states with names: a value of stateCount or more is a name number with
  // stateCount added. Only the states are passed on here; updateState and the result code read the
  // names.
  for (std::uint32_t i = 0; i < n.succCount; ++i)
    if (n.succs[i] < states) f(n.succs[i]);
}

// Back-pointers ---------------------------------------------------------------

// A back-pointer in its 32-bit form (32767 of a 16-bit array is none).
std::uint32_t readBackPointer(const GeneralSearchCopy& k, std::uint32_t s, bool saved) {
  if (saved) return k.savedBackPointers16 ? historyLinkFromShort(k.savedBackPointers16[s]) : k.savedBackPointers32[s];
  return k.backPointers16 ? historyLinkFromShort(k.backPointers16[s]) : k.backPointers32[s];
}

// The value as stored, and whether it came from a 16-bit array.
std::uint32_t readBackPointerRaw(const GeneralSearchCopy& k, std::uint32_t s, std::uint8_t* shortFlag) {
  *shortFlag = k.backPointers16 ? 1 : 0;
  return k.backPointers16 ? k.backPointers16[s] : k.backPointers32[s];
}

std::uint32_t asLink(std::uint32_t backPointer, std::uint8_t shortFlag) {
  return shortFlag ? historyLinkFromShort(backPointer) : backPointer;
}

// Frees the short array and nulls the caller's pointer. That null matters: a copy's width is told
// by whether backPointers16 is set.
std::uint32_t* widened(std::uint16_t*& narrow, std::uint32_t n) {
  std::uint32_t* wide = arrayOrNull<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < n; ++i) wide[i] = historyLinkFromShort(narrow[i]);
  DBFreeAndNull(narrow);
  return wide;
}

// The reverse of widened. A node number too large for the short form becomes none, as does none
// itself.
std::uint16_t* narrowed(std::uint32_t*& wide, std::uint32_t n) {
  std::uint16_t* narrow = arrayOrNull<std::uint16_t>(n);
  for (std::uint32_t i = 0; i < n; ++i)
    narrow[i] = static_cast<std::uint16_t>(wide[i] < kHistoryNone16 ? wide[i] : kHistoryNone16);
  DBFreeAndNull(wide);
  return narrow;
}

// Every 16-bit back-pointer array becomes a 32-bit one, values kept.
void widenBackPointers(GeneralSearch* d) {
  // The copies change together, current and saved arrays alike, so a step never has to deal with a
  // copy that is half converted.
  for (std::uint16_t c = 0; c < d->nbest; ++c) {
    GeneralSearchCopy& k = d->copies[c];
    if (!k.backPointers16) continue;
    k.backPointers32 = widened(k.backPointers16, stateCount(d));
    if (k.savedBackPointers16) k.savedBackPointers32 = widened(k.savedBackPointers16, recurrentCount(d));
  }
}

// In 16 bits 32767 means none, so 32766 is the highest node a short array holds. Storing a higher
// one first turns the arrays of all copies into 32-bit ones; kNoNode does not, since it has a
// short form.
void writeBackPointer(GeneralSearch* d, std::uint32_t c, std::uint32_t s, bool saved, std::uint32_t node) {
  GeneralSearchCopy* k = &d->copies[c];
  if (k->backPointers16 && node != kNoNode && node >= kHistoryNone16) {
    // A node a 16-bit array cannot hold (a long pool behind short arrays).
    widenBackPointers(d);
    k = &d->copies[c];
  }
  if (k->backPointers16) {
    const auto v = static_cast<std::uint16_t>(node < kHistoryNone16 ? node : kHistoryNone16);
    (saved ? k->savedBackPointers16 : k->backPointers16)[s] = v;
  } else {
    (saved ? k->savedBackPointers32 : k->backPointers32)[s] = node;
  }
}

// The arrays a state's new values go to during a step: the saved ones of a
// recurrent state, whose current values still serve its successors.
std::uint16_t& newEntry(GeneralSearch* d, std::uint32_t c, std::uint32_t s) {
  return recurrent(d, s) ? d->copies[c].savedEntryFrames[s] : d->copies[c].entryFrames[s];
}
std::int16_t& newScore(GeneralSearch* d, std::uint32_t c, std::uint32_t s) {
  return recurrent(d, s) ? d->copies[c].savedScores[s] : d->copies[c].scores[s];
}

// Per-frame arrays -------------------------------------------------------------

void ensureFrameArrays(GeneralSearch* d, std::uint32_t frame) {
  // Frames 0 to capacity - 1 have room. With a step of 100, frame 99 still fits the first block
  // and frame 100 grows both arrays to 200.
  if (d->frameGarbage && static_cast<std::int64_t>(frame) < d->capacity) return;
  const std::int32_t step = d->growthStep > 0 ? d->growthStep : 1;
  const std::int32_t old = d->frameGarbage ? d->capacity : 0;
  std::int32_t capacity = old;
  while (static_cast<std::int64_t>(frame) >= capacity) capacity += step;
  if (capacity == 0) capacity = step;
  d->frameGarbage = static_cast<std::int16_t*>(
      DBRealloc(d->frameGarbage, static_cast<std::uint64_t>(capacity) * sizeof(std::int16_t)));
  d->cumulative = static_cast<std::uint32_t*>(
      DBRealloc(d->cumulative, static_cast<std::uint64_t>(capacity) * sizeof(std::uint32_t)));
  // Reallocated memory has no defined content past the old end; the entries before it keep their
  // values.
  for (std::int32_t i = old; i < capacity; ++i) {
    d->frameGarbage[i] = 0;
    d->cumulative[i] = 0;
  }
  d->capacity = capacity;
}

// The total taken off the scores in the frames before this one, 0 for frame 0. Adding it to a
// token's relative score gives the absolute score.
std::uint32_t cumulativeBefore(const GeneralSearch* d, std::uint32_t frame) {
  return frame > 0 && d->cumulative ? d->cumulative[frame - 1] : 0;
}

// Frame step -------------------------------------------------------------------

// An odd frame under frame skipping: tokens only stay.
void skipFrame(GeneralSearch* d) {
  const searchfC* c = d->search;
  const std::uint16_t f = d->frame;
  for (std::uint32_t s = 0; s < stateCount(d); ++s) {
    // Lets through active states and those pending up to this frame. For a pending one the loop
    // below ends at its first copy, so a skipped frame opens nothing.
    if (d->copies[0].entryFrames[s] > (f | kEntryPending)) continue;
    const usearch_amodel& a = amodelOf(c, s);
    const std::int32_t acoustic = d->modelScores[a.model] >> 5;
    for (std::uint16_t k = 0; k < d->nbest; ++k) {
      const std::uint16_t e = d->copies[k].entryFrames[s];
      if (!isActive(e)) break;
      std::int32_t x = d->copies[k].scores[s] + acoustic;
      // f + 1 - e is the length of the stay with this frame included. A token entered at 10 has
      // stayed 5 frames at frame 14, so a maxDur of 4 adds the penalty now and again in each later
      // frame.
      if (a.maxDur < f + 1 - e) x += d->overstayPenalty;
      d->copies[k].scores[s] = satSym16(x);
    }
  }
}

// New tokens of state s in this frame: the best nbest candidates with distinct
// path keys among its own tokens and those of its active predecessors.
void updateState(GeneralSearch* d, std::uint32_t s) {
  const searchfC* c = d->search;
  const std::uint16_t f = d->frame;
  const usearch_amodel& a = amodelOf(c, s);
  TopList list;
  initTopList(&list, d->nbest);

  // The state's own tokens go in before those of its predecessors. The list replaces an entry only
  // for a strictly better score, so where a tie decides, staying wins over moving in.
  if (isActive(d->copies[0].entryFrames[s])) {
    for (std::uint16_t k = 0; k < d->nbest; ++k) {
      const GeneralSearchCopy& copy = d->copies[k];
      const std::uint16_t e = copy.entryFrames[s];
      if (!isActive(e)) break;
      std::int32_t x = copy.scores[s];
      if (a.maxDur < f + 1 - e) x += d->overstayPenalty;
      std::uint8_t shortFlag = 0;
      const std::uint32_t bp = readBackPointerRaw(copy, s, &shortFlag);
      insertTopList(&list, x, s, k, HistoryB_nodeKey(d->history, asLink(bp, shortFlag)), e, bp, shortFlag);
    }
  }

  bool predecessorActive = false;
  // Predecessors are read from the current arrays, which must still hold the last frame's values.
  // An implicit one, s + 1, has not been updated yet because states are visited in increasing
  // order; a recurrent one has its new values in the saved arrays.
  forEachPredecessor(c, s, [&](std::uint32_t q) {
    if (!isActive(d->copies[0].entryFrames[q])) return;
    predecessorActive = true;
    const usearch_amodel& qa = amodelOf(c, q);
    for (std::uint16_t k = 0; k < d->nbest; ++k) {
      const GeneralSearchCopy& copy = d->copies[k];
      const std::uint16_t e = copy.entryFrames[q];
      if (!isActive(e)) break;
      std::int32_t x = copy.scores[q];
      // A token that entered q at 10 and leaves at frame 12 has stayed 3 frames. With a minDur of
      // 5 it is 2 short and pays the penalty twice.
      const std::int32_t early = std::int32_t{qa.minDur} - (f + 1 - e);  // frames short of the minimum
      if (early > 0) x += d->earlyLeavePenalty * early;
      x += qa.score;
      std::uint8_t shortFlag = 0;
      const std::uint32_t bp = readBackPointerRaw(copy, q, &shortFlag);
      // The move is keyed as if the word on q's link were already recorded, so it competes with
      // tokens that have that word in their history. Its entry frame of f + 1 is also what later
      // tells a move from a stay.
      insertTopList(&list, x, q, k, GeneralSearch_pathKey(d, k, q), static_cast<std::uint16_t>(f + 1), bp,
                    shortFlag);
    }
  });

  // Beam pruning; the last candidate takes a dropped one's place.
  TopListEntry cand[kGeneralMaxNbest];
  std::uint32_t n = 0;
  for (std::uint16_t i = 0; i < list.capacity; ++i)
    if (list.entries[i].entryFrame != kEntryEmpty) cand[n++] = list.entries[i];
  // Scores are relative to the best of the last full step, so the beam is a plain floor. A beam of
  // 200 keeps a candidate at -200 and drops one at -201. This frame's acoustic score is added only
  // after the test.
  const std::int32_t floor = -std::int32_t{d->currentBeam};
  for (std::uint32_t i = 0; i < n;) {
    if (cand[i].score < floor) {
      // The index stays put, because the candidate moved into this place has not been tested yet.
      cand[i] = cand[--n];
    } else {
      ++i;
    }
  }

  if (n == 0) {
    // With an active predecessor the state stays pending and is examined again next frame. Without
    // one it becomes empty and is passed over until a token entering one of its predecessors opens
    // it.
    newEntry(d, 0, s) = predecessorActive ? static_cast<std::uint16_t>(f | kEntryPending) : kEntryEmpty;
    return;
  }

  const bool saved = recurrent(d, s);
  const std::int32_t acoustic = d->modelScores[a.model] >> 5;
  bool entered = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const TopListEntry& t = cand[i];
    const std::int16_t score = satSym16(std::int64_t{t.score} + acoustic);
    newScore(d, i, s) = score;
    newEntry(d, i, s) = t.entryFrame;
    // The flag was taken along with the value, so the link still decodes rightly if writing an
    // earlier candidate has widened the arrays in the meantime.
    std::uint32_t node = asLink(t.backPointer, t.shortFlag);
    if (t.entryFrame > f) {
      // From predecessor q: record its model (level bit 1) and the names it
      // leads to. A short pool carries no levels, so it only takes word nodes.
      const std::uint32_t q = t.state;
      const std::int16_t qScore = d->copies[t.copy].scores[q];
      const bool levels = d->history->wide != 0;
      const std::uint32_t slotCount = 2u * d->nbest;
      if ((d->levelBits & kLevelModelNodes) && levels)
        node = HistoryB_allocNode(d->history, amodelOf(c, q).model, f, node, qScore, kAlignModel, d->slots,
                                  slotCount);
      const Neighbours nb = neighboursOf(c, q);
      const auto states = static_cast<std::uint32_t>(c->stateCount);
      // Each new node takes the previous one as its parent, so the chain runs through the model
      // node and then the names in listed order. With 100 states and 5 words, successor 103 is
      // name 3, a word, and 107 is name 7, which gets a phone node only if that level is on.
      for (std::uint32_t j = 0; j < nb.succCount; ++j) {
        const std::uint32_t v = nb.succs[j];
        if (v < states) continue;
        const auto name = static_cast<std::uint16_t>(v - states);
        if (name < c->wordCount) {
          node = HistoryB_allocNode(d->history, name, f, node, qScore, kAlignWord, d->slots, slotCount);
        } else if ((d->levelBits & kLevelPhones) && levels) {
          node = HistoryB_allocNode(d->history, name, f, node, qScore, kAlignPhone, d->slots, slotCount);
        }
      }
      entered = true;
    }
    writeBackPointer(d, i, s, saved, node);
    if (score > d->frameBest) d->frameBest = score;
  }
  // Successors are opened per state and not per token, so one call serves all the tokens that
  // moved in.
  if (entered) GeneralSearch_openSuccessors(d, s, static_cast<std::uint16_t>(f + 1));
  // Readers stop at a state's first inactive copy. One empty entry after the last token is
  // therefore enough, and the copies behind it may keep old values.
  if (n < d->nbest) newEntry(d, n, s) = kEntryEmpty;
}

// Recurrent states take their new values, the pool keeps the live chains,
// scores are renormalised by the frame best. Returns the number of states
// active or pending.
std::uint32_t endFrame(GeneralSearch* d) {
  const searchfC* c = d->search;
  std::memset(d->needed, 0, c->modelCount);
  // All nodes are declared free first, and the chains of surviving tokens are then marked. What
  // stays unmarked is left to the pool for reuse.
  HistoryB_markAllFree(d->history);
  for (std::uint16_t k = 0; k < d->nbest; ++k) {
    GeneralSearchCopy& copy = d->copies[k];
    // This must come before the marking below, which follows the current back-pointers; otherwise
    // the new chains of recurrent states would be missed. A recurrent state the step passed over
    // gets back the values it already had.
    for (std::uint32_t r = 0; r < recurrentCount(d); ++r) {
      copy.entryFrames[r] = copy.savedEntryFrames[r];
      copy.scores[r] = copy.savedScores[r];
      if (copy.backPointers16) {
        copy.backPointers16[r] = copy.savedBackPointers16[r];
      } else {
        copy.backPointers32[r] = copy.savedBackPointers32[r];
      }
    }
  }
  std::uint32_t live = 0;
  for (std::uint32_t s = 0; s < stateCount(d); ++s) {
    if (d->copies[0].entryFrames[s] == kEntryEmpty) continue;
    ++live;
    // Pending states count too: a token may enter them in the next frame, and then their model's
    // score is read.
    d->needed[amodelOf(c, s).model] = 1;
    for (std::uint16_t k = 0; k < d->nbest; ++k) {
      GeneralSearchCopy& copy = d->copies[k];
      if (!isActive(copy.entryFrames[s])) break;
      HistoryB_markChain(d->history, readBackPointer(copy, s, false));
      // The frame's best token lands on 0 and the others below it. GeneralSearch_step adds the
      // amount taken off to the cumulative total.
      copy.scores[s] = satSym16(std::int32_t{copy.scores[s]} - d->frameBest);
    }
  }
  return live;
}

// Results ----------------------------------------------------------------------

// A model's name in the names object of its network; "nope!" for what
// cannot be found (a model past its names object's model count, or no names
// object).
constexpr const char* kNoNameText = "nope!";

const char* orNope(const char* text) { return text ? text : kNoNameText; }

void labelModels(const GeneralSearch* d, alignTrace* level) {
  if (!level) return;
  for (std::uint32_t i = 0; i < level->count; ++i)
    alignTrace_setLabelText(level, i, orNope(modelNameText(d->search, d->names, level->labelIndex[i])));
}

}  // namespace

// Top list ---------------------------------------------------------------------

namespace {

// Called only when every slot is taken. An empty slot's score of 0 would otherwise be compared as
// if it were a token's.
void recomputeWorst(TopList* list) {
  std::uint16_t at = 0;
  for (std::uint16_t i = 1; i < list->capacity; ++i)
    if (list->entries[i].score < list->entries[at].score) at = i;
  list->insertAt = at;
  list->worst = list->entries[at].score;
}

}  // namespace

void initTopList(TopList* list, std::uint16_t size) {
  if (!list) return;
  list->capacity = size < kGeneralMaxNbest ? size : kGeneralMaxNbest;
  list->insertAt = 0;
  // Stays at the minimum until the list is full, so nothing is turned away for its score while
  // there are free slots.
  list->worst = INT32_MIN;
  for (TopListEntry& e : list->entries) e = TopListEntry{0, 0, 0, 0, kEntryEmpty, 0, 0};
}

// insertAt is the next free slot while the list fills and the worst entry once it is full. With
// two slots holding -10 under key A and -30 under key B, a -20 under A changes nothing, since A
// already has better, while a -20 under C replaces B and becomes the new worst.
void insertTopList(TopList* list, std::int32_t score, std::uint32_t state, std::uint32_t copy, std::uint16_t key,
                   std::uint16_t entryFrame, std::uint32_t backPointer, std::uint8_t shortFlag) {
  // This holds for a key already in the list as well: its entry scores at least the worst, so such
  // a candidate could not beat it.
  if (!list || list->capacity == 0 || score <= list->worst) return;
  const TopListEntry candidate{score, state, copy, key, entryFrame, backPointer, shortFlag};
  const bool full = list->entries[list->insertAt].entryFrame != kEntryEmpty;
  for (std::uint16_t i = 0; i < list->capacity; ++i) {
    TopListEntry& e = list->entries[i];
    if (e.entryFrame == kEntryEmpty || e.key != key) continue;
    // One token per word history: the better one stays.
    if (score > e.score) {
      e = candidate;
      // Only a change to the worst entry of a full list can move the worst score.
      if (full && i == list->insertAt) recomputeWorst(list);
    }
    return;
  }
  list->entries[list->insertAt] = candidate;
  const std::uint16_t next = static_cast<std::uint16_t>(list->insertAt + 1);
  if (next < list->capacity && list->entries[next].entryFrame == kEntryEmpty) {
    list->insertAt = next;
  } else {
    recomputeWorst(list);
  }
}

// Construction and reset -------------------------------------------------------------

namespace {

// Every network's names object must carry the signature its slot records.
bool namesMatch(const searchfC* search, const nn_descript3* const* names) {
  // With no networks the loop does not run, and null names are accepted.
  for (std::uint16_t k = 0; k < search->netCount; ++k)
    if (!names || !names[k] || Descript3_crc(names[k]) != search->namesCrcs[k]) return false;
  return true;
}

}  // namespace

bool GeneralSearch_namesFit(const GeneralSearch* d, const nn_descript3* const* names) {
  return namesMatch(d->search, names);
}

bool GeneralSearch_useNames(GeneralSearch* d, const nn_descript3* const* names) {
  // All names are checked before the first is replaced, so a failed call leaves the old set in
  // use. Only the pointers are stored: the objects have to outlive their use here.
  if (!namesMatch(d->search, names)) return false;
  for (std::uint16_t k = 0; k < d->search->netCount; ++k) d->names[k] = names[k];
  return true;
}

GeneralSearch* initGeneralSearch(const searchfC* search, const nn_descript3* const* names, std::uint16_t levelBits,
                                 std::uint16_t nbest, std::uint8_t frameSkip, float activeTarget, float beam,
                                 float earlyLeaveFactor, float overstayFactor) {
  // Both refusals come before the first allocation, so there is nothing to free.
  if (!search || nbest < 1 || nbest > kGeneralMaxNbest) return nullptr;
  if (!namesMatch(search, names)) return nullptr;

  auto* d = DBNew<GeneralSearch>();
  d->search = search;
  d->names = arrayOrNull<const nn_descript3*>(search->netCount);
  for (std::uint16_t k = 0; k < search->netCount; ++k) d->names[k] = names[k];
  // A model level is traced from model nodes, so asking for the level switches on the recording of
  // the nodes.
  if (levelBits & kLevelModels) levelBits |= kLevelModelNodes;
  d->levelBits = levelBits;
  // Kept in fixed point with 4096 as one: a target of 0.25 becomes 1024.
  d->activeTarget = satRound<std::uint16_t>(4096.0 * activeTarget);
  d->beam = sat16(scale32(beam));
  d->earlyLeavePenalty = sat16(log32(earlyLeaveFactor));
  d->overstayPenalty = sat16(log32(overstayFactor));
  d->nbest = nbest;
  d->frameSkip = frameSkip;
  d->growthStep = kFrameStep;

  // Phone and model nodes need the level bits of long links.
  const bool wide = (levelBits & (kLevelPhones | kLevelModelNodes | kLevelModels)) != 0;
  const std::uint32_t S = stateCount(d), R = recurrentCount(d);
  d->copies = DBAllocArray<GeneralSearchCopy>(nbest);
  d->slots = DBAllocArray<BackPointerSlot>(2u * nbest);
  for (std::uint16_t c = 0; c < nbest; ++c) {
    GeneralSearchCopy& k = d->copies[c];
    k.savedScores = arrayOrNull<std::int16_t>(R);
    k.scores = arrayOrNull<std::int16_t>(S);
    k.entryFrames = arrayOrNull<std::uint16_t>(S);
    k.savedEntryFrames = arrayOrNull<std::uint16_t>(R);
    // Only one width is allocated per copy. The code that reads and writes back-pointers looks at
    // backPointers16 alone to tell which one is in use.
    if (wide) {
      k.backPointers32 = arrayOrNull<std::uint32_t>(S);
      k.savedBackPointers32 = arrayOrNull<std::uint32_t>(R);
    } else {
      k.backPointers16 = arrayOrNull<std::uint16_t>(S);
      k.savedBackPointers16 = arrayOrNull<std::uint16_t>(R);
    }
    // The slots hold the addresses of the pointer fields, not of the arrays, so they stay good
    // when widening or narrowing replaces an array. The copies themselves must not move.
    d->slots[2 * c] = BackPointerSlot{&k.backPointers16, &k.backPointers32, S};
    d->slots[2 * c + 1] = BackPointerSlot{&k.savedBackPointers16, &k.savedBackPointers32, R};
  }
  d->history = createHistoryB(kHistoryStep, kHistoryStep, wide ? 0 : 1);
  d->needed = arrayOrNull<std::uint8_t>(search->modelCount);
  d->modelScores = arrayOrNull<std::int16_t>(search->modelCount);
  // Comes last because the reset writes to the arrays, flags and pool made above. The decoder is
  // returned ready for frame 0.
  GeneralSearch_reset(d, 0);
  return d;
}

// The compiled search and the names objects are not freed, since the decoder only borrowed them;
// of the names, just the array of pointers goes.
void destroyGeneralSearch(GeneralSearch* d) {
  if (!d) return;
  if (d->copies) {
    for (std::uint16_t c = 0; c < d->nbest; ++c) {
      GeneralSearchCopy& k = d->copies[c];
      DBFree(k.savedScores);
      DBFree(k.scores);
      DBFree(k.entryFrames);
      DBFree(k.savedEntryFrames);
      DBFree(k.backPointers16);
      DBFree(k.savedBackPointers16);
      DBFree(k.backPointers32);
      DBFree(k.savedBackPointers32);
    }
  }
  DBFree(d->copies);
  DBFree(d->slots);
  DBFreeAndNull(d->names);
  destroyHistoryB(d->history);
  DBFree(d->needed);
  DBFree(d->modelScores);
  DBFree(d->frameGarbage);
  DBFree(d->cumulative);
  DBFree(d);
}

void GeneralSearch_reset(GeneralSearch* d, std::uint64_t release) {
  if (!d) return;
  const searchfC* c = d->search;
  const std::uint32_t S = stateCount(d), R = recurrentCount(d);
  // Without release the per-frame arrays keep their size and old values. Those are not read again,
  // because each step writes its own frame's entries before the frame count passes them.
  if (release) {
    DBFreeAndNull(d->frameGarbage);
    DBFreeAndNull(d->cumulative);
    d->capacity = 0;
  }
  std::memset(d->stats, 0, sizeof d->stats);
  d->spareA = 0;
  d->spareB = 65535;
  HistoryB_reset(d->history, release ? 1 : 0);
  if (d->needed) std::memset(d->needed, 0, c->modelCount);
  for (std::uint16_t k = 0; k < d->nbest; ++k) {
    if (S) fill(d->copies[k].entryFrames, S, kEntryEmpty);
    if (R) fill(d->copies[k].savedEntryFrames, R, kEntryEmpty);
  }
  // Each entry state starts with a single token of score 0 in copy 0; the other copies stay empty.
  // If an earlier entry state has already opened this one as its successor, the pending mark is
  // overwritten by the active entry.
  for (std::uint16_t i = 0; i < c->entryCount; ++i) {
    const std::uint32_t e = c->entryStates[i];
    d->copies[0].entryFrames[e] = 0;
    d->copies[0].scores[e] = 0;
    for (std::uint16_t k = 0; k < d->nbest; ++k) {
      writeBackPointer(d, k, e, false, kNoNode);
      if (recurrent(d, e)) {
        d->copies[k].savedScores[e] = kNoToken;
        writeBackPointer(d, k, e, true, kNoNode);
      }
    }
    GeneralSearch_openSuccessorsAtReset(d, e, 0);
  }
  // The first step needs scores for the entry states and for the successors just opened.
  for (std::uint32_t s = 0; s < S; ++s)
    if (d->copies[0].entryFrames[s] != kEntryEmpty) d->needed[amodelOf(c, s).model] = 1;
  d->currentBeam = d->beam;
  d->frameBest = kNoToken;
  d->frame = 0;
  // After a release this allocates the first block again.
  ensureFrameArrays(d, 0);
}

int GeneralSearch_useShortScores(GeneralSearch* d) {
  // The narrowing applies to the back-pointers. It is refused when any level bit is set, because
  // phone and model nodes need the 32-bit links.
  if (!d || d->levelBits != 0) return 0;
  for (std::uint16_t c = 0; c < d->nbest; ++c) {
    GeneralSearchCopy& k = d->copies[c];
    if (k.backPointers16) continue;
    k.backPointers16 = narrowed(k.backPointers32, stateCount(d));
    if (k.savedBackPointers32) k.savedBackPointers16 = narrowed(k.savedBackPointers32, recurrentCount(d));
  }
  return 1;
}

void GeneralSearch_useLongScores(GeneralSearch* d) {
  if (d) widenBackPointers(d);
}

void GeneralSearch_openSuccessorsAtReset(GeneralSearch* d, std::uint32_t state, std::uint16_t frame) {
  if (!d || state >= stateCount(d)) return;
  forEachSuccessorState(d->search, state, [&](std::uint32_t u) {
    // Entry states already set are left alone. The current arrays are written even for recurrent
    // states, because the first step decides from those which states to visit.
    if (d->copies[0].entryFrames[u] != kEntryEmpty) return;
    d->copies[0].entryFrames[u] = static_cast<std::uint16_t>(frame | kEntryPending);
    writeBackPointer(d, 0, u, false, kNoNode);
    if (d->nbest >= 2) d->copies[1].entryFrames[u] = kEntryEmpty;
  });
}

void GeneralSearch_openSuccessors(GeneralSearch* d, std::uint32_t state, std::uint16_t frame) {
  if (!d || state >= stateCount(d)) return;
  forEachSuccessorState(d->search, state, [&](std::uint32_t u) {
    // A recurrent successor's saved values are its latest during a step.
    std::uint16_t& first = newEntry(d, 0, u);
    // A successor that is active or pending keeps what it has. One opened during a step is pending
    // for f + 1, so the running loop passes it over even if its number is still to come.
    if (first != kEntryEmpty) return;
    first = static_cast<std::uint16_t>(frame | kEntryPending);
    if (d->nbest >= 2) newEntry(d, 1, u) = kEntryEmpty;
  });
}

// The key a token will have once it has left the state. If the first listed successor is a word,
// the word is mixed in, modulo 65536: key 2 and word 3 give 2 * 7919 + 4 = 15842, and key 10 and
// word 0 give 79191 - 65536 = 13655. Adding 1 lets word 0 change a key of 0 too.
std::uint16_t GeneralSearch_pathKey(const GeneralSearch* d, std::uint32_t copy, std::uint32_t state) {
  if (!d || copy >= d->nbest || state >= stateCount(d)) return 0;
  const searchfC* c = d->search;
  const std::uint16_t key = HistoryB_nodeKey(d->history, readBackPointer(d->copies[copy], state, false));
  const Neighbours n = neighboursOf(c, state);
  if (n.succCount == 0) return key;
  const std::uint32_t v = n.succs[0];
  const auto states = static_cast<std::uint32_t>(c->stateCount);
  if (v < states || v - states >= c->wordCount) return key;
  // Leaving the state records this word (the builder lists it first).
  return static_cast<std::uint16_t>(std::uint32_t{key} * 7919u + (v - states) + 1u);
}

// Frame step ---------------------------------------------------------------------

void GeneralSearch_step(GeneralSearch* d) {
  // At kGeneralLastFrame the call does nothing, and the frame count and the tokens stay as they
  // are.
  if (!d || d->frame == kGeneralLastFrame) return;
  const searchfC* c = d->search;
  const std::uint16_t f = d->frame;
  ensureFrameArrays(d, f);
  // The model third from the end supplies the garbage score, so the caller has to score it in each
  // frame whatever its needed flag says. The shift takes 1/1024 units to the 1/32 units of the
  // token scores: 1024 becomes 32.
  d->frameGarbage[f] = static_cast<std::int16_t>(d->modelScores[c->modelCount - 3] >> 5);

  if (d->frameSkip && (f & 1)) {
    skipFrame(d);
    // Nothing is renormalised in a skipped frame.
    d->cumulative[f] = cumulativeBefore(d, f);
    ++d->frame;
    return;
  }

  d->frameBest = kNoToken;
  // Increasing order is required: an implicit predecessor is s + 1, and its token has to be read
  // before it is updated.
  for (std::uint32_t s = 0; s < stateCount(d); ++s) {
    // Active states and those pending up to this frame.
    if ((d->copies[0].entryFrames[s] & 0x7FFF) > f) continue;
    updateState(d, s);
  }
  const std::uint32_t live = endFrame(d);
  // The new width takes effect in the next full step, as this frame's pruning is already done.
  d->currentBeam = adaptBeam(d->currentBeam, d->beam, live, stateCount(d), d->activeTarget);
  // Frame bests of -12 and then -5 give totals of -12 and -17, so a token at -3 after the second
  // frame has the absolute score -20. The unsigned sum wraps, and a cast back to signed gives the
  // negative total.
  d->cumulative[f] = static_cast<std::uint32_t>(static_cast<std::int32_t>(d->frameBest)) + cumulativeBefore(d, f);
  ++d->frame;
}

// Queries ------------------------------------------------------------------------

int GeneralSearch_anyFinalActive(const GeneralSearch* d) {
  if (!d) return 0;
  const searchfC* c = d->search;
  for (std::uint16_t i = 0; i < c->exitCount; ++i) {
    const std::uint32_t x = c->exitStates[i];
    const std::uint16_t e = d->copies[0].entryFrames[x];
    // After a full step the best token stands at exactly 0, so this asks whether an exit state
    // holds it. A token that moved in during frame 9 has entry 10, equal to the frame count by
    // then, and does not count until a frame later.
    if (isActive(e) && e < d->frame && d->copies[0].scores[x] == 0) return 1;
  }
  return 0;
}

// Covers from up to but not including to, cut off at the frames decoded so far. An empty range
// gives 0. The sum is kept in 64 bits and clamped at the end.
std::int32_t GeneralSearch_sumFrameScores(const GeneralSearch* d, std::uint16_t from, std::uint16_t to) {
  if (!d || !d->frameGarbage || from >= to || from >= d->frame) return 0;
  const std::uint32_t end = to < d->frame ? to : d->frame;
  std::int64_t sum = 0;
  for (std::uint32_t f = from; f < end; ++f) sum += d->frameGarbage[f];
  return satNarrow<std::int32_t>(sum);
}

// Looks for the best token in an exit state and returns 0 with null levels if there is none. The
// input value of score chooses the search: 0 takes the best and marks it as taken, and a negative
// value asks for the best path strictly below it. On success it is replaced by the path's absolute
// score.
std::uint32_t GeneralSearch_getResult(GeneralSearch* d, alignTrace** word, alignTrace** phone, alignTrace** model,
                                      std::int32_t* score, std::int32_t* ratio, std::uint8_t garbageMode) {
  if (word) *word = nullptr;
  if (phone) *phone = nullptr;
  if (model) *model = nullptr;
  if (!d || !score) return 0;
  const searchfC* c = d->search;
  const auto states = static_cast<std::uint32_t>(c->stateCount);
  const std::uint32_t cum = cumulativeBefore(d, d->frame);

  // A negative score asks for the paths below it; it is absolute, the copies'
  // scores are relative to the cumulative renormalisation.
  std::int32_t bound = kResultBound;
  const bool mark = *score == 0;
  // With a total of -100, a request of -130 becomes a bound of -30 on the relative scores. Passing
  // back the score of the last result therefore asks for the next lower one.
  if (*score < 0) bound = wrapSub32(*score, static_cast<std::int32_t>(cum));

  bool found = false;
  std::int32_t best = 0;
  std::uint32_t bestExit = 0;
  std::uint16_t bestCopy = 0;
  std::uint16_t wordLabel = kNoLevelLabel, phoneLabel = kNoLevelLabel;
  for (std::uint16_t i = 0; i < c->exitCount; ++i) {
    const std::uint32_t x = c->exitStates[i];
    if (!isActive(d->copies[0].entryFrames[x])) continue;
    const Neighbours n = neighboursOf(c, x);
    std::uint16_t w = kNoLevelLabel, p = kNoLevelLabel;  // the last word and the last markup name
    for (std::uint32_t j = 0; j < n.succCount; ++j) {
      if (n.succs[j] < states) continue;
      const auto name = static_cast<std::uint16_t>(n.succs[j] - states);
      if (name < c->wordCount) {
        w = name;
      } else {
        p = name;
      }
    }
    // An exit state that leads to no word cannot give a result.
    if (w == kNoLevelLabel) continue;
    for (std::uint16_t k = 0; k < d->nbest; ++k) {
      if (!isActive(d->copies[k].entryFrames[x])) break;
      const std::int32_t s = d->copies[k].scores[x];
      if (s >= bound || (found && s <= best)) continue;
      found = true;
      best = s;
      bestExit = x;
      bestCopy = k;
      wordLabel = w;
      phoneLabel = p;
    }
  }
  if (!found) return 0;
  // This overwrites the token's score in the live arrays, so from here on the path's score is
  // taken from best.
  if (mark) d->copies[bestCopy].scores[bestExit] = kResultTaken;
  *score = wrapAdd32(best, static_cast<std::int32_t>(cum));

  // Names are recorded only when a token leaves a state. The chosen token is still in its exit
  // state, so its last word has no node yet, and its label is passed to the traceback separately;
  // the phone and model labels are added the same way.
  std::uint16_t labels[kAlignLevels] = {wordLabel, kNoLevelLabel, kNoLevelLabel, kNoLevelLabel};
  if (phone && (d->levelBits & kLevelPhones)) labels[kAlignPhone] = phoneLabel;
  if (model && (d->levelBits & kLevelModels) && d->names) labels[kAlignModel] = amodelOf(c, bestExit).model;
  // Frames before the first renormalisation carried no speech scores.
  std::uint16_t first = 0;
  for (std::uint16_t f = 0; f < d->frame; ++f) {
    if (d->cumulative[f] != 0) {
      first = f;
      break;
    }
  }
  alignTrace* out[kAlignLevels] = {};
  const std::uint32_t count =
      HistoryB_traceback(d->history, readBackPointer(d->copies[bestCopy], bestExit, false), labels, out, first,
                         d->frame, d->cumulative, d->frame, static_cast<std::uint32_t>(best));
  labelSearchNames(c, out[kAlignWord]);
  labelSearchNames(c, out[kAlignPhone]);
  labelModels(d, out[kAlignModel]);

  if (ratio) {
    // The garbage total covers the whole input up to now, and the path's score compared with it is
    // the absolute one set above.
    const std::int32_t garbage = GeneralSearch_sumFrameScores(d, 0, d->frame);
    *ratio = d->frameGarbage ? garbageRatio(garbage, *score) : *score;
  }
  if (garbageMode == kGarbageRelabel || garbageMode == kGarbageRatio) {
    const auto sum = [d](auto from, auto to) { return GeneralSearch_sumFrameScores(d, from, to); };
    applyGarbageMode(out[kAlignWord], garbageMode, "*garbage", sum);
    applyGarbageMode(out[kAlignPhone], garbageMode, ".garbage", sum);
  }

  // Levels handed out belong to the caller. The word level is traced even when it was not asked
  // for, and is then freed here.
  if (word) {
    *word = out[kAlignWord];
  } else {
    freeAlignmentLevel(out[kAlignWord]);
  }
  if (phone) *phone = out[kAlignPhone];
  if (model) *model = out[kAlignModel];
  freeAlignmentLevel(out[kAlignFourth]);
  return count;
}

}  // namespace kvr
