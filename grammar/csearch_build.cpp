/*
 * Turns a word graph into the flat, index-linked arrays of a searchfC. buildCompiledSearch drives
 * the phases over one shared Compiling object: the graph is checked, the networks get their model
 * offsets, states are reduced to shared amodel entries, nodes are numbered, and then neighbour
 * lists and names are written. Phrase-spotting data comes next because it still needs entries and
 * exits as graph node indices, which the last phase replaces by state indices before validating.
 * Around this core, some functions reshape a graph for enrollment before compilation, and others
 * edit a compiled search or a clone of it through the same link layout.
 */
#include "grammar/csearch_build.h"

#include <cmath>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"
#include "grammar/amexpand.h"
#include "grammar/determinise.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "grammar/order.h"

namespace kvr {

namespace {

// Bounds the amodel entries of a search: indices run from 0 to 65533, so a state can hold its
// entry in 16 bits.
constexpr std::uint16_t kMaxAmodels = 65534;
constexpr std::uint32_t kUnnumbered = 0xFFFFFFFFu;
constexpr float kLnOneIn100000 = -11.512925f;  // ln 0.00001: garbage value 100 is one in 100000

// A state is a node with no flag at all. A node with both the named and the phone flag counts as a
// word, so the three tests never overlap.
bool isState(const usearch_node5& n) { return n.flags == 0; }
bool isWordNode(const usearch_node5& n) { return (n.flags & kNodeNamed) != 0; }
bool isPhoneNode(const usearch_node5& n) { return (n.flags & (kNodePhone | kNodeNamed)) == kNodePhone; }

// Looks one step ahead only. The node test comes first because a successor may be a boundary
// entry, which must not be used as an index.
bool leadsToWord(const usearch_graph5* g, const usearch_node5& n) {
  for (std::uint32_t i = 0; i < n.succCount; ++i)
    if (graph_isNode(g, n.succ[i]) && isWordNode(g->nodes[n.succ[i]])) return true;
  return false;
}

// The pool string at offset, or NULL when it is not a terminated string there.
const char* graphString(const usearch_graph5* g, std::uint32_t offset) {
  // The offset is compared first so that poolSize - offset cannot wrap. The memchr then guarantees
  // that a later strlen or strcmp ends inside the pool.
  if (offset >= g->poolSize || !std::memchr(g->pool + offset, 0, g->poolSize - offset)) return nullptr;
  return g->pool + offset;
}

// The range is symmetric, so -32768 never results: -40000 becomes -32767 and 40000 becomes 32767.
std::int16_t clampScore(std::int32_t v) {
  return static_cast<std::int16_t>(v < -32767 ? -32767 : v > 32767 ? 32767 : v);
}

// The stored 16 bits are read as signed before the division. With a framePeriod of 10, a value of
// 30 gives 3 frames and 5000 gives 500, which is capped to 255. The result can be 0; the caller
// raises it to 1.
std::uint8_t framesOf(std::uint16_t ms, float framePeriod) {
  const float q = static_cast<float>(static_cast<std::int16_t>(ms)) / framePeriod;
  return static_cast<std::uint8_t>(satRound<std::uint16_t>(q) > 255 ? 255 : satRound<std::uint16_t>(q));
}

// The pieces of a search that grow while it is built.
struct Growing {
  // One array for the lists of all states: a state's predecessors come first, directly followed by
  // its successors, and stateLinks holds where they start.
  Owned<std::uint32_t[]> links;
  std::uint32_t linkCount = 0, linkCapacity = 0;
  Owned<char[]> pool;
  std::uint32_t poolSize = 0;
};

// Capacity doubles from 64, so it usually exceeds linkCount; finish() trims the array before
// handing it to the search.
void pushLink(Growing& b, std::uint32_t v) {
  if (b.linkCount == b.linkCapacity) {
    b.linkCapacity = b.linkCapacity ? 2 * b.linkCapacity : 64;
    ownRealloc(b.links, std::uint64_t{b.linkCapacity} * sizeof(std::uint32_t));
  }
  b.links[b.linkCount++] = v;
}

// Copies the name with its NUL and returns an offset instead of a pointer, since a later call may
// move the pool.
std::uint32_t pushName(Growing& b, const char* name) {
  const std::uint32_t at = b.poolSize;
  const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(name)) + 1;
  ownRealloc(b.pool, std::uint64_t{b.poolSize} + length);
  std::memcpy(b.pool.get() + at, name, length);
  b.poolSize += length;
  return at;
}

// Lists one side of state `node` (final index `self`): a boundary entry puts
// the node into `ends` once, real neighbours are appended by final index, and
// a single neighbour at index `implicit` is left implicit. The count to store.
std::uint16_t listNeighbours(Growing& b, const std::uint32_t* list, std::uint32_t count,
                             const std::uint32_t* finalIndex, std::uint32_t n, std::uint32_t implicit,
                             std::uint32_t node, std::uint32_t* ends, std::uint16_t* endCount) {
  // Remembered so that the real neighbours can be counted at the end; boundary entries add no link
  // and are not part of the count.
  const std::uint32_t start = b.linkCount;
  bool ended = false;
  for (std::uint32_t k = 0; k < count; ++k) {
    // An index of n or more is a boundary entry. A state with several of them still goes into ends
    // once, which matches how numberNodes counts entries and exits to size those arrays. What is
    // stored is the graph node index, not the final index.
    if (list[k] >= n) {
      if (!ended) ends[(*endCount)++] = node;
      ended = true;
      continue;
    }
    pushLink(b, finalIndex[list[k]]);
  }
  const std::uint32_t listed = b.linkCount - start;
  // The pushed link is taken back and the marker stored in place of a count. For example, a state
  // with final index 5 whose one real predecessor has index 6 needs no link. Readers must test for
  // the marker before using the count as a length.
  if (listed == 1 && b.links[start] == implicit) {
    --b.linkCount;
    return kImplicitNeighbour;
  }
  return static_cast<std::uint16_t>(listed);
}

// Marks every node with the parity of its depth in a walk from start that
// follows successors, then predecessors; unreached nodes get 0.
void markParity(usearch_graph5* g, std::uint32_t start) {
  // Uses an explicit stack, so a long graph does not deepen the call stack. Nodes are marked
  // visited when pushed, hence pushed at most once, and n stack slots are enough.
  const std::uint32_t n = g->nodeCount;
  std::uint8_t* visited = DBAllocArray<std::uint8_t>(n);
  std::uint32_t* stack = DBAllocArray<std::uint32_t>(n);
  std::uint32_t top = 0;
  for (std::uint32_t i = 0; i < n; ++i) g->nodes[i].mark = 0;
  visited[start] = 1;
  stack[top++] = start;
  while (top) {
    const std::uint32_t x = stack[--top];
    // The start has parity 0, the nodes first reached from it 1, those reached from these 0 again.
    // It is the depth in this walk, not the shortest distance, so two linked nodes can share a
    // parity where the graph has an odd cycle.
    const std::uint32_t other = 1 - g->nodes[x].mark;
    for (int side = 0; side < 2; ++side) {
      const usearch_node5& node = g->nodes[x];
      const std::uint32_t* list = side == 0 ? node.succ : node.pred;
      const std::uint32_t count = side == 0 ? node.succCount : node.predCount;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t y = list[i];
        if (y >= n || visited[y]) continue;
        visited[y] = 1;
        g->nodes[y].mark = other;
        stack[top++] = y;
      }
    }
  }
  DBFree(visited);
  DBFree(stack);
}

// The name of a non-state node, or NULL with the status set.
const char* nodeName(const usearch_graph5* g, const usearch_node5& n, const nn_descript3* const* names,
                     std::uint16_t netCount, ErrorStatus* status) {
  // For a word node the id is an offset into the graph's string pool.
  if (isWordNode(n)) {
    const char* s = graphString(g, n.id);
    if (!s) ErrorStatus_set(status, kStatusInternal3, "markup1");
    return s;
  }
  // For a phone node the id counts through the phones and then the maps of its network: with 40
  // phones, id 42 is maps[2]. A phone node whose network number is out of range falls through to
  // the last error.
  if (isPhoneNode(n) && n.model < netCount) {
    const nn_descript3* nm = names[n.model];
    const char* s = nullptr;
    if (n.id < nm->nPhones)
      s = Descript3_unitName(nm, nm->phones[n.id].nameOffset);
    else if (n.id - nm->nPhones < nm->nMaps)
      s = Descript3_unitName(nm, nm->maps[n.id - nm->nPhones].nameOffset);
    if (!s) ErrorStatus_set(status, kStatusInternal3, "markup2");
    return s;
  }
  ErrorStatus_set(status, kStatusInternal3, "markup3");
  return nullptr;
}

// "nota#w" names word w: the map of every word to itself, or to the word its
// "nota#" name refers to. False with status 31 for a missing base word.
bool fillNotaMap(searchfC* s, ErrorStatus* status) {
  // Relies on the word names filling the first wordCount entries of nameOffsets, and on the name
  // pool having been handed to the search already.
  if (s->wordCount == 0) return true;
  s->notaMapCount = s->wordCount;
  s->notaMap = DBAllocArray<std::uint16_t>(s->wordCount);
  static const char kNota[] = "nota#";
  for (std::uint16_t k = 0; k < s->wordCount; ++k) {
    const char* name = s->namePool + s->nameOffsets[k];
    s->notaMap[k] = k;
    if (std::strncmp(name, kNota, sizeof kNota - 1) != 0) continue;
    const char* base = name + sizeof kNota - 1;
    // 0xFFFF can stand for "not found" because numberNodes allows at most 0xFFFF names, so the
    // highest word index is 0xFFFE. The first match wins when a name occurs twice. With the words
    // "yes" and "nota#yes" the map becomes 0, 0.
    std::uint16_t found = 0xFFFF;
    for (std::uint16_t j = 0; j < s->wordCount && found == 0xFFFF; ++j)
      if (std::strcmp(s->namePool + s->nameOffsets[j], base) == 0) found = j;
    if (found == 0xFFFF) {
      ErrorStatus_set(status, kStatusNotaBaseMissing, "%s", name);
      return false;
    }
    s->notaMap[k] = found;
  }
  return true;
}

// Lists entry states in decreasing index order, as the decoders expect, with
// their entry scores: recurrent entry states take low ascending indices, so
// node order alone does not give it.
void sortEntries(searchfC* s) {
  // An insertion sort that moves a score along with its state, so the two arrays stay parallel. It
  // has to run on final state indices, not on graph node indices.
  for (std::uint32_t i = 1; i < s->entryCount; ++i)
    for (std::uint32_t j = i; j > 0 && s->entryStates[j - 1] < s->entryStates[j]; --j) {
      const std::uint32_t t = s->entryStates[j];
      s->entryStates[j] = s->entryStates[j - 1];
      s->entryStates[j - 1] = t;
      if (s->entryScores) {
        const std::int16_t v = s->entryScores[j];
        s->entryScores[j] = s->entryScores[j - 1];
        s->entryScores[j - 1] = v;
      }
    }
}

// Flags a model of the names object: a tied one as its source; extra and
// boundary models flag nothing.
void flagModel(std::uint8_t* flagged, const nn_descript3* names, std::uint16_t m) {
  // flagged has nBase entries, so a number from nBase upwards must be translated before use. With
  // nBase 100, model 103 is tied model 3 and flags tiedSource[3].
  if (m < names->nBase) {
    flagged[m] = 1;
  } else if (m - names->nBase < names->nTied) {
    const std::uint16_t src = names->tiedSource[m - names->nBase];
    if (src < names->nBase) flagged[src] = 1;
  }
}

}  // namespace

// Reduces the states to distinct combinations of model, score and duration limits and returns an
// array with the entry index per graph node, which the caller owns. The slots of word and phone
// nodes carry no meaning. netModelOffsets must be filled beforehand. On failure the result is NULL
// with the status set, and entries already added stay in the search.
std::uint16_t* buildCompiledSearchStates(searchfC* search, const usearch_graph5* g, const nn_descript3* const* names,
                                         std::uint16_t netCount, bool spotting, ErrorStatus* status, float wordPenalty,
                                         float framePeriod) {
  const std::uint32_t n = g->nodeCount;
  std::uint16_t* entryOf = DBAllocArray<std::uint16_t>(n ? n : 1);
  // Starting from the existing count lets the function extend a search that already has entries;
  // those are reused by the lookup below too.
  std::uint32_t capacity = search->amodelCount;
  const bool garbageRef = (search->flags & kSearchGarbageRef) != 0;
  const std::int32_t penalty = satRound<std::int16_t>(double{wordPenalty} * 32.0);  // floor(32 x + 0.5)
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& node = g->nodes[i];
    if (!isState(node)) continue;
    // node.model selects the network here, so it is checked before it indexes names and
    // netModelOffsets.
    if (node.model >= netCount) {
      ErrorStatus_set(status, kStatusModelMissing, "acousticmodel %u", node.model);
      DBFree(entryOf);
      return nullptr;
    }
    const nn_descript3* nm = names[node.model];
    // Durations in frames, 1..255, the maximum at least the minimum.
    std::uint8_t lo = framesOf(node.values[kNodeMinDur], framePeriod);
    // A minimum that rounds to 0 frames becomes 1, and the maximum is then pulled up to it, so a
    // state with no durations set gets 1 and 1.
    if (lo == 0) lo = 1;
    std::uint8_t hi = framesOf(node.values[kNodeMaxDur], framePeriod);
    if (hi < lo) hi = lo;
    // Score, 1/32 natural-log units.
    std::int32_t score;
    // In general search a score of -10 becomes -320. Values below -29999 become the fixed -30000
    // and are not multiplied, which would take them to the clamp limit of -32767.
    if (!spotting) {
      const std::int16_t v = static_cast<std::int16_t>(node.values[kNodeScore]);
      score = v < -29999 ? -30000 : 32 * std::int32_t{v};
    } else if (!garbageRef) {
      const float g32 = 32.0f * static_cast<float>(static_cast<std::int16_t>(node.values[kNodeGarbage]));
      score = static_cast<std::int32_t>(std::floor(static_cast<double>(g32 * kLnOneIn100000) / 100.0 + 0.5)) >> 5;
    } else {
      score = static_cast<std::int16_t>(node.values[kNodePrior]);
    }
    // Applies just to states with a word as direct successor, and before clamping, so that the sum
    // saturates instead of wrapping.
    if (leadsToWord(g, node)) score += penalty;
    const std::int16_t finalScore = clampScore(score);
    // The model over all networks: base and tied models by their network's
    // offset, extra models after the last network's base models.
    const std::uint32_t x = node.id;
    // With two networks of 100 and 50 base models the offsets are 0 and 100: base model 7 of the
    // second network is 107, and a tied model takes its source's number. Extra model 2 is 100 + 50
    // + 2 = 152 from either network, which is why setNetworks insists on equal extra counts.
    std::uint16_t model;
    const std::uint16_t offset = search->netModelOffsets[node.model];
    if (x < nm->nBase) {
      model = static_cast<std::uint16_t>(offset + x);
    } else if (x - nm->nBase < nm->nTied) {
      model = static_cast<std::uint16_t>(offset + nm->tiedSource[x - nm->nBase]);
    } else if (x - nm->nBase - nm->nTied < nm->nExtra) {
      model = static_cast<std::uint16_t>(search->netModelOffsets[netCount - 1] + names[netCount - 1]->nBase +
                                         (x - nm->nBase - nm->nTied));
    } else {
      ErrorStatus_set(status, kStatusModelMissing, "%s",
                      Descript3_modelName(nm, x) ? Descript3_modelName(nm, x) : "model");
      DBFree(entryOf);
      return nullptr;
    }
    // A linear search for an entry equal in all four fields. Ending at amodelCount means none was
    // found, and that value is also the index the new entry receives.
    std::uint32_t e = 0;
    while (e < search->amodelCount) {
      const usearch_amodel& a = search->amodels[e];
      if (a.model == model && a.score == finalScore && a.minDur == lo && a.maxDur == hi) break;
      ++e;
    }
    if (e == search->amodelCount) {
      if (search->amodelCount >= kMaxAmodels) {
        ErrorStatus_set(status, kStatusSizeOverflow, "65535");
        DBFree(entryOf);
        return nullptr;
      }
      if (search->amodelCount == capacity) {
        capacity = capacity ? 2 * capacity : 32;
        search->amodels =
            static_cast<usearch_amodel*>(DBRealloc(search->amodels, std::uint64_t{capacity} * sizeof(usearch_amodel)));
      }
      search->amodels[search->amodelCount++] = usearch_amodel{lo, hi, model, finalScore};
    }
    entryOf[i] = static_cast<std::uint16_t>(e);
  }
  // Gives back the unused capacity. An empty table is left alone.
  if (search->amodelCount)
    search->amodels = static_cast<usearch_amodel*>(
        DBRealloc(search->amodels, std::uint64_t{search->amodelCount} * sizeof(usearch_amodel)));
  return entryOf;
}

namespace {

// Whether local model x is the middle part of a phone of names (phones tried
// in order).
bool isInnerModel(const nn_descript3* names, std::uint32_t x) {
  // The block size is computed in 64 bits so that i + block cannot wrap. With 3 phones a block is
  // 9, and in a table of 27 the positions 9 to 17 are the middle part: 17 + 9 is below 27, 18 + 9
  // is not.
  const std::uint64_t block = std::uint64_t{names->nPhones} * names->nPhones;
  for (std::uint16_t p = 0; p < names->nPhones; ++p) {
    const nn_triphone& t = names->phones[p];
    if (t.nPositions) {
      const std::uint32_t i = triphone_firstTableIndex(&t, x);
      if (i < t.tableLen && block <= i && i + block < t.tableLen) return true;
    } else if (t.midModel == x && t.nLeft && t.nRight) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Adds edges that lead from the predecessors of a middle state straight to its successor states,
// so a path may leave the middle state out. The state and its own edges stay. With a NULL graph or
// no networks nothing happens.
void graph_bypassInnerStates(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t count) {
  if (!g || !names || count == 0) return;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    if (!isState(g->nodes[i])) continue;
    // The network of the model, and its index there.
    std::uint32_t x = g->nodes[i].id;
    // Here the id is taken as counting over the base models of successive networks: with 100 in
    // the first, id 107 becomes model 7 of the second. The last network is not subtracted, so
    // larger ids remain with it.
    std::uint16_t k = 0;
    while (k + 1 < count && names[k] && x >= names[k]->nBase) x -= names[k++]->nBase;
    if (!names[k] || !isInnerModel(names[k], x)) continue;
    const usearch_node5& n = g->nodes[i];
    if (n.predCount == 0 || n.succCount == 0) continue;
    bool boundary = false;
    for (std::uint32_t j = 0; j < n.predCount; ++j) boundary |= n.pred[j] >= g->nodeCount;
    for (std::uint32_t j = 0; j < n.succCount; ++j) boundary |= n.succ[j] >= g->nodeCount;
    // Beyond a boundary entry there is no node an edge could join, so states at the start or end
    // of the graph are not bypassed.
    if (boundary) continue;
    for (std::uint32_t a = 0; a < g->nodes[i].predCount; ++a)
      for (std::uint32_t b = 0; b < g->nodes[i].succCount; ++b) {
        // Indices and counts are read afresh from the graph on each turn because graph_addEdge
        // changes neighbour lists while the loops run. Word and phone successors get no bypass
        // edge.
        const std::uint32_t p = g->nodes[i].pred[a], t = g->nodes[i].succ[b];
        if (isState(g->nodes[t])) graph_addEdge(g, p, t, 0);
      }
  }
}

// The bypass edges can give a node equivalent successors again, so determinising and minimising
// are repeated after them. Ordering comes last because the earlier steps change the graph. A
// return of 0 from a later step leaves the graph already altered.
int graph_optimiseForEnrollment(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t count) {
  if (!g || !names || count == 0) return 0;
  if (graph_determinise(g) != 1) return 0;
  graph_minimisePartition(g);
  graph_bypassInnerStates(g, names, count);
  if (graph_determinise(g) != 1) return 0;
  graph_minimisePartition(g);
  graph_orderNodes(g, 0);
  return 1;
}

// Moves one word arc to the front of a state's successor list, so a reader finds it without
// scanning. Works in place and needs links and stateLinks to be complete.
void compiledSearchWordArcsFirst(searchfC* s) {
  if (!s) return;
  const std::uint32_t wordEnd = s->stateCount + s->wordCount;
  for (std::uint32_t i = 0; i < s->stateCount; ++i) {
    // An implicit successor has the index just below the state's own, so it is a state and never a
    // word.
    if (s->stateSuccCount[i] == kImplicitNeighbour) continue;
    // An implicit predecessor occupies no link, so the successors then begin right at the state's
    // offset.
    const std::uint32_t preds = s->statePredCount[i] == kImplicitNeighbour ? 0 : s->statePredCount[i];
    std::uint32_t* list = s->links + (s->stateLinks[i] & kLinkOffsetMask) + preds;
    // With 10 states and 2 words, the list 4, 7, 11 becomes 11, 7, 4. Indices from wordEnd upwards
    // are other names and are not moved. The loop stops after one swap.
    for (std::uint32_t j = 1; j < s->stateSuccCount[i]; ++j)
      if (list[j] >= s->stateCount && list[j] < wordEnd) {
        const std::uint32_t t = list[0];
        list[0] = list[j];
        list[j] = t;
        break;
      }
  }
}

// Marks the states whose model belongs to none of the listed phones. The list is separated by
// spaces and unknown names are skipped; a NULL or empty list marks every state. Marks are only
// added, so those of an earlier call stay.
int markCompiledSearchPhones(searchfC* s, const nn_descript3* names, const char* phoneList) {
  if (!s || !names) return 0;
  std::uint8_t* flagged = DBAllocArray<std::uint8_t>(names->nBase ? names->nBase : 1);
  s->flags |= kSearchPhoneMarks;
  for (const char* p = phoneList; p && *p;) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    const std::size_t length = static_cast<std::size_t>(end - p);
    for (std::uint16_t k = 0; length && k < names->nPhones; ++k) {
      const char* name = Descript3_unitName(names, names->phones[k].nameOffset);
      if (!name || std::strlen(name) != length || std::strncmp(name, p, length) != 0) continue;
      const nn_triphone& t = names->phones[k];
      // A phone keeps its models either in one position table or as left, right and middle models;
      // both forms can have empty places marked kNoModel.
      if (t.nPositions) {
        for (std::uint32_t i = 0; i < t.tableLen; ++i)
          if (t.table[i] != kNoModel) flagModel(flagged, names, t.table[i]);
      } else {
        for (std::uint16_t i = 0; i < t.nLeft; ++i)
          if (t.leftModels[i] != kNoModel) flagModel(flagged, names, t.leftModels[i]);
        for (std::uint16_t i = 0; i < t.nRight; ++i)
          if (t.rightModels[i] != kNoModel) flagModel(flagged, names, t.rightModels[i]);
        if (t.midModel != kNoModel) flagModel(flagged, names, t.midModel);
      }
      break;
    }
    p = end;
  }
  // Amodel numbers run over all networks while flagged covers the base models of one names object,
  // so higher numbers, extra models included, count as outside.
  for (std::uint32_t i = 0; i < s->stateCount; ++i) {
    const std::uint16_t m = s->amodels[s->stateAmodel[i]].model;
    if (m >= names->nBase || !flagged[m]) s->stateLinks[i] |= kLinkOutsidePhones;
  }
  DBFree(flagged);
  return 1;
}

// Returns a clone, owned by the caller, in which words are reached from exit states only and carry
// the new name. The source search is not changed. NULL arguments give NULL.
searchfC* cloneCompiledSearchAddWord(const searchfC* search, const char* name) {
  if (!search || !name) return nullptr;
  searchfC* s = cloneCompiledSearch(search);
  const std::uint32_t wordEnd = s->stateCount + s->wordCount;
  auto isExit = [&](std::uint32_t state) {
    for (std::uint32_t e = 0; e < s->exitCount; ++e)
      if (s->exitStates[e] == state) return true;
    return false;
  };
  for (std::uint32_t i = 0; i < s->stateCount; ++i) {
    if (s->stateSuccCount[i] == kImplicitNeighbour) continue;
    const std::uint32_t preds = s->statePredCount[i] == kImplicitNeighbour ? 0 : s->statePredCount[i];
    std::uint32_t* list = s->links + (s->stateLinks[i] & kLinkOffsetMask) + preds;
    if (!isExit(i)) {
      // The last successor is moved into the freed place, so j stays put to examine it next. This
      // changes the order of the list, and the shortened list leaves unused links behind it in the
      // array.
      for (std::uint32_t j = 0; j < s->stateSuccCount[i];) {
        if (list[j] >= s->stateCount && list[j] < wordEnd)
          list[j] = list[--s->stateSuccCount[i]];
        else
          ++j;
      }
      continue;
    }
    for (std::uint32_t j = 0; j < s->stateSuccCount[i]; ++j) {
      if (list[j] < s->stateCount || list[j] >= wordEnd) continue;
      // The new name is appended and the word's offset redirected to it. The old name remains in
      // the pool, so offsets of other names stay valid.
      const std::uint32_t at = s->namePoolSize;
      const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(name)) + 1;
      s->namePool = static_cast<char*>(DBRealloc(s->namePool, std::uint64_t{at} + length));
      std::memcpy(s->namePool + at, name, length);
      s->namePoolSize += length;
      s->nameOffsets[list[j] - s->stateCount] = at;
    }
  }
  return s;
}

namespace {

// One compilation as its phases go; the search and the scratch arrays are
// freed on every way out, and the search is handed out at the end.
struct Compiling {
  Compiling(usearch_graph5* graph, const nn_descript3* const* n, std::uint16_t nets, const CompileOptions& options,
            ErrorStatus* s)
      : g(graph), names(n), netCount(nets), o(options), status(s) {}

  usearch_graph5* g;
  const nn_descript3* const* names;
  std::uint16_t netCount;
  const CompileOptions& o;
  ErrorStatus* status;
  // Reads g while the object is being built, so buildCompiledSearch must turn away a NULL graph
  // first. g and o are declared before the members initialised from them.
  std::uint32_t n = g->nodeCount;
  bool spotting = o.spotBase != kGeneralSearch;
  Owned<searchfC, destroyCompiledSearch> s{DBNew<searchfC>()};
  Owned<std::uint16_t[]> entryOf;       // per node its amodel entry (buildCompiledSearchStates)
  Owned<std::uint32_t[]> finalIndex;    // per node its state or name index
  std::uint32_t states = 0, entries = 0, exits = 0;
  Growing b;

  // Returns false so that a phase can report an error and leave in one statement.
  bool fail(std::int32_t code, const char* detail = "") {
    ErrorStatus_set(status, code, "%s", detail);
    return false;
  }
};

// Arguments and graph: some networks' names objects, and a start node (the
// first node with a start entry), whose walk then marks the parity of every
// node.
bool checkGraph(Compiling& c) {
  if (!c.g || !c.names || c.netCount == 0) return c.fail(kStatusParameter);
  for (std::uint16_t i = 0; i < c.netCount; ++i)
    if (!c.names[i]) return c.fail(kStatusParameter);
  if (c.n == 0) return c.fail(kStatusEmptyGraph);
  // kUnnumbered doubles as "no start found yet". Without a boundary predecessor anywhere no path
  // could enter the graph, and it is treated as empty.
  std::uint32_t start = kUnnumbered;
  for (std::uint32_t i = 0; i < c.n; ++i) {
    c.g->nodes[i].mark = 0;
    for (std::uint32_t k = 0; k < c.g->nodes[i].predCount && start == kUnnumbered; ++k)
      if (c.g->nodes[i].pred[k] >= c.n) start = i;
  }
  if (start == kUnnumbered) return c.fail(kStatusEmptyGraph);
  markParity(c.g, start);
  return true;
}

// The networks: their signatures and model offsets; every names object must
// have as many extra models as the first.
bool setNetworks(Compiling& c) {
  searchfC* s = c.s.get();
  const nn_descript3* const* names = c.names;
  s->netCount = c.netCount;
  s->framePeriod = c.o.framePeriod;
  s->flags = c.o.flags;
  s->netModelOffsets = DBAllocArray<std::uint16_t>(c.netCount);
  s->namesCrcs = DBAllocArray<std::uint32_t>(c.netCount);
  // Extra models are counted once, base models per network: 100 and 50 base models with 3 extra
  // ones give 153, and the extra ones take 150 to 152.
  std::uint32_t models = names[0]->nExtra;
  for (std::uint16_t i = 0; i < c.netCount; ++i) {
    s->namesCrcs[i] = Descript3_crc(names[i]);
    if (i) s->netModelOffsets[i] = static_cast<std::uint16_t>(s->netModelOffsets[i - 1] + names[i - 1]->nBase);
    models += names[i]->nBase;
    if (names[i]->nExtra != names[0]->nExtra) {
      ErrorStatus_set(c.status, kStatusNetsDiffer, "%d", i);
      return false;
    }
  }
  s->modelCount = static_cast<std::uint16_t>(models);
  return true;
}

// The numbering: recurrent states (a predecessor at the same or a later
// position) first, the other states after them in reverse, then the word
// names and the other names; the state tables sized for it.
bool numberNodes(Compiling& c) {
  const usearch_graph5* g = c.g;
  const std::uint32_t n = c.n;
  // Two passes share this array: the first stores 1 for a recurrent state and 0 for another, the
  // second replaces that flag by the final index.
  c.finalIndex = ownArray<std::uint32_t>(n);
  std::uint32_t recurrent = 0, words = 0, names = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& node = g->nodes[i];
    if (!isState(node)) {
      words += isWordNode(node);
      ++names;
      continue;
    }
    ++c.states;
    bool isEntry = false, isExit = false, isRecurrent = false;
    for (std::uint32_t k = 0; k < node.predCount; ++k) {
      if (node.pred[k] >= n) {
        isEntry = true;
      } else {
        // The comparison includes equality, so a state with a loop to itself is recurrent.
        isRecurrent |= node.pred[k] >= i;
      }
    }
    for (std::uint32_t k = 0; k < node.succCount; ++k) isExit |= node.succ[k] >= n;
    c.entries += isEntry;
    c.exits += isExit;
    recurrent += isRecurrent;
    c.finalIndex[i] = isRecurrent ? 1u : 0u;  // refined below
  }
  const std::uint32_t states = c.states;
  // These counts go into 16-bit fields. Rejecting zero states also keeps states - 1 below from
  // wrapping.
  if (states == 0 || names > 0xFFFF || c.entries > 0xFFFF || c.exits > 0xFFFF)
    return c.fail(states == 0 ? kStatusEmptyGraph : kStatusSizeOverflow);
  // For three states in graph order where just the second loops, the second becomes 0, the first 2
  // and the third 1. Numbering the others downwards puts the predecessor in a simple chain at the
  // next higher index, the case listNeighbours leaves implicit. Names follow the states, words
  // before the rest.
  std::uint32_t nextRecurrent = 0, nextOther = states - 1, nextWord = 0, nextName = words;
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& node = g->nodes[i];
    if (isState(node))
      c.finalIndex[i] = c.finalIndex[i] ? nextRecurrent++ : nextOther--;
    else
      c.finalIndex[i] = states + (isWordNode(node) ? nextWord++ : nextName++);
  }
  searchfC* s = c.s.get();
  s->stateCount = states;
  s->recurrentCount = recurrent;
  s->wordCount = static_cast<std::uint16_t>(words);
  s->nameCount = static_cast<std::uint16_t>(names);
  s->stateAmodel = DBAllocArray<std::uint16_t>(states);
  s->stateSuccCount = DBAllocArray<std::uint16_t>(states);
  s->statePredCount = DBAllocArray<std::uint16_t>(states);
  s->stateLinks = DBAllocArray<std::uint32_t>(states);
  if (c.entries) s->entryStates = DBAllocArray<std::uint32_t>(c.entries);
  if (c.exits) s->exitStates = DBAllocArray<std::uint32_t>(c.exits);
  if (names) s->nameOffsets = DBAllocArray<std::uint32_t>(names);
  return true;
}

// Lists, names, entries and exits, node by node (entries and exits as graph
// node indices until finish()).
bool listNodes(Compiling& c) {
  const usearch_graph5* g = c.g;
  searchfC* s = c.s.get();
  const std::uint32_t* finalIndex = c.finalIndex.get();
  for (std::uint32_t i = 0; i < c.n; ++i) {
    const usearch_node5& node = g->nodes[i];
    if (!isState(node)) {
      const char* name = nodeName(g, node, c.names, c.netCount, c.status);
      if (!name) return false;
      s->nameOffsets[finalIndex[i] - c.states] = pushName(c.b, name);
      continue;
    }
    // Neighbour counts are stored in 16 bits, so longer lists are refused before they are
    // narrowed.
    if (node.succCount > 0xFFFF || node.predCount > 0xFFFF) return c.fail(kStatusTooManyLinks);
    const std::uint32_t self = finalIndex[i];
    s->stateAmodel[self] = c.entryOf[i];
    // The low bits hold the offset of the state's first link and bit 31 its parity, which is why
    // readers mask with kLinkOffsetMask.
    s->stateLinks[self] = c.b.linkCount | (node.mark & 1u) << 31;
    // Predecessors must be listed before successors, since readers find the successors by skipping
    // the predecessor count.
    s->statePredCount[self] =
        listNeighbours(c.b, node.pred, node.predCount, finalIndex, c.n, self + 1, i, s->entryStates, &s->entryCount);
    // For state 0 the implicit index wraps to 0xFFFFFFFF, which matches no final index, so its
    // successor is written out.
    s->stateSuccCount[self] =
        listNeighbours(c.b, node.succ, node.succCount, finalIndex, c.n, self - 1, i, s->exitStates, &s->exitCount);
    // Checked after each state, so the offset stored for the next one still fits under the mask.
    if (c.b.linkCount > kLinkOffsetMask) return c.fail(kStatusSizeOverflow, "links");
  }
  s->namePoolSize = c.b.poolSize;
  s->namePool = c.b.pool.release();
  return true;
}

// Phrase-spotting data: the nota map, one entry score per entry (or, with
// garbage reference scoring, the word-successor marks under one garbage
// value) and the exit weights when an exit has one.
bool addSpottingData(Compiling& c) {
  const usearch_graph5* g = c.g;
  searchfC* s = c.s.get();
  // Needs the names that listNodes has just moved into the search.
  if (!fillNotaMap(s, c.status)) return false;
  s->entryScoreCount = s->entryCount;
  if (s->entryCount) s->entryScores = DBAllocArray<std::int16_t>(s->entryCount);
  if (!(c.o.flags & kSearchGarbageRef)) {
    for (std::uint16_t e = 0; e < s->entryCount; ++e) {
      const usearch_node5& node = g->nodes[s->entryStates[e]];
      // The sum is cut back to 16 signed bits, so a negative prior stored as unsigned works: base
      // 100 and a prior of -20, held as 65516, add up to 65616, which becomes 80.
      s->entryScores[e] = static_cast<std::int16_t>(static_cast<std::uint16_t>(c.o.spotBase) + node.values[kNodePrior]);
      if (node.values[kNodeGarbage] || node.values[kNodePrior]) s->flags |= kSearchPriors;
    }
  } else {
    s->flags |= kSearchPriors;
    // Taken from the first node of whatever kind; the loop then requires the same value of every
    // state, as the search has a single garbage reference.
    const std::uint16_t garbage = g->nodes[0].values[kNodeGarbage];
    for (std::uint32_t i = 0; i < c.n; ++i) {
      const usearch_node5& node = g->nodes[i];
      if (!isState(node)) continue;
      if (node.values[kNodeGarbage] != garbage) return c.fail(kStatusGarbageDiffers);
      for (std::uint32_t k = 0; k < node.succCount; ++k) {
        const std::uint32_t t = node.succ[k];
        if (t < c.n && isWordNode(g->nodes[t])) {
          // A word with an empty name does not count as a word successor.
          const char* w = graphString(g, g->nodes[t].id);
          if (w && *w) s->stateLinks[c.finalIndex[i]] |= kLinkWordSuccessor;
        }
      }
    }
  }
  // One exit with a weight of at least 1 is enough to give all exits an entry; otherwise no array
  // is stored.
  bool weighted = false;
  for (std::uint16_t e = 0; e < s->exitCount; ++e) weighted |= g->nodes[s->exitStates[e]].values[kNodeDurW] >= 1;
  if (weighted) {
    s->exitWeightCount = s->exitCount;
    s->exitWeights = DBAllocArray<std::uint16_t>(s->exitCount);
    for (std::uint16_t e = 0; e < s->exitCount; ++e) s->exitWeights[e] = g->nodes[s->exitStates[e]].values[kNodeDurW];
  }
  return true;
}

// The floors, entries and exits as state indices, the links at their exact
// length, the phone marks and word arcs; then the whole search is checked.
bool finish(Compiling& c) {
  searchfC* s = c.s.get();
  // The caller's array must hold at least one value per state, already in final state order, as it
  // is copied unchanged.
  if (c.o.stateFloors) {
    s->stateFloorCount = c.states;
    s->stateFloors = DBAllocArray<std::int16_t>(c.states);
    std::memcpy(s->stateFloors, c.o.stateFloors, std::uint64_t{c.states} * sizeof(std::int16_t));
  }
  // From here on the arrays hold state indices. The translation has to precede the sorting and
  // must follow addSpottingData, which uses these values to index graph nodes.
  for (std::uint16_t e = 0; e < s->entryCount; ++e) s->entryStates[e] = c.finalIndex[s->entryStates[e]];
  for (std::uint16_t e = 0; e < s->exitCount; ++e) s->exitStates[e] = c.finalIndex[s->exitStates[e]];
  sortEntries(s);
  s->linkCount = c.b.linkCount;
  if (c.b.linkCount) {
    ownRealloc(c.b.links, std::uint64_t{c.b.linkCount} * sizeof(std::uint32_t));
    s->links = c.b.links.release();
  }
  // Uses the first network's phones. This and the reordering of word arcs work on the search's own
  // arrays, so they come after the links have been handed over.
  if (c.o.phoneList) markCompiledSearchPhones(s, c.names[0], c.o.phoneList);
  compiledSearchWordArcsFirst(s);
  c.finalIndex.reset();
  c.entryOf.reset();
  char reason[128] = "";
  if (!validateCompiledSearch(s, reason, sizeof reason)) return c.fail(kStatusInternal3, reason);
  return true;
}

}  // namespace

// Returns a search the caller owns, or NULL with the status set. The graph keeps its nodes and
// edges, but their mark fields are overwritten.
searchfC* buildCompiledSearch(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t netCount,
                              const CompileOptions& options, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!g) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  Compiling c(g, names, netCount, options, status);
  // The offsets from setNetworks must exist before the states are built, because model numbers are
  // computed from them.
  if (!checkGraph(c) || !setNetworks(c)) return nullptr;
  c.entryOf.reset(buildCompiledSearchStates(c.s.get(), g, names, netCount, c.spotting, status, options.wordPenalty,
                                            options.framePeriod));
  if (!c.entryOf || (status && status->code)) return nullptr;
  if (!numberNodes(c) || !listNodes(c) || (c.spotting && !addSpottingData(c)) || !finish(c)) return nullptr;
  return c.s.release();
}

}  // namespace kvr
