// grammar/errtext.h is pronun's extra header; grammar/graph.h breaks the order.
#include "acoustic/names.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
