// Breaks the order through a relative path to udt.
#include "../udt/tune.h"
#include "recog.h"
