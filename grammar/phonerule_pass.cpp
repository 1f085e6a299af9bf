// The phone-rule pass: drives each enabled rule over the graph, batches the
// deletion of released nodes and re-optimises the graph as it grows.
#include <algorithm>
#include <cstring>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "grammar/phonerule.h"

namespace kvr {

namespace {

using u32 = std::uint32_t;
constexpr u32 kB = kPhoneRuleBoundary;

// Bounds of one pass: the graph may grow to kGrowthFactor times its size (at
// least kGrowthFloor live nodes), and matching and rewriting may take
// kStepFloor steps plus kStepsPerEntry for each node and list entry of the
// graph and each enabled rule, before the pass gives up with a status
// instead of running on.
constexpr u32 kGrowthFactor = 32;
constexpr u32 kGrowthFloor = 1u << 16;
constexpr std::uint64_t kStepFloor = std::uint64_t{1} << 25;
constexpr std::uint64_t kStepsPerEntry = 256;

bool isMarker(const usearch_graph5* g, u32 i) { return i < g->nodeCount && (g->nodes[i].flags & kNodeNamed); }

// Successor entries at or above the node count become the boundary; markers
// go to the front of the list.
void endsToBoundary(usearch_graph5* g) {
  for (u32 i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    for (u32 k = 0; k < n.succCount; ++k) {
      if (n.succ[k] >= g->nodeCount) n.succ[k] = kB;
      if (isMarker(g, n.succ[k])) std::swap(n.succ[k], n.succ[0]);
    }
  }
}

bool anyPhone(const usearch_graph5* g) {
  for (u32 i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags & kNodePhone) return true;
  return false;
}

// Moves the first run of markers behind all other nodes, renumbers for the
// move, gives end entries the node count again and sorts every list.
void markersLast(usearch_graph5* g) {
  const u32 n = g->nodeCount;
  u32 first = 0;
  while (first < n && !(g->nodes[first].flags & kNodeNamed)) ++first;
  u32 end = first;
  if (first < n && !(g->nodes[first].flags & kNodePhone))
    while (end < n && !(g->nodes[end].flags & kNodePhone)) ++end;
  const u32 run = end - first, after = n - end;
  if (run && after) {
    usearch_node5* moved = DBAllocArray<usearch_node5>(n);
    std::memcpy(moved, g->nodes, first * sizeof(usearch_node5));
    std::memcpy(moved + first, g->nodes + end, after * sizeof(usearch_node5));
    std::memcpy(moved + first + after, g->nodes + first, run * sizeof(usearch_node5));
    DBFree(g->nodes);
    g->nodes = moved;
  }
  for (u32 i = 0; i < n; ++i) {
    usearch_node5& node = g->nodes[i];
    for (u32 k = 0; k < node.succCount; ++k) {
      u32& e = node.succ[k];
      if (e >= n) e = n;
      else if (e >= first && e < end) e += after;
      else if (e >= end) e -= run;
    }
    for (u32 k = 0; k < node.predCount; ++k) {
      u32& e = node.pred[k];
      if (e < n && e >= end) e -= run;
    }
    if (node.succCount) sortIndexRange(node.succ, 0, node.succCount - 1);
    if (node.predCount) sortIndexRange(node.pred, 0, node.predCount - 1);
  }
}

}  // namespace

void sortIndexRange(std::uint32_t* array, std::uint32_t first, std::uint32_t last) {
  if (!array || last <= first) return;
  std::sort(array + first, array + last + 1);
}

void graph_deleteNodes(usearch_graph5* g, Scratch<std::uint32_t>* freeList) {
  const u32 n = g->nodeCount;
  if (freeList->count == 0) return;
  std::uint8_t* gone = DBAllocArray<std::uint8_t>(n ? n : 1);
  for (u32 k = 0; k < freeList->count; ++k)
    if (freeList->items[k] < n) gone[freeList->items[k]] = 1;
  u32* newIndex = DBAllocArray<u32>(n ? n : 1);
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    newIndex[i] = kept;
    if (gone[i]) {
      DBFree(g->nodes[i].succ);
      DBFree(g->nodes[i].pred);
      continue;
    }
    g->nodes[kept++] = g->nodes[i];
  }
  for (u32 i = 0; i < kept; ++i) {
    usearch_node5& node = g->nodes[i];
    for (u32 k = 0; k < node.succCount; ++k)
      if (node.succ[k] < n) node.succ[k] = newIndex[node.succ[k]];
    for (u32 k = 0; k < node.predCount; ++k)
      if (node.pred[k] < n) node.pred[k] = newIndex[node.pred[k]];
  }
  g->nodeCount = kept;
  if (kept == 0) {
    DBFreeAndNull(g->nodes);
  } else {
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{kept} * sizeof(usearch_node5)));
  }
  DBFree(gone);
  DBFree(newIndex);
  scratchFree(*freeList);
}

void graph_compactAndCheck(usearch_graph5* g, Scratch<std::uint32_t>* freeList, std::uint32_t* threshold, int force,
                           ErrorStatus* status) {
  if (!force && std::uint64_t{g->nodeCount} <= 2 * std::uint64_t{*threshold}) return;
  graph_deleteNodes(g, freeList);
  if (g->nodeCount == 0 || !anyPhone(g)) {
    ErrorStatus_set(status, kStatusNoPhoneLeft, "%s", "");
    return;
  }
  graph_optimise(g);
  endsToBoundary(g);
  *threshold = g->nodeCount;
}

std::uint64_t phoneRule_nodeLimit(const usearch_graph5* g) {
  return std::max<std::uint64_t>(kGrowthFloor, std::uint64_t{kGrowthFactor} * (g ? g->nodeCount : 0));
}

std::uint64_t phoneRule_stepLimit(const usearch_graph5* g, const PhoneRuleContext* context) {
  std::uint64_t size = 0, rules = 0;
  if (g)
    for (u32 i = 0; i < g->nodeCount; ++i) size += 1 + std::uint64_t{g->nodes[i].succCount} + g->nodes[i].predCount;
  if (context && context->rules && context->rules->rules && context->modes)
    for (u32 r = 0; r < context->rules->ruleCount; ++r) rules += context->modes[r] != kPhoneRuleIgnored;
  return kStepFloor + kStepsPerEntry * size * rules;
}

void applyPhoneRules(usearch_graph5* g, const PhoneRuleContext* context, std::uint16_t wordEndFlag,
                     std::uint16_t model, ErrorStatus* status) {
  applyPhoneRulesWithin(g, context, wordEndFlag, model, phoneRule_nodeLimit(g), phoneRule_stepLimit(g, context),
                        status);
}

void applyPhoneRulesWithin(usearch_graph5* g, const PhoneRuleContext* context, std::uint16_t wordEndFlag,
                           std::uint16_t model, std::uint64_t nodeLimit, std::uint64_t stepLimit,
                           ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!g || !context || !context->rules || wordEndFlag != 0) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return;
  }
  const usearch_phonrules* rules = context->rules;
  const u32 ruleCount = rules->rules ? rules->ruleCount : 0;
  u32 longest = 0;
  for (u32 r = 0; r < ruleCount; ++r) longest = std::max<u32>(longest, rules->rules[r].patternLength);
  PhoneRuleWork work;
  phoneRuleWork_init(&work, longest, stepLimit);
  const std::uint64_t growthLimit = nodeLimit;
  u32 threshold = 0;

  // Marks hold applied-rule bits only while rules run; whatever an earlier
  // stage left in them would refuse matches that never happened.
  for (u32 i = 0; i < g->nodeCount; ++i) g->nodes[i].mark = 0;
  // Word markers first in the successor lists, ends as boundaries.
  for (u32 i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    if (isMarker(g, i) || n.succCount < 2) continue;
    for (u32 k = n.succCount - 1; k >= 1; --k)
      if (isMarker(g, n.succ[k])) {
        std::swap(n.succ[k], n.succ[0]);
        break;
      }
  }
  for (u32 i = 0; i < g->nodeCount; ++i)
    for (u32 k = 0; k < g->nodes[i].succCount; ++k)
      if (g->nodes[i].succ[k] >= g->nodeCount) g->nodes[i].succ[k] = kB;

  bool failed = false;
  auto compact = [&](int force) {
    graph_compactAndCheck(g, &work.freeList, &threshold, force, status);
    failed = status && status->code != 0;
    if (!status && (g->nodeCount == 0 || !anyPhone(g))) failed = true;
  };
  // A firing: true while the bounds hold.
  auto fire = [&](u32 q, u32 r) -> int {
    const int fired = phoneRule_matchAndRewrite(g, q, static_cast<std::uint16_t>(r), context, &work, 0, model);
    if (work.steps > work.stepLimit) {
      ErrorStatus_set(status, kStatusSizeOverflow, ": phone rule %u needs more than %llu steps", r,
                      static_cast<unsigned long long>(work.stepLimit));
      failed = true;
    } else if (g->nodeCount - work.freeList.count > growthLimit) {
      ErrorStatus_set(status, kStatusSizeOverflow, ": phone rule %u grows the graph beyond %llu nodes", r,
                      static_cast<unsigned long long>(growthLimit));
      failed = true;
    }
    return fired;
  };

  compact(1);
  for (u32 r = 0; r < ruleCount && !failed; ++r) {
    if (!context->modes || context->modes[r] == kPhoneRuleIgnored) continue;
    compact(0);
    if (failed) break;
    bool fired = false;
    u32 q = kB;
    for (;;) {
      if (fire(q, r)) fired = true;
      else q = q == kB ? 0 : q + 1;
      if (failed) break;
      if (q == kB) continue;
      while (q < g->nodeCount && !(g->nodes[q].flags & kNodePhone)) ++q;
      if (q >= g->nodeCount) break;
    }
    while (fired && !failed) {
      fired = false;
      for (u32 q2 = 0; q2 < g->nodeCount && !failed; ++q2)
        if (g->nodes[q2].mark != 0 && (g->nodes[q2].flags & kNodePhone) && fire(q2, r)) fired = true;
    }
    for (u32 i = 0; i < g->nodeCount; ++i) g->nodes[i].mark = 0;
  }
  if (!failed) compact(1);
  if (!failed) markersLast(g);
  phoneRuleWork_free(&work);
}

}  // namespace kvr
