// Checks of speaker data read from a file (a model or speaker file) before the
// recogniser or the speaker engine indexes it. The record reader already
// guarantees that every array is as long as its count; these checks cover the
// indices and geometry that the frame ring and the anti-speaker search follow.
// Subject networks are the caller's to check (they need the network validator).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace kvr {

// The frame ring: featDim >= 1, featBufLen <= 65534, shape {featBufLen,
// featDim}, head index 65535 or inside the ring, stop index at most featBufLen;
// at most one segment list; per subject: an ID other than 65535 and unique, at
// most one network and one UBM, recordings of whole rows (featDim + 1 values
// each), a feature mask of 0 or featDim entries; useAdapted on at most one
// subject. True when usable; else false with a short reason (cut to
// reasonSize; reason may be NULL).
bool Speaker_validate(const speaker_speaker6* speaker, char* reason, std::size_t reasonSize);

// Anti-speaker data: every entry's frames inside the vectors (or the 0xFFFFFFFF
// "no frames" mark), every category's first and last entry inside the entries,
// and entries present when categories are. Same result convention.
bool antiData_validate(const speaker_speakerAntiData2* anti, char* reason, std::size_t reasonSize);

}  // namespace kvr
