// Results of an utterance: the texts kvrRecogResult hands out (phrase text,
// word and second-level timing lines), the segment list handed to the
// speaker engine, and the small queries on the utterance.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/recog.h"

namespace kvr {

// A new heap text of the level's labels that have a non-empty text, joined by
// single spaces; with `pauseForEmpty` an empty label contributes ".pau"
// instead of nothing. An empty text (not NULL) when no label contributes.
char* joinLabelTexts(const alignTrace* level, bool pauseForEmpty);

// Rewrites *text (owned, capacity *capacity bytes, grown as needed) with one
// line "%i %i %s %.2f\n" per entry whose label text is not empty: start and
// end in milliseconds, floor((frame + frameOffset) x frameMs + 0.5), the
// label, and the entry's score / 4096 when `withScores`, else 0.0. A NULL
// level leaves an empty text.
void buildTimingText(char** text, std::uint64_t* capacity, const alignTrace* level, float frameMs,
                     std::uint32_t frameOffset, bool withScores);

// Replaces the segment list in *slot with one built from the alignment: per
// entry start and end relative to the first entry's start (0 at the least),
// the label index and the score / 32. *segmentCount becomes 1.
void buildAlignmentRec(std::uint16_t* segmentCount, speaker_modlist1** slot, const alignTrace* alignment);

// A copy of the level's count, score, frames, scores, label indices and
// texts (no states), for the recogniser to keep.
alignTrace* copyAlignmentForSpot(const alignTrace* level);

}  // namespace kvr
