// What a phone graph should become under acoustic-model expansion, worked
// out independently of the engine, and the state sequences that expanded
// graphs and compiled searches accept, so that tests can compare the three.
//
// A state is labelled "m<model>", followed by "|w:<word>" when it links to a
// word and "|p:<unit>" when it links to a phone (the unit's name: a phone's
// or a map's). A sequence is the labels of one path, separated by blanks.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/records.h"

namespace kvrtest {

// The state sequences that expanding `phoneGraph` (one acoustic model,
// `names`) should accept: for every path of phone nodes from an entry to a
// final node (word nodes are link targets, not steps) of at most maxPhones
// phones, each phone's parts with the models for its actual neighbours (the
// first part left out at the start, the last at the end, full-table contexts
// defaultPhone there), the phone's links on its last state; a lone two-part
// phone gives every entry model with every exit model (boundary entries left
// out; a missing first or last part stands in as the middle part).
std::set<std::string> expectedStateSequences(const kvr::usearch_graph5* phoneGraph, const kvr::nn_descript3* names,
                                             std::uint32_t maxPhones);

// The state sequences of an expanded graph: paths of state nodes (flags 0)
// from an entry to a final node, at most maxStates long.
std::set<std::string> stateSequences(const kvr::usearch_graph5* g, const kvr::nn_descript3* names,
                                     std::uint32_t maxStates);

// The same for a compiled search: paths from its entry states along listed
// and implicit successors to its exit states; a state is labelled with its
// amodel's model and the names among its successors (words as "|w:", markup
// names as "|p:").
std::set<std::string> searchSequences(const kvr::usearch_searchfC14* s, std::uint32_t maxStates);

// A random phone graph of `size` phone nodes over the given unit ids (phone
// indices, or nPhones + j for map j), numbered in path order (arcs from lower
// to higher indices, each node to the next among them), durations 30..100 and 200..400 ms, node 0 an entry and
// the last node final; about half of the final nodes lead to a word node of
// their own ("w<index>"). No node of a two-part phone is both an entry and a
// final node (a one-node graph takes ids[0], which must not be two-part).
// Ends in nodeCount form.
kvr::usearch_graph5* randomPhoneGraph(std::mt19937& rng, const kvr::nn_descript3* names, std::uint32_t size,
                                      const std::vector<std::uint32_t>& ids);

}  // namespace kvrtest
