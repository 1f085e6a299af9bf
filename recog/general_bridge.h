// What the pipeline and the result code use of the general decoder, behind
// plain functions: recog/generalsearch.h and recog/fastsearch.h define
// level-bit constants of the same names with different values, so no file
// includes both.
#pragma once

#include <cstdint>

#include "recog/align.h"
#include "recog/csearch.h"

namespace kvr {

struct GeneralSearch;

// The decoder's compiled search, model-score buffer and needed flags.
const searchfC* generalCompiled(const GeneralSearch* d);
std::int16_t* generalModelScores(GeneralSearch* d);
const std::uint8_t* generalNeeded(const GeneralSearch* d);
// Frames decoded since the reset.
std::uint16_t generalFrame(const GeneralSearch* d);

void generalStep(GeneralSearch* d);
int generalAnyFinalActive(const GeneralSearch* d);
// GeneralSearch_getResult without a model level.
std::uint32_t generalGetResult(GeneralSearch* d, alignTrace** word, alignTrace** phone, std::int32_t* score,
                               std::int32_t* ratio, std::uint8_t garbageMode);

}  // namespace kvr
