// Durations learned from enrolled speakers: the shortest and longest run of
// each model (or each unit) in the subjects' stored recordings, widened by a
// minimum and a maximum factor, written into a compiled search's state
// entries or into a names object's units, so that an enrolled phrase accepts
// the speaker's own pace.
//
// A recording is rows of 1 + featDim values whose first value is the frame's
// category (a model of the recordings' names object). Subjects missing from
// the speaker object are skipped. Failures are logged at information level
// with the tag "ZUZER", return 0 and change nothing.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/csearch.h"

namespace kvr {

// For every state entry of `search` whose model is named in `searchNames` as
// a category is named in `recordingNames`: minimum = round(shortest run x
// fmin), maximum = trunc(longest run x fmax), in frames, saturated to 255.
// Entries never seen keep their durations. Needs 0 <= fmin <= fmax, fmax > 0.
int modifySearchDurations(const speaker_speaker6* speaker, const std::uint16_t* ids, std::uint32_t count,
                          const nn_descript3* recordingNames, const nn_descript3* searchNames, searchfC* search,
                          float fmin, float fmax);

// For every unit of `target` named like a unit of `recordingNames` that the
// recordings show: minDur = shortest occurrence x framePeriod x fmin and
// maxDur = longest x framePeriod x fmax (ms, truncated, saturated to 16 bits).
// A run of one unit's frames that passes through more states than the unit
// has is taken as two occurrences back to back. 0 (logged, nothing written)
// when a category belongs to no unit.
int modifyNamesDurations(const speaker_speaker6* speaker, const std::uint16_t* ids, std::uint32_t count,
                         const nn_descript3* recordingNames, nn_descript3* target, float framePeriod, float fmin,
                         float fmax);

}  // namespace kvr
