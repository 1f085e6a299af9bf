#include "grammar/amexpand.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/order.h"
#include "grammar/scratch.h"

namespace kvr {

namespace {

constexpr std::uint32_t kNoMark = 0xFFFFFFFFu;
constexpr std::uint16_t kFirstInvalidModel = 65534;  // 65534 and 65535: no model for this context

bool isWord(const usearch_graph5* g, std::uint32_t n) { return graph_isNode(g, n) && (g->nodes[n].flags & kNodeNamed); }
bool isPhone(const usearch_graph5* g, std::uint32_t n) {
  return graph_isNode(g, n) && (g->nodes[n].flags & (kNodePhone | kNodeNamed)) == kNodePhone;
}
bool isState(const usearch_graph5* g, std::uint32_t n) {
  return graph_isNode(g, n) && (g->nodes[n].flags & (kNodePhone | kNodeNamed)) == 0;
}

bool contains(const std::uint32_t* list, std::uint32_t count, std::uint32_t value) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == value) return true;
  return false;
}

bool allValuesZero(const usearch_node5& n) {
  for (std::uint16_t v : n.values)
    if (v != 0) return false;
  return true;
}

const char* phoneName(const nn_descript3* names, std::uint32_t phone) {
  const char* name = phone < names->nPhones ? Descript3_unitName(names, names->phones[phone].nameOffset) : nullptr;
  return name ? name : "?";
}

const char* mapName(const nn_descript3* names, std::uint32_t map) {
  const char* name = map < names->nMaps ? Descript3_unitName(names, names->maps[map].nameOffset) : nullptr;
  return name ? name : "?";
}

// What the stage knows of the phone node being expanded.
struct PhoneAt {
  const nn_descript3* names;
  const nn_triphone* rec;
  std::uint16_t parts;
  std::uint16_t model;
  std::uint32_t phone;  // phone index (its mark)
};

PhoneAt phoneAt(const usearch_graph5* g, const nn_descript3* const* names, std::uint32_t p) {
  const usearch_node5& n = g->nodes[p];
  PhoneAt a{names[n.model], nullptr, 0, n.model, n.mark};
  a.rec = &a.names->phones[n.mark];
  a.parts = triphone_partCount(a.rec);
  return a;
}

// The phone index in p's names object of the phone neighbour q stands for:
// a phone node by its own phone, a state by the phone it was made from.
// Nodes that stand for no phone, and other models' phones that p's names
// object lacks, give its defaultPhone.
std::uint32_t contextOf(const usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                        std::uint32_t q, const PhoneAt& p) {
  const usearch_node5& n = g->nodes[q];
  std::uint32_t c = p.names->defaultPhone;
  if (n.mark != kNoMark && n.model < modelCount && names[n.model])
    c = mapPhoneBetweenNames(names, n.model, n.mark, p.model);
  return c < p.names->nPhones ? c : p.names->defaultPhone;
}

// Fills a state made for phone node p at part `position` of `parts`.
void setStateFromPhone(usearch_graph5* g, std::uint32_t state, std::uint32_t p, const PhoneAt& a, std::int16_t position,
                       std::uint16_t parts) {
  std::uint16_t lo = 0, hi = 0;
  splitPhoneDuration(g, p, a.names, a.rec, position, parts, &lo, &hi);
  usearch_node5& s = g->nodes[state];
  const usearch_node5& src = g->nodes[p];
  s.mark = src.mark;
  s.values[kNodeMinDur] = lo;
  s.values[kNodeMaxDur] = hi;
  for (int k = kNodeScore; k <= kNodeDurW; ++k) s.values[k] = src.values[k];
  for (int k = 0; k < 3; ++k) s.weights[k] = src.weights[k];
}

// The one-way links of a chain's linking state: to p's first word successor,
// if any, then to p itself.
void addOneWayLinks(usearch_graph5* g, std::uint32_t state, std::uint32_t p) {
  for (std::uint32_t i = 0; i < g->nodes[p].succCount; ++i) {
    const std::uint32_t s = g->nodes[p].succ[i];
    if (isWord(g, s)) {
      graph_addEdge(g, state, s, 1);
      break;
    }
  }
  graph_addEdge(g, state, p, 1);
}

// Moves successor entry s of n to d: both sides where s lists n, else the
// successor side only (one-way links and boundary entries).
void moveSuccessor(usearch_graph5* g, std::uint32_t n, std::uint32_t s, std::uint32_t d) {
  if (graph_isNode(g, s) && contains(g->nodes[s].pred, g->nodes[s].predCount, n)) {
    graph_redirectEdge(g, n, s, d, s);
    return;
  }
  usearch_node5& from = g->nodes[n];
  for (std::uint32_t i = 0; i < from.succCount; ++i)
    if (from.succ[i] == s) {
      from.succ[i] = from.succ[from.succCount - 1];
      from.succ = edgeList_removeAt(from.succ, from.succCount, from.succCount - 1);
      --from.succCount;
      break;
    }
  graph_addEdge(g, d, s, 1);
}

// A state of p before its last part that may both end the network and go on
// into later parts is split in two, so that the copy ends (with the links)
// and the original goes on.
void splitEndingStates(usearch_graph5* g, std::uint32_t p, const PhoneAt& a, std::uint32_t firstNew) {
  for (std::uint32_t n = firstNew; n < g->nodeCount; ++n) {
    const std::uint16_t position = triphone_statePosition(g->nodes[n].id, a.names);
    if (position + 1 >= a.parts) continue;
    bool ends = false, goesOn = false;
    for (std::uint32_t i = 0; i < g->nodes[n].succCount; ++i) {
      const std::uint32_t s = g->nodes[n].succ[i];
      ends |= !graph_isNode(g, s);
      goesOn |= isState(g, s);
    }
    if (!ends || !goesOn) continue;
    const std::uint32_t d = graph_duplicateNode(g, n);
    for (std::uint32_t i = 0; i < g->nodes[n].predCount; ++i) graph_addEdge(g, g->nodes[n].pred[i], d, 0);
    for (std::uint32_t i = 0; i < g->nodes[n].succCount;) {
      const std::uint32_t s = g->nodes[n].succ[i];
      if (isState(g, s)) {
        ++i;
        continue;
      }
      moveSuccessor(g, n, s, d);  // the entry at i is replaced, so i stays
    }
    std::uint16_t lo = 0, hi = 0;
    splitPhoneDuration(g, p, a.names, a.rec, static_cast<std::int16_t>(position), a.parts, &lo, &hi);
    g->nodes[n].values[kNodeMinDur] = lo;
    g->nodes[n].values[kNodeMaxDur] = hi;
  }
}

void renameEntries(std::uint32_t* list, std::uint32_t count, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == from) list[i] = to;
}

// Every list entry names a node, the end (nodeCount or the sentinel) or the
// start; false with the status set otherwise.
bool listsInRange(const usearch_graph5* g, ErrorStatus* status) {
  const std::uint32_t N = g->nodeCount;
  for (std::uint32_t i = 0; i < N; ++i) {
    const usearch_node5& n = g->nodes[i];
    for (std::uint32_t k = 0; k < n.succCount; ++k)
      if (n.succ[k] > N && n.succ[k] != kGraphEndSentinel) {
        ErrorStatus_set(status, kStatusInternal3, "successor %u of node %u", n.succ[k], i);
        return false;
      }
    for (std::uint32_t k = 0; k < n.predCount; ++k)
      if (n.pred[k] >= N && n.pred[k] != kGraphStart) {
        ErrorStatus_set(status, kStatusInternal3, "predecessor %u of node %u", n.pred[k], i);
        return false;
      }
  }
  return true;
}

// Checks the phone graph and marks every phone node with its phone index.
// False with the status set when the stage cannot go on.
bool prepare(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount, ErrorStatus* status) {
  const std::uint32_t N = g->nodeCount;
  if (!listsInRange(g, status)) return false;
  for (std::uint32_t i = 0; i < N; ++i) {
    usearch_node5& n = g->nodes[i];
    n.mark = kNoMark;
    if (n.flags & kNodeNamed) {
      // Word nodes only stand behind phones as link targets; their own lists
      // carry nothing the later stages read.
      DBFreeAndNull(n.succ);
      DBFreeAndNull(n.pred);
      n.succCount = n.predCount = 0;
      continue;
    }
    for (std::uint32_t k = 0; k < n.succCount; ++k)
      if (n.succ[k] == N) n.succ[k] = kGraphEndSentinel;
    if (!(n.flags & kNodePhone)) continue;
    if (n.model >= modelCount || !names[n.model]) {
      ErrorStatus_set(status, kStatusModelMissing, "acousticmodel %u", n.model);
      return false;
    }
    const nn_descript3* nm = names[n.model];
    const std::uint32_t x = n.id;
    if (x >= std::uint32_t{nm->nPhones} + nm->nMaps) {
      ErrorStatus_set(status, kStatusModelMissing, "Unknown phoneme encountered");
      return false;
    }
    if (x >= nm->nPhones) {
      const nn_map& map = nm->maps[x - nm->nPhones];
      n.mark = map.phone;
      if (map.phone == nm->defaultPhone && map.minDur == 0 && map.maxDur == 0)
        ErrorStatus_set(status, kStatusModelMissing, "Unresolved temporary phoneme \"%s\"",
                        mapName(nm, x - nm->nPhones));
      if (map.phone >= nm->nPhones) {
        ErrorStatus_set(status, kStatusModelMissing, "Unknown phoneme encountered");
        return false;
      }
    } else {
      n.mark = x;
    }
    if (allValuesZero(n)) {
      ErrorStatus_set(status, kStatusModelMissing, "Unable to use phoneme with attributes (minDur,maxDur) all zero: %s",
                      phoneName(nm, n.mark));
      return false;
    }
  }
  return true;
}

// When p loops onto itself, the states that ended into p are joined to the
// states that p led into (both made for p), so that the loop survives p's
// removal.
void keepSelfLoop(usearch_graph5* g, std::uint32_t p, std::uint32_t firstNew) {
  const std::uint32_t predCount = g->nodes[p].predCount, succCount = g->nodes[p].succCount;
  for (std::uint32_t i = 0; i < predCount; ++i) {
    const std::uint32_t last = g->nodes[p].pred[i];
    if (last < firstNew || !isState(g, last)) continue;
    for (std::uint32_t j = 0; j < succCount; ++j) {
      const std::uint32_t first = g->nodes[p].succ[j];
      if (first >= firstNew && isState(g, first)) graph_addEdge(g, last, first, 0);
    }
  }
}

// Takes phone node p out of the network once its states exist. Returns false
// with the status set on a failure; *deleted tells whether p was merged into
// an earlier leftover node of the same phone (and so removed).
bool retirePhone(usearch_graph5* g, std::uint32_t p, std::uint32_t firstNew, bool* deleted, ErrorStatus* status) {
  *deleted = false;
  std::uint32_t k = kNoMark;
  for (std::uint32_t j = 0; j < p && k == kNoMark; ++j)
    if (isPhone(g, j) && g->nodes[j].id == g->nodes[p].id && g->nodes[j].model == g->nodes[p].model &&
        allValuesZero(g->nodes[j]))
      k = j;

  std::uint32_t* looped = nullptr;
  std::uint32_t loopedCount = 0;
  if (contains(g->nodes[p].pred, g->nodes[p].predCount, p)) {
    keepSelfLoop(g, p, firstNew);
    for (std::uint32_t i = 0; i < g->nodes[p].predCount; ++i) {
      const std::uint32_t s = g->nodes[p].pred[i];
      if (s >= firstNew && isState(g, s)) looped = edgeList_append(looped, loopedCount++, s);
    }
  }
  const bool ok = removeAllConnections(g, p) == 0;
  for (std::uint32_t i = 0; i < loopedCount; ++i) graph_addEdge(g, looped[i], p, 1);
  DBFree(looped);
  if (!ok) {
    ErrorStatus_set(status, kStatusInternal4, "internal error in removeAllConnections()");
    return false;
  }

  if (k == kNoMark) {
    usearch_node5& n = g->nodes[p];
    for (std::uint16_t& v : n.values) v = 0;
    for (double& w : n.weights) w = 0.0;
    return true;
  }
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    renameEntries(n.succ, n.succCount, p, k);
    renameEntries(n.pred, n.predCount, p, k);
  }
  if (graph_deleteNode(g, p) != 0) {
    ErrorStatus_set(status, kStatusInternal4, "internal error in graph_deleteNode()");
    return false;
  }
  *deleted = true;
  return true;
}

// The end of the stage: marks cleared, ends back in nodeCount form, nodes in
// the order compilation expects.
void finish(usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    n.mark = 0;
    if (n.flags & kNodeNamed) continue;
    for (std::uint32_t k = 0; k < n.succCount; ++k)
      if (n.succ[k] == kGraphEndSentinel) n.succ[k] = g->nodeCount;
  }
  graph_reorderByFlags(g);
  graph_orderNodes(g, 2);
  graph_sortEdges(g);
}

bool hasTag(const char* name, const char* tag) { return name && std::strstr(name, tag); }

// The start of both forms of the stage: arguments checked, nodes ordered
// (mode 1), the status cleared. False when nothing is left to do: the call
// was refused (status set) or an empty graph was finished.
bool stageBegins(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!g || (modelCount && !names)) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return false;
  }
  graph_orderNodes(g, 1);
  ErrorStatus_clear(status);
  if (g->nodeCount != 0) return true;
  finish(g);
  return false;
}

}  // namespace

std::uint16_t triphone_partCount(const nn_triphone* phone) {
  if (phone->nPositions) return phone->nPositions;
  return static_cast<std::uint16_t>((phone->nLeft != 0) + (phone->midModel != kNoModel) + (phone->nRight != 0));
}

std::uint32_t triphone_firstTableIndex(const nn_triphone* phone, std::uint32_t model) {
  std::uint32_t i = 0;
  while (i < phone->tableLen && phone->table[i] != model) ++i;
  return i;
}

std::uint16_t triphone_statePosition(std::uint32_t model, const nn_descript3* names) {
  if (!names) return 0;
  const std::uint64_t block = std::uint64_t{names->nPhones} * names->nPhones;
  for (std::uint16_t p = 0; p < names->nPhones; ++p) {
    const nn_triphone& t = names->phones[p];
    if (t.nPositions) {
      const std::uint32_t i = triphone_firstTableIndex(&t, model);
      if (i == t.tableLen) continue;
      const std::uint64_t pos = block ? i / block : 0;
      return static_cast<std::uint16_t>(pos < t.nPositions ? pos : t.nPositions - 1);
    }
    if (t.midModel == model) return t.nLeft != 0 ? 1 : 0;
    for (std::uint16_t i = 0; i < t.nLeft; ++i)
      if (t.leftModels[i] == model) return 0;
    for (std::uint16_t i = 0; i < t.nRight; ++i)
      if (t.rightModels[i] == model) return static_cast<std::uint16_t>((t.nLeft != 0) + (t.midModel != kNoModel));
  }
  return 0;
}

void graph_swapNodeRecords(usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  if (a == b || !graph_isNode(g, a) || !graph_isNode(g, b)) return;
  const usearch_node5 t = g->nodes[a];
  g->nodes[a] = g->nodes[b];
  g->nodes[b] = t;
}

void graph_swapNodes(usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  if (a == b || !graph_isNode(g, a) || !graph_isNode(g, b)) return;
  // Every node whose lists may name a or b, each once: a, b and their real
  // neighbours.
  std::uint32_t* touched = nullptr;
  std::uint32_t count = 0;
  auto add = [&](std::uint32_t n) {
    if (graph_isNode(g, n) && !contains(touched, count, n)) touched = edgeList_append(touched, count++, n);
  };
  add(a);
  add(b);
  const std::uint32_t ab[2] = {a, b};
  for (const std::uint32_t x : ab) {
    const usearch_node5& n = g->nodes[x];
    for (std::uint32_t i = 0; i < n.succCount; ++i) add(n.succ[i]);
    for (std::uint32_t i = 0; i < n.predCount; ++i) add(n.pred[i]);
  }
  auto rename = [&](std::uint32_t* list, std::uint32_t c) {
    for (std::uint32_t i = 0; i < c; ++i)
      if (list[i] == a)
        list[i] = b;
      else if (list[i] == b)
        list[i] = a;
  };
  for (std::uint32_t t = 0; t < count; ++t) {
    usearch_node5& n = g->nodes[touched[t]];
    rename(n.succ, n.succCount);
    rename(n.pred, n.predCount);
  }
  DBFree(touched);
  graph_swapNodeRecords(g, a, b);
}

void graph_reorderByFlags(usearch_graph5* g) {
  if (!g || g->nodeCount == 0) return;
  const std::uint32_t n = g->nodeCount;
  std::uint32_t* newIndex = DBAllocArray<std::uint32_t>(n);
  std::uint32_t next = 0;
  for (int group = 0; group < 3; ++group)
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint16_t f = g->nodes[i].flags;
      const int of = (f & kNodeNamed) ? 1 : (f & kNodePhone) ? 2 : 0;
      if (of == group) newIndex[i] = next++;
    }
  auto* nodes = DBAllocArray<usearch_node5>(n);
  for (std::uint32_t i = 0; i < n; ++i) nodes[newIndex[i]] = g->nodes[i];
  DBFree(g->nodes);
  g->nodes = nodes;
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& x = nodes[i];
    x.mark = 0;
    if (x.flags & (kNodePhone | kNodeNamed)) continue;
    for (std::uint32_t k = 0; k < x.succCount; ++k)
      if (x.succ[k] < n) x.succ[k] = newIndex[x.succ[k]];
    for (std::uint32_t k = 0; k < x.predCount; ++k)
      if (x.pred[k] < n) x.pred[k] = newIndex[x.pred[k]];
  }
  DBFree(newIndex);
}

std::uint32_t reorderToRemoveRecursion(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                                       std::uint32_t firstNew, ErrorStatus* status) {
  (void)status;
  if (!g || firstNew >= g->nodeCount) return 0;
  const std::uint32_t last = g->nodeCount - 1;
  const std::uint32_t phone = g->nodes[firstNew].mark;
  const std::uint16_t model = g->nodes[firstNew].model;
  for (std::uint32_t i = firstNew; i <= last; ++i)
    if (g->nodes[i].mark != phone || g->nodes[i].model != model) return kGraphFailed;
  if (model >= modelCount || !names[model] || phone >= names[model]->nPhones) return kGraphFailed;
  const nn_descript3* nm = names[model];
  auto nameOf = [&](std::uint32_t i) { return Descript3_modelName(nm, g->nodes[i].id); };
  const nn_triphone& t = nm->phones[phone];
  if (t.nPositions == 0) {
    std::uint32_t back = last;
    for (std::uint32_t i = last + 1; i-- > firstNew;)
      if (hasTag(nameOf(i), "-R:")) graph_swapNodes(g, i, back--);
    std::uint32_t front = firstNew;
    for (std::uint32_t i = firstNew; i <= last; ++i)
      if (hasTag(nameOf(i), "-L:")) graph_swapNodes(g, i, front++);
  } else {
    std::uint32_t front = firstNew;
    for (std::uint32_t k = 0; k < t.nPositions; ++k) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "-S:%u", static_cast<unsigned>(k));
      for (std::uint32_t i = front; i <= last; ++i)
        if (hasTag(nameOf(i), tag)) graph_swapNodes(g, i, front++);
    }
  }
  return 0;
}

std::uint32_t applyAcousticModelInPlace(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                                        std::uint32_t p, std::uint32_t predAt, std::uint32_t succAt,
                                        std::uint32_t firstNew, std::uint32_t initialCount,
                                        std::uint16_t wordLinkAtEntry, ErrorStatus* status) {
  (void)initialCount;
  const std::uint32_t q = g->nodes[p].pred[predAt];
  const std::uint32_t r = g->nodes[p].succ[succAt];
  if (isWord(g, q) || isWord(g, r)) return 0;
  const PhoneAt a = phoneAt(g, names, p);
  const nn_triphone& t = *a.rec;
  const std::uint16_t S = a.parts;
  if (S == 0) {
    ErrorStatus_set(status, kStatusModelMissing, "no nodes created");
    return kGraphFailed;
  }
  const bool atStart = !graph_isNode(g, q), atEnd = !graph_isNode(g, r);
  const std::uint32_t left = atStart ? a.names->defaultPhone : contextOf(g, names, modelCount, q, a);
  const std::uint32_t right = atEnd ? a.names->defaultPhone : contextOf(g, names, modelCount, r, a);
  const char* self = phoneName(a.names, a.phone);

  // The models of the parts present for this pair, in part order.
  std::uint16_t* models = DBAllocArray<std::uint16_t>(S);
  std::int16_t* positions = DBAllocArray<std::int16_t>(S);
  std::uint16_t made = 0;
  bool ok = true;
  auto take = [&](std::uint16_t position, std::uint16_t model) {
    models[made] = model;
    positions[made++] = static_cast<std::int16_t>(position);
  };
  if (t.nPositions) {
    for (std::uint16_t i = 0; i < S && ok; ++i) {
      if ((i == 0 && atStart) || (i == S - 1 && atEnd)) continue;
      const std::uint32_t at = triphone_stateIndex(a.names, a.phone, i, left, right);
      if (at == kGraphFailed) {
        ErrorStatus_set(status, kStatusInternal4,
                        "Error in applyAcousticModelInPlace() UNKNOWN: phn '%s' from '%s' to '%s'\n", self,
                        phoneName(a.names, left), phoneName(a.names, right));
        ok = false;
      } else if (t.table[at] >= kFirstInvalidModel) {
        ErrorStatus_set(status, kStatusInternal4, "Error in applyAcousticModelInPlace(): phn '%s' from '%s' to '%s'\n",
                        self, phoneName(a.names, left), phoneName(a.names, right));
        ok = false;
      } else {
        take(i, t.table[at]);
      }
    }
  } else {
    std::uint16_t position = 0;
    if (t.nLeft) {
      if (!atStart) {
        const std::uint16_t m = left < t.nLeft ? t.leftModels[left] : kNoModel;
        if (m >= kFirstInvalidModel) {
          ErrorStatus_set(status, kStatusInternal4, "Error in applyAcousticModelInPlace(): phn '%s' leftPhn '%s'\n",
                          self, phoneName(a.names, left));
          ok = false;
        } else {
          take(position, m);
        }
      }
      ++position;
    }
    if (ok && t.midModel != kNoModel) {
      if (t.midModel >= kFirstInvalidModel) {
        ErrorStatus_set(status, kStatusInternal4, "Error in applyAcousticModelInPlace(): CI phn '%s'\n", self);
        ok = false;
      } else {
        take(position, t.midModel);
      }
      ++position;
    }
    if (ok && t.nRight && !atEnd) {
      const std::uint16_t m = right < t.nRight ? t.rightModels[right] : kNoModel;
      if (m >= kFirstInvalidModel) {
        ErrorStatus_set(status, kStatusInternal4, "Error in applyAcousticModelInPlace(): phn '%s' right phn '%s'\n",
                        self, phoneName(a.names, right));
        ok = false;
      } else {
        take(position, m);
      }
    }
  }
  if (ok && made == 0) {
    ErrorStatus_set(status, kStatusModelMissing, "no nodes created");
    ok = false;
  }
  std::uint32_t first = kNoMark, last = kNoMark;
  for (std::uint16_t k = 0; ok && k < made; ++k) {
    const std::uint32_t s = graph_findOrAddNode(g, models[k], a.model, firstNew);
    setStateFromPhone(g, s, p, a, positions[k], S);
    if (last != kNoMark) graph_addEdge(g, last, s, 0);
    if (first == kNoMark) first = s;
    last = s;
  }
  DBFree(models);
  DBFree(positions);
  if (!ok) return kGraphFailed;
  graph_addEdge(g, q, first, 0);
  graph_addEdge(g, last, r, 0);
  addOneWayLinks(g, wordLinkAtEntry ? first : last, p);
  return 0;
}

std::uint32_t expandSingleNode(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                               std::uint32_t p, std::uint32_t predAt, std::uint32_t succAt, std::uint32_t firstNew,
                               std::uint32_t initialCount, std::uint16_t wordLinkAtEntry, ErrorStatus* status) {
  (void)modelCount;
  (void)predAt;
  (void)succAt;
  (void)initialCount;
  const PhoneAt a = phoneAt(g, names, p);
  const nn_triphone& t = *a.rec;
  const std::uint16_t n = a.names->nPhones;
  // Entry and exit models with the context phone each stands for. Only
  // entries for real neighbours are taken: a boundary entry (index nPhones)
  // is no model a search can score. A two-part list phone without a first or
  // a last part starts or ends in its middle part.
  const std::uint16_t* entry = nullptr;
  const std::uint16_t* exit = nullptr;
  std::uint32_t entryCount = 0, exitCount = 0;
  if (t.nPositions) {
    entry = t.table;
    exit = t.table + t.tableLen / 2;
    entryCount = exitCount = t.tableLen / 2;
  } else {
    if (t.nLeft) {
      entry = t.leftModels;
      entryCount = t.nLeft < n ? t.nLeft : n;
    } else {
      entry = &t.midModel;
      entryCount = 1;
    }
    if (t.nRight) {
      exit = t.rightModels;
      exitCount = t.nRight < n ? t.nRight : n;
    } else {
      exit = &t.midModel;
      exitCount = 1;
    }
  }
  auto contextPhone = [&](std::uint32_t j, bool isEntry) -> std::uint32_t {
    if (!t.nPositions) return j;
    return n ? (isEntry ? (j / n) % n : j % n) : 0;
  };
  std::uint32_t* entries = DBAllocArray<std::uint32_t>(entryCount ? entryCount : 1);
  std::uint32_t* exits = DBAllocArray<std::uint32_t>(exitCount ? exitCount : 1);
  // One side's states: position 0 joined to the start, or 1 to the end; the
  // links on the side that carries them.
  auto side = [&](const std::uint16_t* models, std::uint32_t count, bool isEntry, std::uint32_t* made) {
    for (std::uint32_t j = 0; j < count; ++j) {
      if (models[j] >= kFirstInvalidModel) {
        ErrorStatus_set(status, kStatusInternal4,
                        isEntry ? "Error in expandSingleNode(): phn '%s' from '%s'"
                                : "Error in expandSingleNode(): phn '%s' to '%s'\n",
                        phoneName(a.names, a.phone), phoneName(a.names, contextPhone(j, isEntry)));
        return false;
      }
      const std::uint32_t s = graph_findOrAddNode(g, models[j], a.model, firstNew);
      setStateFromPhone(g, s, p, a, isEntry ? 0 : 1, 2);
      if (isEntry)
        graph_addEdge(g, kGraphStart, s, 0);
      else
        graph_addEdge(g, s, kGraphEndSentinel, 0);
      if ((wordLinkAtEntry != 0) == isEntry) addOneWayLinks(g, s, p);
      made[j] = s;
    }
    return true;
  };
  const bool ok = side(entry, entryCount, true, entries) && side(exit, exitCount, false, exits);
  if (ok)
    for (std::uint32_t i = 0; i < entryCount; ++i)
      for (std::uint32_t j = 0; j < exitCount; ++j) graph_addEdge(g, entries[i], exits[j], 0);
  DBFree(entries);
  DBFree(exits);
  return ok ? 0 : kGraphFailed;
}

void applyAcousticModel(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                        std::uint16_t wordLinkAtEntry, ErrorStatus* status) {
  if (!stageBegins(g, names, modelCount, status)) return;
  if (!prepare(g, names, modelCount, status)) return;

  std::uint32_t end = g->nodeCount;  // the phone graph's nodes; later ones are states
  for (std::uint32_t p = 0; p < end;) {
    if (!isPhone(g, p)) {
      ++p;
      continue;
    }
    const std::uint32_t firstNew = g->nodeCount;
    const std::uint16_t parts = phoneAt(g, names, p).parts;
    // Edges the expansion adds to p itself (a loop) are not pairs of their own.
    const std::uint32_t predCount = g->nodes[p].predCount, succCount = g->nodes[p].succCount;
    for (std::uint32_t i = 0; i < predCount; ++i)
      for (std::uint32_t j = 0; j < succCount; ++j) {
        const bool bothEnds = !graph_isNode(g, g->nodes[p].pred[i]) && !graph_isNode(g, g->nodes[p].succ[j]);
        const std::uint32_t rc =
            bothEnds && parts == 2
                ? expandSingleNode(g, names, modelCount, p, i, j, firstNew, end, wordLinkAtEntry, status)
                : applyAcousticModelInPlace(g, names, modelCount, p, i, j, firstNew, end, wordLinkAtEntry, status);
        if (rc != 0) return;
      }
    if (!wordLinkAtEntry) splitEndingStates(g, p, phoneAt(g, names, p), firstNew);
    if (reorderToRemoveRecursion(g, names, modelCount, firstNew, status) != 0) {
      ErrorStatus_set(status, kStatusInternal4, "internal error in reorderToRemoveRecursion()");
      return;
    }
    bool deleted = false;
    if (!retirePhone(g, p, firstNew, &deleted, status)) return;
    if (deleted)
      --end;
    else
      ++p;
  }
  finish(g);
}

namespace {

// ---------------------------------------------------------------- the copying variant

// One state of a phone's expansion: its part position and model.
struct Part {
  std::uint16_t position;
  std::uint16_t model;
};

// A cross-phone end of a phone's chains: the state that begins (entries) or
// ends (exits) a chain of `phone` whose other end is phone node `neighbour`.
struct CrossEnd {
  std::uint32_t phone, neighbour, state;
};

bool crossBefore(const CrossEnd& a, const CrossEnd& b) {
  if (a.phone != b.phone) return a.phone < b.phone;
  if (a.neighbour != b.neighbour) return a.neighbour < b.neighbour;
  return a.state < b.state;
}

bool crossEqual(const CrossEnd& a, const CrossEnd& b) {
  return a.phone == b.phone && a.neighbour == b.neighbour && a.state == b.state;
}

// Sorts a list of cross ends and drops repeats.
void sortUnique(Scratch<CrossEnd>& l) {
  std::sort(l.items, l.items + l.count, crossBefore);
  l.count = static_cast<std::uint32_t>(std::unique(l.items, l.items + l.count, crossEqual) - l.items);
}

// The chains one phone makes for its (predecessor, successor) pairs: each
// chain a run of parts in `parts`, from `first` for `length` parts, with its
// two ends (a phone node, kGraphStart or kGraphEndSentinel).
struct Chain {
  std::uint32_t first, length;
  std::uint32_t from, to;
};

constexpr std::uint16_t kNoPhoneIndex = 65535;

// What the copying stage carries from phone to phone.
struct CopyStage {
  usearch_graph5* g;
  const nn_descript3* const* names;
  std::uint16_t modelCount;
  std::uint16_t wordLinkAtEntry;
  ErrorStatus* status;
  std::uint32_t N;              // the phone graph's nodes; states follow them
  std::uint16_t* phoneIndex;    // [N] phone index of each phone node, kNoPhoneIndex for other nodes
  Scratch<CrossEnd> entries, exits;
  Scratch<std::uint32_t> twins;  // pairs (state, its ending copy)
};

// The context phone that neighbour q gives phone p, or kNoPhoneIndex with
// the status set ("1phnLut=%i" for a predecessor, "2phnLut=%i" for a
// successor) when q stands for no phone of p's names object. Only a names
// object that Descript3_validate would refuse (a default phone past its
// phones) gets there: the table holds phones only, and mapping falls back to
// the default phone.
std::uint32_t copyContext(const CopyStage& c, std::uint32_t q, const PhoneAt& a, bool left) {
  const std::uint32_t x = c.phoneIndex[q];
  std::uint32_t ctx = x;
  if (x != kNoPhoneIndex) ctx = mapPhoneBetweenNames(c.names, c.g->nodes[q].model, x, a.model);
  if (x == kNoPhoneIndex || ctx >= a.names->nPhones) {
    ErrorStatus_set(c.status, kStatusInternal3, left ? "1phnLut=%i" : "2phnLut=%i", static_cast<int>(ctx));
    return kNoPhoneIndex;
  }
  return ctx;
}

// Appends the parts of the pair (left, right) of phone a; a boundary side
// drops its part. False with the status set.
bool pairParts(const CopyStage& c, const PhoneAt& a, std::uint32_t left, std::uint32_t right, bool atStart,
               bool atEnd, Scratch<Part>& parts) {
  const nn_triphone& t = *a.rec;
  const std::uint16_t S = a.parts;
  const char* self = phoneName(a.names, a.phone);
  const std::uint32_t l = atStart ? a.names->defaultPhone : left;
  const std::uint32_t r = atEnd ? a.names->defaultPhone : right;
  if (t.nPositions) {
    for (std::uint16_t i = 0; i < S; ++i) {
      if ((i == 0 && atStart) || (i == S - 1 && atEnd)) continue;
      const std::uint32_t at = triphone_stateIndex(a.names, a.phone, i, l, r);
      if (at == kGraphFailed || t.table[at] >= kFirstInvalidModel) {
        ErrorStatus_set(c.status, kStatusInternal4,
                        at == kGraphFailed ? "Error in applyAcousticModelInPlace() UNKNOWN: phn '%s' from '%s' to '%s'\n"
                                           : "Error in applyAcousticModelInPlace(): phn '%s' from '%s' to '%s'\n",
                        self, phoneName(a.names, l), phoneName(a.names, r));
        return false;
      }
      scratchPush(parts, Part{i, t.table[at]});
    }
    return true;
  }
  std::uint16_t position = 0;
  if (t.nLeft) {
    if (!atStart) {
      const std::uint16_t m = left < t.nLeft ? t.leftModels[left] : kNoModel;
      if (m >= kFirstInvalidModel) {
        ErrorStatus_set(c.status, kStatusModelMissing, "this phone=%s prev phone=%s", self, phoneName(a.names, left));
        return false;
      }
      scratchPush(parts, Part{position, m});
    }
    ++position;
  }
  if (t.midModel != kNoModel) {
    if (t.midModel >= kFirstInvalidModel) {
      ErrorStatus_set(c.status, kStatusInternal4, "Error in applyAcousticModelInPlace(): CI phn '%s'\n", self);
      return false;
    }
    scratchPush(parts, Part{position++, t.midModel});
  }
  if (t.nRight && !atEnd) {
    const std::uint16_t m = right < t.nRight ? t.rightModels[right] : kNoModel;
    if (m >= kFirstInvalidModel) {
      ErrorStatus_set(c.status, kStatusModelMissing, "this phone=%s next phone=%s", self, phoneName(a.names, right));
      return false;
    }
    scratchPush(parts, Part{position, m});
  }
  return true;
}

// The two-part phone between the start and the end: every entry model with
// every exit model, as one-part-each chains. False with the status set.
bool singleParts(const CopyStage& c, const PhoneAt& a, Scratch<Part>& parts, Scratch<Chain>& chains) {
  const nn_triphone& t = *a.rec;
  const std::uint16_t n = a.names->nPhones;
  const std::uint16_t *entry, *exit;
  std::uint32_t entryCount, exitCount;
  if (t.nPositions) {
    entry = t.table;
    exit = t.table + t.tableLen / 2;
    entryCount = exitCount = t.tableLen / 2;
  } else {
    entry = t.nLeft ? t.leftModels : &t.midModel;
    entryCount = t.nLeft ? (t.nLeft < n ? t.nLeft : n) : 1;
    exit = t.nRight ? t.rightModels : &t.midModel;
    exitCount = t.nRight ? (t.nRight < n ? t.nRight : n) : 1;
  }
  auto contextPhone = [&](std::uint32_t j, bool isEntry) -> std::uint32_t {
    if (!t.nPositions) return j;
    return n ? (isEntry ? (j / n) % n : j % n) : 0;
  };
  const char* self = phoneName(a.names, a.phone);
  for (std::uint32_t i = 0; i < entryCount; ++i)
    if (entry[i] >= kFirstInvalidModel) {
      ErrorStatus_set(c.status, kStatusModelMissing, "this phone=%s prev phone=%s", self,
                      phoneName(a.names, contextPhone(i, true)));
      return false;
    }
  for (std::uint32_t j = 0; j < exitCount; ++j)
    if (exit[j] >= kFirstInvalidModel) {
      ErrorStatus_set(c.status, kStatusModelMissing, "B. this phone=%s next phone=%s", self,
                      phoneName(a.names, contextPhone(j, false)));
      return false;
    }
  for (std::uint32_t i = 0; i < entryCount; ++i)
    for (std::uint32_t j = 0; j < exitCount; ++j) {
      scratchPush(chains, Chain{parts.count, 2, kGraphStart, kGraphEndSentinel});
      scratchPush(parts, Part{0, entry[i]});
      scratchPush(parts, Part{1, exit[j]});
    }
  return true;
}

// Whether s lists t among its successors.
bool hasSuccessor(const usearch_graph5* g, std::uint32_t s, std::uint32_t t) {
  return contains(g->nodes[s].succ, g->nodes[s].succCount, t);
}

// Appends `count` zeroed nodes to the graph; returns the first.
std::uint32_t appendBlock(usearch_graph5* g, std::uint32_t count) {
  const std::uint32_t first = g->nodeCount;
  if (count == 0) return first;
  g->nodes = static_cast<usearch_node5*>(
      DBRealloc(g->nodes, (std::uint64_t{first} + count) * sizeof(usearch_node5)));
  std::memset(g->nodes + first, 0, std::uint64_t{count} * sizeof(usearch_node5));
  g->nodeCount = first + count;
  return first;
}

// Expands phone node p into blocks of new states, one block per part
// position (its distinct models in order) and a block of the copies that end
// the network where a state also goes on; links its chains inside the phone,
// to the start, to the end and to the word and phone it stands for, and
// notes the chain ends that meet other phones. False with the status set.
bool copyPhone(CopyStage& c, std::uint32_t p) {
  usearch_graph5* g = c.g;
  const PhoneAt a = phoneAt(g, c.names, p);
  const std::uint16_t S = a.parts;
  Scratch<Part> parts;
  Scratch<Chain> chains;
  auto done = [&](bool ok) {
    scratchFree(parts);
    scratchFree(chains);
    return ok;
  };
  // The chains of every (predecessor, successor) pair; word nodes are links,
  // not contexts. Entries from N on are boundaries (states are appended there).
  auto isWordNode = [&](std::uint32_t x) { return x < c.N && (g->nodes[x].flags & kNodeNamed); };
  const std::uint32_t predCount = g->nodes[p].predCount, succCount = g->nodes[p].succCount;
  for (std::uint32_t i = 0; i < predCount; ++i) {
    const std::uint32_t q = g->nodes[p].pred[i];
    if (isWordNode(q)) continue;
    const bool atStart = q >= c.N;
    const std::uint32_t left = atStart ? 0 : copyContext(c, q, a, true);
    if (left == kNoPhoneIndex) return done(false);
    for (std::uint32_t j = 0; j < succCount; ++j) {
      const std::uint32_t r = g->nodes[p].succ[j];
      if (isWordNode(r)) continue;
      const bool atEnd = r >= c.N;
      const std::uint32_t right = atEnd ? 0 : copyContext(c, r, a, false);
      if (right == kNoPhoneIndex) return done(false);
      if (S == 0) {
        ErrorStatus_set(c.status, kStatusModelMissing, "no nodes created");
        return done(false);
      }
      if (atStart && atEnd && S == 2) {
        if (!singleParts(c, a, parts, chains)) return done(false);
        continue;
      }
      const std::uint32_t from = parts.count;
      if (!pairParts(c, a, left, right, atStart, atEnd, parts)) return done(false);
      if (parts.count == from) {
        ErrorStatus_set(c.status, kStatusModelMissing, "no nodes created");
        return done(false);
      }
      scratchPush(chains, Chain{from, parts.count - from, atStart ? kGraphStart : q, atEnd ? kGraphEndSentinel : r});
    }
  }
  if (chains.count == 0) return done(true);

  // The distinct parts, in order of position; a part that ends a chain at the
  // end before the last position and also goes on gets an ending copy (links
  // on the last state of each chain only).
  Scratch<Part> kinds;
  Scratch<std::uint8_t> ends, goesOn;
  auto kindOf = [&](const Part& x) {
    for (std::uint32_t k = 0; k < kinds.count; ++k)
      if (kinds.items[k].position == x.position && kinds.items[k].model == x.model) return k;
    return kNoMark;
  };
  for (std::uint16_t position = 0; position < S; ++position)
    for (std::uint32_t k = 0; k < parts.count; ++k)
      if (parts.items[k].position == position && kindOf(parts.items[k]) == kNoMark) {
        scratchPush(kinds, parts.items[k]);
        scratchPush(ends, std::uint8_t{0});
        scratchPush(goesOn, std::uint8_t{0});
      }
  for (std::uint32_t ch = 0; ch < chains.count; ++ch) {
    const Chain& x = chains.items[ch];
    for (std::uint32_t k = 0; k < x.length; ++k) {
      const std::uint32_t kind = kindOf(parts.items[x.first + k]);
      if (k + 1 < x.length) goesOn.items[kind] = 1;
      if (k + 1 == x.length && x.to == kGraphEndSentinel) ends.items[kind] = 1;
    }
  }
  const std::uint32_t base = appendBlock(g, kinds.count);
  std::uint32_t* copyOf = DBAllocArray<std::uint32_t>(kinds.count);
  std::uint32_t copies = 0;
  for (std::uint32_t k = 0; k < kinds.count; ++k) {
    copyOf[k] = kNoMark;
    if (!c.wordLinkAtEntry && kinds.items[k].position + 1 < S && ends.items[k] && goesOn.items[k]) copyOf[k] = copies++;
  }
  const std::uint32_t copyBase = appendBlock(g, copies);
  for (std::uint32_t k = 0; k < kinds.count; ++k) {
    const Part& x = kinds.items[k];
    for (std::uint32_t n : {base + k, copyOf[k] == kNoMark ? kNoMark : copyBase + copyOf[k]}) {
      if (n == kNoMark) continue;
      g->nodes[n].id = x.model;
      g->nodes[n].model = a.model;
      setStateFromPhone(g, n, p, a, static_cast<std::int16_t>(x.position), S);
    }
    if (copyOf[k] != kNoMark) {
      scratchPush(c.twins, base + k);
      scratchPush(c.twins, copyBase + copyOf[k]);
    }
  }

  // Inside the phone, the start and the end; the links of each chain on its
  // last (or, with wordLinkAtEntry, first) state, each state once.
  std::uint32_t word = kGraphStart;
  for (std::uint32_t i = 0; i < succCount && word == kGraphStart; ++i)
    if (isWordNode(g->nodes[p].succ[i])) word = g->nodes[p].succ[i];
  const std::uint32_t total = kinds.count + copies;
  std::uint8_t* starts = DBAllocArray<std::uint8_t>(total);
  std::uint8_t* finals = DBAllocArray<std::uint8_t>(total);
  std::uint8_t* links = DBAllocArray<std::uint8_t>(total);
  std::uint8_t* loops = DBAllocArray<std::uint8_t>(total);
  for (std::uint32_t ch = 0; ch < chains.count; ++ch) {
    const Chain& x = chains.items[ch];
    std::uint32_t prev = kNoMark;
    std::uint32_t firstState = kNoMark, lastState = kNoMark;
    for (std::uint32_t k = 0; k < x.length; ++k) {
      const std::uint32_t kind = kindOf(parts.items[x.first + k]);
      const std::uint32_t n = base + kind;
      // The ending copy ends the chain; it takes the state's predecessors later.
      std::uint32_t last = n;
      if (k + 1 == x.length && x.to == kGraphEndSentinel && copyOf[kind] != kNoMark) last = copyBase + copyOf[kind];
      if (prev != kNoMark && !hasSuccessor(g, prev, last))
        graph_connectRanges(g->nodes, 0, prev, prev + 1, last, last + 1);
      if (k == 0) firstState = n;
      lastState = last;
      prev = n;
    }
    if (x.from == kGraphStart)
      starts[firstState - base] = 1;
    else
      scratchPush(c.entries, CrossEnd{p, x.from, firstState});
    if (x.to == kGraphEndSentinel)
      finals[lastState - base] = 1;
    else
      scratchPush(c.exits, CrossEnd{p, x.to, lastState});
    links[(c.wordLinkAtEntry ? firstState : lastState) - base] = 1;
    // A phone that follows itself keeps a link from the states that end into
    // it, wherever the chains' links hang.
    if (x.to == p) loops[lastState - base] = 1;
  }
  for (std::uint32_t k = 0; k < total; ++k) {
    const std::uint32_t n = base + k;
    if (starts[k]) graph_markRangeStart(g->nodes, n, n + 1);
    if (finals[k]) graph_linkRange(g->nodes, n, n + 1, kGraphEndSentinel);
    if (links[k]) graph_linkRangeWithScore(g->nodes, n, n + 1, p, word, g->nodes[p].values[kNodeScore]);
    if (loops[k] && !links[k]) graph_linkRange(g->nodes, n, n + 1, p);
  }
  DBFree(starts);
  DBFree(finals);
  DBFree(links);
  DBFree(loops);
  DBFree(copyOf);
  scratchFree(kinds);
  scratchFree(ends);
  scratchFree(goesOn);
  return done(true);
}

// Joins the chains of neighbouring phones: every state that ends a chain of
// p towards r to every state that begins a chain of r after p. Then each
// ending copy takes the predecessors of the state it copies.
void joinPhones(CopyStage& c) {
  usearch_graph5* g = c.g;
  sortUnique(c.entries);
  sortUnique(c.exits);
  for (std::uint32_t e = 0; e < c.exits.count; ++e) {
    const CrossEnd& x = c.exits.items[e];
    const CrossEnd key{x.neighbour, x.phone, 0};
    CrossEnd* at = std::lower_bound(c.entries.items, c.entries.items + c.entries.count, key, crossBefore);
    for (; at != c.entries.items + c.entries.count && at->phone == x.neighbour && at->neighbour == x.phone; ++at)
      if (!hasSuccessor(g, x.state, at->state))
        graph_connectRanges(g->nodes, 0, x.state, x.state + 1, at->state, at->state + 1);
  }
  for (std::uint32_t t = 0; t + 1 < c.twins.count; t += 2) {
    const std::uint32_t n = c.twins.items[t], d = c.twins.items[t + 1];
    for (std::uint32_t k = 0; k < g->nodes[n].predCount; ++k) {
      const std::uint32_t q = g->nodes[n].pred[k];
      if (q == kGraphStart) {
        if (!contains(g->nodes[d].pred, g->nodes[d].predCount, kGraphStart)) graph_markRangeStart(g->nodes, d, d + 1);
      }
      else if (q == n)
        graph_connectRanges(g->nodes, 0, d, d + 1, d, d + 1);
      else if (!hasSuccessor(g, q, d))
        graph_connectRanges(g->nodes, 0, q, q + 1, d, d + 1);
    }
  }
}

// The expanded graph in its final node layout: the states, then the word
// nodes, then one leftover node per phone (the first node of each id and
// model, its values cleared), the links renumbered to them. The phone
// graph's own nodes are released.
void assembleCopy(CopyStage& c) {
  usearch_graph5* g = c.g;
  const std::uint32_t N = c.N, total = g->nodeCount, states = total - N;
  std::uint32_t* newIndex = DBAllocArray<std::uint32_t>(N ? N : 1);
  std::uint32_t words = 0;
  for (std::uint32_t i = 0; i < N; ++i)
    if (g->nodes[i].flags & kNodeNamed) newIndex[i] = states + words++;
  std::uint32_t leftovers = 0;
  std::uint8_t* kept = DBAllocArray<std::uint8_t>(N ? N : 1);  // the first phone node of each id and model
  for (std::uint32_t i = 0; i < N; ++i) {
    if (!isPhone(g, i)) continue;
    newIndex[i] = kNoMark;
    for (std::uint32_t j = 0; j < i && newIndex[i] == kNoMark; ++j)
      if (isPhone(g, j) && g->nodes[j].id == g->nodes[i].id && g->nodes[j].model == g->nodes[i].model)
        newIndex[i] = newIndex[j];
    if (newIndex[i] == kNoMark) {
      newIndex[i] = states + words + leftovers++;
      kept[i] = 1;
    }
  }
  const std::uint32_t count = states + words + leftovers;
  auto* nodes = DBAllocArray<usearch_node5>(count ? count : 1);
  for (std::uint32_t s = 0; s < states; ++s) {
    usearch_node5& x = nodes[s] = g->nodes[N + s];
    for (std::uint32_t k = 0; k < x.succCount; ++k)
      if (x.succ[k] < N)
        x.succ[k] = newIndex[x.succ[k]];
      else if (x.succ[k] < total)
        x.succ[k] -= N;
    for (std::uint32_t k = 0; k < x.predCount; ++k)
      if (x.pred[k] < total) x.pred[k] -= N;
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    usearch_node5& x = g->nodes[i];
    DBFreeAndNull(x.succ);
    DBFreeAndNull(x.pred);
    x.succCount = x.predCount = 0;
    if (isPhone(g, i) && !kept[i]) continue;
    if (isPhone(g, i)) {
      for (std::uint16_t& v : x.values) v = 0;
      for (double& w : x.weights) w = 0.0;
    }
    nodes[newIndex[i]] = x;
  }
  DBFree(g->nodes);
  g->nodes = nodes;
  g->nodeCount = count;
  DBFree(newIndex);
  DBFree(kept);
}

}  // namespace

void applyAcousticModelCopy(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                            std::uint16_t wordLinkAtEntry, ErrorStatus* status) {
  if (!stageBegins(g, names, modelCount, status)) return;
  if (!listsInRange(g, status)) return;
  const std::uint32_t N = g->nodeCount;
  CopyStage c{g, names, modelCount, wordLinkAtEntry, status, N, DBAllocArray<std::uint16_t>(N), {}, {}, {}};
  auto fail = [&] {
    // The phone graph stays as it came (its phone nodes marked); the states made so far go.
    for (std::uint32_t i = N; i < g->nodeCount; ++i) {
      DBFree(g->nodes[i].succ);
      DBFree(g->nodes[i].pred);
    }
    g->nodeCount = N;
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{N} * sizeof(usearch_node5)));
    DBFree(c.phoneIndex);
    scratchFree(c.entries);
    scratchFree(c.exits);
    scratchFree(c.twins);
  };
  // The table of phone indices, checked before anything is built.
  for (std::uint32_t i = 0; i < N; ++i) {
    usearch_node5& n = g->nodes[i];
    c.phoneIndex[i] = kNoPhoneIndex;
    n.mark = kNoMark;
    if (n.flags & kNodeNamed) continue;
    if (!(n.flags & kNodePhone)) {
      ErrorStatus_set(status, kStatusInternal3, "node %u is neither a phone nor a word", i);
      return fail();
    }
    if (n.model >= modelCount || !names[n.model]) {
      ErrorStatus_set(status, kStatusModelMissing, "acousticmodel %u", n.model);
      return fail();
    }
    const nn_descript3* nm = names[n.model];
    const std::uint32_t x = n.id;
    if (x >= std::uint32_t{nm->nPhones} + nm->nMaps) {
      ErrorStatus_set(status, kStatusModelMissing, "Unknown phoneme encountered");
      return fail();
    }
    std::uint32_t phone = x;
    if (x >= nm->nPhones) {
      const nn_map& map = nm->maps[x - nm->nPhones];
      // A placeholder refers to the pause without durations of its own.
      const char* target = map.phone < nm->nPhones ? phoneName(nm, map.phone) : nullptr;
      if (target && std::strcmp(target, ".pau") == 0 && map.minDur == 0 && map.maxDur == 0) {
        ErrorStatus_set(status, kStatusModelMissing, "Unresolved temporary phoneme \"%s\"",
                        mapName(nm, x - nm->nPhones));
        return fail();
      }
      phone = map.phone;
    }
    if (phone >= nm->nPhones) {
      ErrorStatus_set(status, kStatusInternal3, "phnLut=%i", static_cast<int>(phone));
      return fail();
    }
    if (allValuesZero(n)) {
      ErrorStatus_set(status, kStatusModelMissing, "Unable to use phoneme with attributes (minDur,maxDur) all zero: %s",
                      phoneName(nm, phone));
      return fail();
    }
    c.phoneIndex[i] = static_cast<std::uint16_t>(phone);
    n.mark = phone;
  }
  for (std::uint32_t p = 0; p < N; ++p)
    if (isPhone(g, p) && !copyPhone(c, p)) return fail();
  joinPhones(c);
  assembleCopy(c);
  DBFree(c.phoneIndex);
  scratchFree(c.entries);
  scratchFree(c.exits);
  scratchFree(c.twins);
  finish(g);
}

}  // namespace kvr
