#include "grammar/amexpand.h"

#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/order.h"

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

// Checks the phone graph and marks every phone node with its phone index.
// False with the status set when the stage cannot go on.
bool prepare(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount, ErrorStatus* status) {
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
  ErrorStatus_clear(status);
  if (!g || (modelCount && !names)) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return;
  }
  graph_orderNodes(g, 1);
  ErrorStatus_clear(status);
  if (g->nodeCount == 0) {
    finish(g);
    return;
  }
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

}  // namespace kvr
