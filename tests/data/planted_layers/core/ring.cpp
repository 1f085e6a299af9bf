// Breaks the order: udt is above core.
#include "core/heap.h"
#include "udt/frontier.h"
