// Follows the order.
#include "speaker/calls.h"
