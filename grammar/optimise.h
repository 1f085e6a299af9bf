// Block minimisation and the graph optimiser.
//
// graph_minimisePartition merges the nodes of a graph that no path can tell
// apart: equal labels (GraphLabel, determinise.h), equal finality, and
// successors in the same blocks. It refines a partition by predecessor
// classes (Hopcroft style): each splitter block collects its predecessors
// grouped by label once, and only the blocks listed as predecessor blocks of
// the splitter are examined.
//
// Preconditions: ends and entries as determinise.h describes (successor
// entries nodeCount or more end a path, predecessor entries nodeCount or more
// start one); markers as determinise.h places them; deterministic (no two
// successors of a node, and no two entry nodes, with equal labels: run
// graph_determinise first). Only then does refining by the smaller half of a
// split block keep the language; the result is then the minimal graph.
// Guarantees: one node per block; block weights are the sums of their
// members'; successor lists ascending with the end (nodeCount) last,
// predecessor lists end with kGraphStart on entry nodes; markers at the end
// of the node array. Node marks are used for block numbers and left zero.
// Cost: about E log N steps for E edges and N nodes of a deterministic graph
// (each node is queued in a splitter O(log N) times), with hashed label tables.
//
// graph_optimise determinises, minimises and orders a graph and keeps the
// result only when it has no more nodes than the graph it was given; a graph
// whose determinisation would explode stays as it came.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "grammar/determinise.h"

namespace kvr {

// The block numbers (node marks) of all successors below nodeCount of the
// members of set; a new set.
NodeSet* graph_successorBlocks(const usearch_graph5* g, const NodeSet* set);
// Appends to block's numbers the block (mark) of every predecessor below
// nodeCount of its members, each block once, in order of discovery.
void DetState_collectPredBlocks(const usearch_graph5* g, DetState* block);
// In place; an empty or NULL graph stays as it is.
void graph_minimisePartition(usearch_graph5* g);

// A plain deep copy (nodes, lists, pool and the graph's name offset); NULL for
// NULL.
usearch_graph5* graph_clone(const usearch_graph5* g);
// Determinise, minimise and order (mode 0 for state graphs, else 1); the
// graph keeps the optimised form unless that has more nodes than the graph
// had. NULL does nothing.
void graph_optimise(usearch_graph5* g);

}  // namespace kvr
