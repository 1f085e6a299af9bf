// A diagnostic dump of a graph (`usearch/graph5`) to standard output: one line
// per node with its label, attributes and links, then a warning for every
// link the other end does not list back. Nothing in the library calls it; it
// is there for whoever debugs search construction.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// names: the names objects the nodes' network indices refer to (count of
// them), or NULL for labels without names. A node whose network index is not
// below count ends the dump with an error line.
void graph_print(const usearch_graph5* graph, const nn_descript3* const* names, std::uint16_t count);

}  // namespace kvr
