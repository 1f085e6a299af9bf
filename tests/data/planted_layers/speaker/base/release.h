// Breaks the order: the speaker layer is above speaker/base.
#include "core/records.h"
#include "speaker/speaker_object.h"
