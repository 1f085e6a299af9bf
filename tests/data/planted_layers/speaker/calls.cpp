// Follows the order: speaker builds on speaker/base and grammar.
#include "grammar/graph.h"
#include "speaker/base/release.h"
