// Binding a search to a recogniser (kvrRecogInit) and starting an utterance
// (kvrRecogReset), with the per-utterance state both reset.
#pragma once

#include "recog/recog.h"

namespace kvr {

// The SNR tracker's starting state: time constants 500 and 150 ms (in frames
// of the front end's shift), averages and smoothing factors 0, one ring entry
// every 3rd frame in two rings of 70 zeros (index 69), SNR unknown (1024.0),
// noise -1.0, look-back 90 ms before a phrase start.
void resetSnrTracker(RecogObject* recog);

}  // namespace kvr
