// Acoustic-model expansion: a phone graph becomes a state graph in place.
//
// Every phone node (kNodePhone; id a phone index of names[model], or nPhones +
// j for map j) is replaced by chains of state nodes (flags 0), one per part of
// the phone, each carrying the model that names[model] gives for that part
// with the phone's actual left and right neighbours. Word nodes (kNodeNamed)
// hanging off a word's last phones are no contexts: they become one-way links
// from the last state of each chain, and so does the phone itself, which stays
// behind as one disconnected node per distinct phone.
//
// Preconditions: ends in nodeCount form; every node's model below the model
// count with a names object that Descript3_validate accepted. Result: states
// first (edges running forward as far as cycles allow), then the word nodes,
// then the leftover phone nodes, lists sorted; a state's successors are
// states, the end, and the one-way links; word and phone nodes hold no lists.
// The accepted phone sequences become the accepted state sequences. On a
// failure the graph is left partly expanded and the status says why.
//
// Cost: per phone, its predecessor-successor pairs times its parts, each with
// a linear search over the states made for that phone.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

// The whole stage. wordLinkAtEntry 0 (every builder) hangs the one-way links
// on the last state of each chain, 1 on the first.
void applyAcousticModel(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                        std::uint16_t wordLinkAtEntry, ErrorStatus* status);

// The same stage built another way, for the same kind of state graph with the
// same status codes: the states of each phone are made as consecutive blocks
// of new nodes (one block per part position, holding the distinct models of
// that position over the phone's contexts), joined with the range helpers,
// and the expanded graph is then laid out anew. States are shared only
// within a position, so a names object that uses one model at two positions
// of a phone gets a node for each. Failures of its own: a phone whose phone
// index its names object lacks (14, "phnLut=%i"), a neighbour that is no
// phone of it (14, "1phnLut=%i" / "2phnLut=%i"), a context whose list entry
// is no model (8, "this phone=%s prev phone=%s", "this phone=%s next
// phone=%s", "B. this phone=%s next phone=%s" for the exits of a lone
// two-part phone), a map that stands for ".pau" with no durations (8,
// "Unresolved temporary phoneme \"%s\"", at the first such map), and a node
// that is neither a phone nor a word (14). On a failure the phone graph keeps
// its nodes and paths (in the order graph_orderNodes mode 1 gives them, its
// phone nodes marked with their phone indices): nothing is half expanded.
void applyAcousticModelCopy(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                            std::uint16_t wordLinkAtEntry, ErrorStatus* status);

// Expands phone node `phone` for its predecessor at predAt and successor at
// succAt. States are shared by model among the nodes from firstNew on (the
// states of this phone). 0, or kGraphFailed with the status set.
std::uint32_t applyAcousticModelInPlace(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                                        std::uint32_t phone, std::uint32_t predAt, std::uint32_t succAt,
                                        std::uint32_t firstNew, std::uint32_t initialCount,
                                        std::uint16_t wordLinkAtEntry, ErrorStatus* status);
// A two-part phone between the start and the end: every entry model joined to
// every exit model. Same arguments and result.
std::uint32_t expandSingleNode(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                               std::uint32_t phone, std::uint32_t predAt, std::uint32_t succAt, std::uint32_t firstNew,
                               std::uint32_t initialCount, std::uint16_t wordLinkAtEntry, ErrorStatus* status);

// Orders the states from firstNew to the last node by their model-name tags:
// list form first parts ("-L:") to the front and last parts ("-R:") to the
// back; full-table parts by "-S:<position>". 0, or kGraphFailed when they were
// not all made for one phone (or the phone's names object is missing).
std::uint32_t reorderToRemoveRecursion(usearch_graph5* g, const nn_descript3* const* names, std::uint16_t modelCount,
                                       std::uint32_t firstNew, ErrorStatus* status);

// States first, then word nodes, then phone nodes, each group in its former
// order; the lists of the states are renumbered, those of word and phone
// nodes are not.
void graph_reorderByFlags(usearch_graph5* g);

// The position of model x among the parts of the first phone that uses it
// (0 when none does).
std::uint16_t triphone_statePosition(std::uint32_t model, const nn_descript3* names);

// The first index of a full-table phone's table holding model, or tableLen.
std::uint32_t triphone_firstTableIndex(const nn_triphone* phone, std::uint32_t model);

// Exchanges nodes a and b and renames a to b and b to a in their own lists
// and in those of their neighbours, each entry once.
void graph_swapNodes(usearch_graph5* g, std::uint32_t a, std::uint32_t b);
// Exchanges the two records only.
void graph_swapNodeRecords(usearch_graph5* g, std::uint32_t a, std::uint32_t b);

// The parts of a phone: list form (nLeft != 0) + (midModel present) +
// (nRight != 0), full-table form nPositions.
std::uint16_t triphone_partCount(const nn_triphone* phone);

}  // namespace kvr
