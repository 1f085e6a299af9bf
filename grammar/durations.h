// Duration estimates for the state nodes of an expanded graph, from the
// acoustic model's duration model (`nn/durmodel`) in the node's context.
//
// A state node (flags 0, id an acoustic-model output) is looked up with its
// resolved model (a tied model as its source) in the left and the right tree
// of the trie; each state neighbour in that direction refines the estimate
// with the sequence extended by this node's own id, going outward, and
// branches of the graph are averaged. Durations are milliseconds (u16).
//
// Cost: every (graph node, trie node) pair is worked out once per call, so a
// pass is linear in the graph's edges times the trie nodes a context reaches;
// the walk is iterative and its depth never passes the trie's depth. The trie
// must be one PhoneTrie_validate accepted or that the engine made.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Replaces minDur and maxDur of every state node of acoustic model
// `modelIndex` (other than ".pau" and models past nBase + nTied) by the mean
// of its left and right estimates, or the one side that has one; a value
// neither side knows stays as it was. NULL graph, names or trie changes
// nothing (a model without a duration model gets no estimates).
void assignPhoneDurations(usearch_graph5* g, const nn_descript3* names, std::uint16_t modelIndex,
                          const nn_durmodel* trie);

// The estimate for `node` after the sequence seq[0..length-1] (its first
// entry the resolved model) towards the right (direction 1: successors) or
// left (0: predecessors). Returns 1 with *outMin and *outMax written, or 0,
// leaving them untouched, when the sequence is not in the trie (or the node
// is not in the graph).
int estimateContextDuration(std::uint8_t direction, std::uint16_t* outMin, std::uint16_t* outMax,
                            const usearch_graph5* g, std::uint32_t node, const std::uint16_t* seq,
                            std::uint16_t length, const nn_durmodel* trie);

}  // namespace kvr
