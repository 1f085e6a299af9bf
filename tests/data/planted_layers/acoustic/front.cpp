// The test support is outside the engine's layers; the rest is beneath acoustic.
#include "kvr.h"
#include "platform/platform.h"
#include "speaker/base/release.h"
#include "tests/support/helper.h"
#include "front.h"
