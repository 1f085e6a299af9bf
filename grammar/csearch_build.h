// Compilation of an expanded state graph into a compiled search (`searchfC`,
// recog/csearch.h owns the meaning of its fields), and small operations on
// compiled searches that the enrollment and forced-alignment builds use.
//
// The builder numbers the states so that a decoder updating them in index
// order reads every non-recurrent state's predecessors before they change:
// states with a predecessor at the same or a later graph position (recurrent)
// take 0, 1, ... in node order, the others stateCount-1 downwards. Word nodes
// become the names 0.. in node order, leftover phone nodes the markup names
// after them. Per-state acoustic data (durations in frames, model over all
// networks, score) is shared through deduplicated `usearch/amodel` entries.
//
// Input: a graph as acoustic-model expansion leaves it (state nodes with
// flags 0 whose id is a model of names[model]; word and phone nodes as link
// targets; ends in nodeCount form). The graph is not changed except for its
// node marks (the parity of a walk from the start node). Every search the
// builder returns has passed validateCompiledSearch.
//
// Cost: linear in the graph's edges, plus a linear search over the amodel
// entries made so far for every state.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "recog/csearch.h"

namespace kvr {

// Status codes of compilation beyond those of grammar/errtext.h.
inline constexpr std::int32_t kStatusEmptyGraph = 11;       // no nodes, or no start node
inline constexpr std::int32_t kStatusTooManyLinks = 16;     // a state with more than 65535 neighbours
inline constexpr std::int32_t kStatusNetsDiffer = 17;       // names objects with different nExtra; text: the index
inline constexpr std::int32_t kStatusNotaBaseMissing = 31;  // a "nota#" word without its base word; text: the word
inline constexpr std::int32_t kStatusGarbageDiffers = 34;   // differing garbage values under flag bit 4

// spotBase of a general search; any other value builds a phrase-spotting
// search whose entry scores start from it.
inline constexpr std::int16_t kGeneralSearch = 32767;

// Builder flags (stored in `flags`).
inline constexpr std::uint16_t kSearchPriors = 1;       // set by the builder: entry priors or garbage present
inline constexpr std::uint16_t kSearchPhoneMarks = 2;   // set by markCompiledSearchPhones
inline constexpr std::uint16_t kSearchEarlyLeave = 8;   // passed by every builder of the engine
inline constexpr std::uint16_t kSearchGarbageRef = 16;  // garbage reference scoring (no builder passes it)

// How buildCompiledSearch compiles a graph.
struct CompileOptions {
  float framePeriod = 0.0f;  // ms; turns durations into frames (every caller gives it)
  // The entry-score base of a phrase-spotting search (each entry adds its
  // node's prior), or kGeneralSearch for a general search without spotting data.
  std::int16_t spotBase = kGeneralSearch;
  std::uint16_t flags = kSearchEarlyLeave;    // builder flags above
  float wordPenalty = 0.0f;                   // natural log, added to every state that leads to a word
  const std::uint16_t* stateFloors = nullptr; // stateCount values, or NULL
  const char* phoneList = nullptr;            // phone names separated by blanks (markCompiledSearchPhones), or NULL
};

// A new compiled search for the state graph, or NULL with the status set.
// names[0..netCount-1] are the names objects of the networks.
searchfC* buildCompiledSearch(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t netCount,
                              const CompileOptions& options, ErrorStatus* status);

// The amodel entries of every state node, appended to search->amodels
// (amodelCount grows): per graph node its entry index (meaningful for state
// nodes). NULL with status 7 ("65535") once 65534 entries exist, or with
// status 8 for a state whose model its names object does not have.
// netModelOffsets must be filled.
std::uint16_t* buildCompiledSearchStates(searchfC* search, const usearch_graph5* g, const nn_descript3* const* names,
                                         std::uint16_t netCount, bool spotting, ErrorStatus* status, float wordPenalty,
                                         float framePeriod);

// The state-graph pass of enrollment and forced-alignment searches: the graph
// is determinised and minimised, inner states get their bypasses
// (graph_bypassInnerStates), and the graph is determinised, minimised and
// ordered (graph_orderNodes mode 0) again. Precondition: a state graph as
// acoustic-model expansion leaves it. The accepted state sequences are those
// of the graph plus the ones that skip inner states. 1; 0 when a
// determinisation would pass its work bound (the graph's growth cap), with
// the graph as it stood before that determinisation, which callers then do
// not compile. NULL graph or names: 0, nothing changes.
int graph_optimiseForEnrollment(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t count);

// The bypass step of graph_optimiseForEnrollment: every inner state (the middle part
// of a phone that also has a first and a last part, or the middle block of a
// full-table phone), with predecessors and successors none of which is a
// boundary entry, gets bypass edges from each predecessor to each successor
// state, so that a short utterance may skip it. Node ids are model indices
// over all networks, split by the networks' cumulative nBase. Nodes are taken
// in order, each seeing the bypasses added before it.
void graph_bypassInnerStates(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t count);

// In each state's listed successors, the first word after the first entry
// changes places with the first entry, so that a state's word (if any) is
// its first listed successor.
void compiledSearchWordArcsFirst(searchfC* search);

// A copy whose word links carry a new name: states that are not exits lose
// their word successors; each word link of an exit state gets its own copy
// of name appended to the pool and the word's offset points there. NULL for
// a NULL search or name.
searchfC* cloneCompiledSearchAddWord(const searchfC* search, const char* name);

// Sets flags bit 1 and bit 30 of stateLinks on every state whose model
// belongs to none of the listed phones (names separated by blanks, unknown
// names skipped; NULL lists none). 1, or 0 for a NULL search or names.
int markCompiledSearchPhones(searchfC* search, const nn_descript3* names, const char* phoneList);

}  // namespace kvr
