// Editing a search's graph by grammar: the phrases of a grammar text are
// compiled into an optimised state graph in the fixed form the graph of a
// compiled search has (one acoustic model, durations whole frames, no phone
// markers, tied states mapped to their sources) and united with, or taken
// out of, an existing graph. The incremental search call edits searches this
// way without rebuilding them from their grammars.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "pronun/phonology.h"
#include "recog/csearch.h"

namespace kvr {

// The state graph of grammar, its listed words (count of them) pronounced by
// the parallel pronunciation texts, or NULL with the failing stage's status.
// Without phoneRules NULL with a clear status.
usearch_graph5* compileGrammarToGraph(const nn_descript3* names, PhonologyContext* phoneRules, const char* grammar,
                                      std::uint16_t count, const char* const* words, const char* const* pronunciations,
                                      ErrorStatus* status, float framePeriod);

// graph with the grammar's phrases added (graph NULL: the grammar's own
// graph), or with them removed; NULL when nothing remains or on a failure
// (status set). graph is consumed in every case. Phone markers of graph (a
// compiled search's graph has them) are dropped first, and a graph to be
// removed from is made deterministic so that equal phrases meet.
usearch_graph5* addGrammarToGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                  const char* grammar, std::uint16_t count, const char* const* words,
                                  const char* const* pronunciations, ErrorStatus* status, float framePeriod);
usearch_graph5* removeGrammarFromGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                       const char* grammar, std::uint16_t count, const char* const* words,
                                       const char* const* pronunciations, ErrorStatus* status, float framePeriod);

// One phrase, as the grammar "g=<phrase>;" whose one listed word is the
// phrase with the given pronunciation.
usearch_graph5* addPhraseToGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                 const char* phrase, const char* pronunciation, ErrorStatus* status, float framePeriod);
usearch_graph5* removePhraseFromGraph(usearch_graph5* graph, const nn_descript3* names, PhonologyContext* phoneRules,
                                      const char* phrase, const char* pronunciation, ErrorStatus* status,
                                      float framePeriod);

// 1 when both compiled searches accept the same paths, else 0 (also when
// either cannot be turned into a graph).
int compiledSearchesEqual(const searchfC* a, const searchfC* b);

// Durations of state nodes become whole multiples of the frame period: 1 to
// 255 frames, the maximum never below the minimum (still in milliseconds).
// A frame period that is not positive changes nothing.
void graph_quantiseDurations(usearch_graph5* g, float framePeriod);
// Tied models of the names object become the models that score them.
void graph_mapTiedStates(usearch_graph5* g, const nn_descript3* names);
// mark 1 on node and on every node that reaches it along predecessor lists.
void graph_markBackwardFrom(usearch_graph5* g, std::uint32_t node);

}  // namespace kvr
