// Breaks the order: grammar is beside export, not below it.
#include "grammar/compile.h"
#include "recog/fastsearch.h"
