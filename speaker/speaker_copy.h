// Whole speaker objects as records: a deep copy of a speaker object, the
// conversion of the older layout (speaker/speaker5, whose anti-speaker data
// is speaker/speakerAntiData3) into the current one, and the copy of an
// alignment's segments into the segment record of a cached enrollment.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"

namespace kvr {

// A new speaker object holding copies of everything the given one holds:
// the frame ring (with a row table into the new ring), the segment lists,
// every subject with its recordings and networks, the anti-speaker data, the
// gender model and the feature database. NULL for NULL, and (logged) when a
// part cannot be copied, with nothing left allocated.
speaker_speaker6* Speaker_copy(const speaker_speaker6* speaker);

// The same from the older layout, its anti-speaker data converted to the
// current layout (the older per-vector array is dropped).
speaker_speaker6* Speaker_fromSpeaker5(const speaker_speaker5* speaker);

// Replaces the segment record's arrays by copies of the alignment's start
// frames, end frames and categories. 1; 0 for a NULL record or alignment, or
// an alignment without segments (the record is then left as it was).
int segCache_fromAlignTrace(const alignTrace* alignment, speaker_segCache1* segments);

}  // namespace kvr
