// The gender model (speaker/sfa1): which of two classes the speaker of the
// last spotted phrase belongs to. Every vowel-like frame of the phrase is
// extended with products of feature pairs, centred, projected into a small
// subspace and scored against one Gaussian per class; the class with the
// larger summed log-likelihood wins. Which gender each class stands for is the
// model file's matter.
//
// Failures are logged at information level with the tag "ZUZER".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/owned.h"
#include "core/records.h"
#include "recog/fastsearch.h"

namespace kvr {

// Bit patterns of the single-precision gender results.
inline constexpr std::uint32_t kGenderFirstClass = 0x3F800000u;  // 1.0f
inline constexpr std::uint32_t kGenderOtherClass = 0u;           // 0.0f

// Decides the gender of the phrase in the speaker object's frame buffer,
// using the decoder's names object to leave out pauses and consonants and its
// search's frame period to shorten a long lead-in. *result (when given) is
// cleared once the call has a phrase and a model, and then receives
// kGenderFirstClass when the first class wins, else kGenderOtherClass (also
// when no frame was scored). 1 when decided; 0 (logged) for a NULL speaker
// or decoder, no segment list, a phrase whose frames cannot be cut, or a
// model that does not fit the frames; 0 without a message when the speaker
// has no gender model. The model's work vector holds the last frame scored.
int Speaker_gender(speaker_speaker6* speaker, const FastSearch* decoder, std::uint32_t* result);

// One flag per 16-bit category: set for every model of the units whose
// frames the decision leaves out (the pause, stops, fricatives, nasals and
// glides, by their unit names in `names`); all clear for NULL.
Owned<std::uint8_t[]> Speaker_genderExcludedCategories(const nn_descript3* names);

// Whether a gender model can score frames of featDim values: the counts agree
// (numProj = projDim x extDim, numPairs = extDim - baseDim, baseDim <=
// featDim), every array is there for its count, every pair index is below
// extDim, and there are two classes whose first mean is a projDim x 1 column
// and whose first precision a projDim x projDim matrix. False with a short
// reason (cut to reasonSize; may be NULL).
bool sfa_validate(const speaker_sfa1* model, std::uint16_t featDim, char* reason, std::size_t reasonSize);

// Deep copies; NULL for NULL. A copied matrix's row table points into its own
// values.
speaker_sfa1* sfa_copy(const speaker_sfa1* model);
speaker_sfaTrain1* sfaTrain_copy(const speaker_sfaTrain1* cls);
speaker_sfaMatrix1* sfaMatrix_copy(const speaker_sfaMatrix1* matrix);

}  // namespace kvr
