/*
 * Compiles grammar text and word pronunciations into a phone-level graph, then unites that graph
 * with an existing one or subtracts it. Phrase edits wrap the phrase in a one-rule grammar and
 * follow the same path. Two compiled searches are compared with the same difference operation, run
 * in both directions. The edit calls take over the graph handed to them, so a caller goes on with
 * the returned pointer alone. Failures travel through ErrorStatus, whose code decides whether
 * later stages run.
 */
#include "grammar/incremental.h"

#include <cmath>
#include <cstring>

#include "core/heap.h"
#include "grammar/amexpand.h"
#include "grammar/compile.h"
#include "grammar/determinise.h"
#include "grammar/difference.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "grammar/order.h"
#include "grammar/scratch.h"
#include "grammar/search_build.h"
#include "grammar/search_graph.h"
#include "grammar/union.h"
#include "grammar/word_phones.h"
#include "grammar/wordexpand.h"

namespace kvr {

namespace {

// floor(x + 0.5) as an unsigned 16-bit number, 0 for negative values.
std::uint32_t roundFrames(float x) {
  const double r = std::floor(static_cast<double>(x) + 0.5);
  // The negated test also sends NaN to 0, which a plain r <= 0.0 would let through to the cast.
  if (!(r > 0.0)) return 0;
  return r >= 65535.0 ? 65535u : static_cast<std::uint32_t>(r);
}

// Rounds by adding 0.5 and truncating, and saturates at 65535: 3 frames at a period of 12.5 make
// 37.5, stored as 38.
std::uint16_t framesToMs(std::uint32_t frames, float framePeriod) {
  const double ms = static_cast<double>(static_cast<float>(frames) * framePeriod) + 0.5;
  return ms >= 65535.0 ? 65535 : static_cast<std::uint16_t>(ms);
}

// Frees the array as well as the graphs in it, so the caller must not touch either afterwards.
void destroyGraphs(usearch_graph5** graphs, std::uint32_t count) {
  for (std::uint32_t k = 0; k < count; ++k) graph_destroy(graphs[k]);
  DBFree(graphs);
}

// The phrase-level form both sides of a set operation need: no phone
// markers, deterministic.
void prepareForSetOperation(usearch_graph5* g, ErrorStatus* status) {
  graph_dropPhoneMarkers(g);
  // Nothing is returned on failure; callers learn of it from status->code and must test that
  // before using the graph.
  if (graph_determinise(g, status) != 1) return;
  graph_minimisePartition(g);
  graph_orderNodes(g, 0);
}

// "g=<phrase>;"
char* phraseGrammar(const char* phrase) {
  // The 4 extra bytes hold "g=", ";" and the terminator, which the last memcpy brings along:
  // "hello" takes 9 bytes. The caller frees the text with DBFree.
  const std::size_t len = std::strlen(phrase);
  char* text = DBAllocArray<char>(len + 4);
  std::memcpy(text, "g=", 2);
  std::memcpy(text + 2, phrase, len);
  std::memcpy(text + 2 + len, ";", 2);
  return text;
}

}  // namespace

// Rounds the duration limits of state nodes to whole frames, leaving phone and word markers alone.
// Afterwards the minimum is at least one frame, the maximum is not below the minimum, and neither
// exceeds 255 frames. A period that is zero, negative or NaN leaves the graph as it was.
void graph_quantiseDurations(usearch_graph5* g, float framePeriod) {
  if (!g || !(framePeriod > 0.0f)) return;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    if (n.flags & (kNodePhone | kNodeNamed)) continue;
    // With a period of 10, limits of 34 and 0 become 3 and 0 frames; the maximum is then raised to
    // 3, and both are stored as 30. A maximum of 4000 is 400 frames, capped to 255 and stored as
    // 2550.
    const std::uint32_t minF = roundFrames(static_cast<float>(n.values[kNodeMinDur]) / framePeriod);
    const std::uint32_t maxF = roundFrames(static_cast<float>(n.values[kNodeMaxDur]) / framePeriod);
    const std::uint32_t lo = minF == 0 ? 1 : (minF < 255 ? minF : 255);
    const std::uint32_t capped = maxF < 255 ? maxF : 255;
    const std::uint32_t hi = capped >= lo ? capped : lo;
    n.values[kNodeMinDur] = framesToMs(lo, framePeriod);
    n.values[kNodeMaxDur] = framesToMs(hi, framePeriod);
  }
}

// Replaces tied phones by the phones they borrow from. Tied indices follow directly after the base
// ones, so with nBase 40 and nTied 1 only index 40 is mapped, to tiedSource[0].
void graph_mapTiedStates(usearch_graph5* g, const nn_descript3* names) {
  if (!g || !names || !names->tiedSource) return;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    if (n.flags & kNodeNamed) continue;
    // Only the low 16 bits of the id select the phone, but a mapped node has its whole id
    // overwritten.
    const std::uint32_t t = n.id & 0xFFFFu;
    if (t >= names->nBase && t < std::uint32_t{names->nBase} + names->nTied) n.id = names->tiedSource[t - names->nBase];
  }
}

// Sets mark to 1 on the node and on whatever can reach it through predecessor lists. Marks are not
// cleared here, so repeated calls add to one set, and a node already at 1 stops the walk; stale
// marks must be reset beforehand.
void graph_markBackwardFrom(usearch_graph5* g, std::uint32_t node) {
  if (!g || node >= g->nodeCount || g->nodes[node].mark == 1) return;
  Scratch<std::uint32_t> stack;
  g->nodes[node].mark = 1;
  scratchPush(stack, node);
  while (stack.count) {
    const std::uint32_t x = stack.items[--stack.count];
    for (std::uint32_t k = 0; k < g->nodes[x].predCount; ++k) {
      const std::uint32_t p = g->nodes[x].pred[k];
      if (p >= g->nodeCount || g->nodes[p].mark == 1) continue;
      // Marking at the push rather than at the pop puts a node on the stack at most once, so
      // cycles end.
      g->nodes[p].mark = 1;
      scratchPush(stack, p);
    }
  }
  scratchFree(stack);
}

// Returns a new graph owned by the caller, or null. The status must not be null, and it is cleared
// first because later steps take a nonzero code for a failure of their own. Without phoneRules the
// result is null, and no error is set for that reason.
usearch_graph5* compileGrammarToGraph(const nn_descript3* names, PhonologyContext* phoneRules, const char* grammar,
                                      std::uint16_t count, const char* const* words, const char* const* pronunciations,
                                      ErrorStatus* status, float framePeriod) {
  ErrorStatus_clear(status);
  if (!names || !grammar || (count && (!words || !pronunciations))) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  // Slots start out zeroed, which matters when a word fails partway: the whole array, unbuilt
  // entries included, goes to destroyGraphs.
  auto** prons = DBAllocArray<usearch_graph5*>(count ? count : 1);
  for (std::uint16_t k = 0; k < count; ++k) {
    if (!words[k] || !pronunciations[k]) {
      ErrorStatus_set(status, kStatusParameter, "%s", "");
    } else {
      prons[k] = buildWord(pronunciations[k], words[k], names, 0, status);
      if (!prons[k] && status->code == 0) ErrorStatus_set(status, kStatusParameter, "%s", "");
    }
    if (status->code != 0) {
      destroyGraphs(prons, count);
      return nullptr;
    }
  }
  usearch_graph5* wordGraph = compileGrammar(grammar, 0, nullptr, nullptr, status);
  if (!wordGraph || status->code != 0) {
    if (status->code == 0) ErrorStatus_set(status, kStatusParameter, "%s", "");
    graph_destroy(wordGraph);
    destroyGraphs(prons, count);
    return nullptr;
  }
  usearch_graph5* g = expandWordsToPhones(wordGraph, prons, count, 1, 0, status);
  destroyGraphs(prons, count);
  graph_destroy(wordGraph);
  if (!g || status->code != 0 || !phoneRules) {
    if (!g && status->code == 0 && phoneRules) ErrorStatus_set(status, kStatusParameter, "%s", "");
    graph_destroy(g);
    return nullptr;
  }
  // The same phone-rule stage as search creation, so that an edited search
  // holds what a search built from scratch would.
  searchApplyPhoneRules(g, phoneRules, 0, status);
  const nn_descript3* models[1] = {names};
  if (status->code == 0) applyAcousticModel(g, models, 1, 0, status);
  if (status->code == 0) {
    // Durations are rounded and tied ids replaced before determinising, so that states are
    // compared by their final values.
    graph_quantiseDurations(g, framePeriod);
    graph_dropPhoneMarkers(g);
    graph_mapTiedStates(g, names);
    if (graph_determinise(g, status) == 1) {
      graph_minimisePartition(g);
      graph_orderNodes(g, 0);
    }
  }
  if (status->code != 0) {
    graph_destroy(g);
    return nullptr;
  }
  return g;
}

// Takes over graph whatever the outcome: it is destroyed when compiling fails and handed to
// graph_union otherwise. A null graph simply yields the newly compiled one.
usearch_graph5* addGrammarToGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                  const char* grammar, std::uint16_t count, const char* const* words,
                                  const char* const* pronunciations, ErrorStatus* status, float framePeriod) {
  usearch_graph5* added =
      compileGrammarToGraph(names, phoneRules, grammar, count, words, pronunciations, status, framePeriod);
  if (!added) {
    graph_destroy(graph);
    return nullptr;
  }
  if (!graph) return added;
  graph_dropPhoneMarkers(graph);
  usearch_graph5* result = graph_union(graph, added, status);
  // Neither input is freed here, because graph_union has taken both over even when it gives no
  // result.
  if (!result) return nullptr;
  graph_topoSort(result);
  // Keeps the low four flag bits and drops the higher ones: 0x13 becomes 0x03.
  for (std::uint32_t i = 0; i < result->nodeCount; ++i) result->nodes[i].flags &= 15;
  return result;
}

// Takes over graph in the same way as the adding call. A null result with a zero status code means
// nothing is left, not that the removal failed, so callers must look at the status. Only graph
// needs preparing, as the compiled side already comes determinised and without phone markers.
usearch_graph5* removeGrammarFromGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                       const char* grammar, std::uint16_t count, const char* const* words,
                                       const char* const* pronunciations, ErrorStatus* status, float framePeriod) {
  if (!graph) {
    ErrorStatus_clear(status);
    return nullptr;
  }
  usearch_graph5* removed =
      compileGrammarToGraph(names, phoneRules, grammar, count, words, pronunciations, status, framePeriod);
  if (!removed) {
    graph_destroy(graph);
    return nullptr;
  }
  prepareForSetOperation(graph, status);
  if (status->code != 0) {
    graph_destroy(graph);
    graph_destroy(removed);
    return nullptr;
  }
  return graph_difference(graph, removed, status);
}

namespace {

using GrammarEdit = usearch_graph5* (*)(usearch_graph5*, const nn_descript3*, PhonologyContext*, const char*,
                                        std::uint16_t, const char* const*, const char* const*, ErrorStatus*, float);

// The grammar "g=<phrase>;" whose one listed word is the phrase, applied.
usearch_graph5* editByPhrase(GrammarEdit edit, usearch_graph5* graph, const nn_descript3* names,
                             PhonologyContext* phoneRules, const char* phrase, const char* pronunciation,
                             ErrorStatus* status, float framePeriod) {
  // The graph is destroyed here too, so that a missing phrase leaves ownership as any other failed
  // edit does.
  if (!phrase) {
    graph_destroy(graph);
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  char* text = phraseGrammar(phrase);
  const char* words[1] = {phrase};
  const char* prons[1] = {pronunciation};
  usearch_graph5* g = edit(graph, names, phoneRules, text, 1, words, prons, status, framePeriod);
  DBFree(text);
  return g;
}

}  // namespace

usearch_graph5* addPhraseToGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                 const char* phrase, const char* pronunciation, ErrorStatus* status,
                                 float framePeriod) {
  return editByPhrase(addGrammarToGraph, graph, names, phoneRules, phrase, pronunciation, status, framePeriod);
}

usearch_graph5* removePhraseFromGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                      const char* phrase, const char* pronunciation, ErrorStatus* status,
                                      float framePeriod) {
  return editByPhrase(removeGrammarFromGraph, graph, names, phoneRules, phrase, pronunciation, status, framePeriod);
}

// Returns 1 only if subtracting each graph from the other leaves nothing; a single direction would
// also accept a search contained in a larger one. If either search gives no graph, or a step
// fails, the answer is 0.
int compiledSearchesEqual(const searchfC* a, const searchfC* b) {
  usearch_graph5* gA = compiledSearchToGraph(a, "graph", nullptr, nullptr);
  usearch_graph5* gB = compiledSearchToGraph(b, "graph", nullptr, nullptr);
  ErrorStatus status{};
  if (gA) prepareForSetOperation(gA, &status);
  if (gB && status.code == 0) prepareForSetOperation(gB, &status);
  if (!gA || !gB || status.code != 0) {
    graph_destroy(gA);
    graph_destroy(gB);
    return 0;
  }
  // graph_difference consumes its arguments, so the first direction works on copies and keeps gA
  // and gB for the second.
  usearch_graph5* d = graph_difference(graph_copyWithInstanceName(gA, nullptr, nullptr),
                                       graph_copyWithInstanceName(gB, nullptr, nullptr), &status);
  if (d || status.code != 0) {
    graph_destroy(d);
    graph_destroy(gA);
    graph_destroy(gB);
    return 0;
  }
  // The originals are given up here, which is why only d is destroyed below.
  d = graph_difference(gB, gA, &status);
  const int equal = !d && status.code == 0;
  graph_destroy(d);
  return equal;
}

}  // namespace kvr
