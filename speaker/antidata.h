// Anti-speaker (background) data: feature frames of many speakers, indexed by
// category (network output) and by the categories around each occurrence.
// Building it (occurrences category by category, ties, compression) happens
// offline; at run time the speaker engine searches it for frames of a
// category in context and fills the anti-speaker subject's recordings with
// frames that match the bound search's phrase, context for context.
//
// The record is speaker/speakerAntiData2 (the older speaker/speakerAntiData3
// is only converted); antiData_destroy and antiData_validate sit in
// speaker/base. Failures are logged at information level with the tag
// "ZUZER" and return 0 or NULL.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/csearch.h"

namespace kvr {

inline constexpr std::uint32_t kAntiNoFrames = 0xFFFFFFFFu;  // entryFirstVec of an entry without frames
inline constexpr std::uint32_t kAntiNoStart = 0xFFFFFFFFu;   // an occurrence start slot left unused
inline constexpr std::uint16_t kAntiSubject = 65534;         // the subject background frames normally go to

// Adds one occurrence of `category` (context side, left, right) with `frameCount`
// frames of `dim` values, unless the category belongs to a unit named in
// `ignore` (it is then added to ignoredCats instead). Creates the data (with
// the names signature) when the speaker has none. Occurrences of one category
// are added in a row. 1, or 0 (logged) without speaker or names.
int Speaker_addToAntiDataModel(speaker_speaker6* speaker, const nn_descript3* names, std::uint16_t category,
                               std::uint16_t side, std::uint16_t left, std::uint16_t right,
                               const char* const* ignore, std::uint16_t ignoreCount,
                               const std::int16_t* const* frames, std::uint16_t frameCount, std::uint16_t dim);

// Replaces the tie lists (category searched under another one). 1, or 0
// (logged) without speaker or anti data.
int Speaker_addAntiTies(speaker_speaker6* speaker, std::uint16_t count, const std::uint16_t* from,
                        const std::uint16_t* to);

// One vector per occurrence, the occurrence's middle frame rounded half up,
// with the names signature of `names` when given. A new record, or NULL
// (logged). `compressed` of the result stays 0.
speaker_speakerAntiData2* compressAntiData(const speaker_speakerAntiData2* anti, const nn_descript3* names);

// Collects the frames of up to `wanted` occurrences of `category` (after its
// tie), preferring those with both neighbours equal to left and right, then
// one-sided matches, then any. 1 with the rows (one block of rows x featDim
// values with a row array: free the block through rows[0], then the array;
// NULL for none), their count and featDim; `starts` (wanted slots, or NULL)
// gets each occurrence's first row, kAntiNoStart for slots left over. An
// ignored category gives 1 with nothing. 0 (logged) without data, for an
// unknown category, or for wanted 0 when something is found.
int Speaker_findAntiData(speaker_speaker6* speaker, std::uint16_t subjectIdx, std::int16_t category,
                         std::int16_t left, std::int16_t right, std::uint32_t wanted, std::int16_t*** rows,
                         std::uint32_t* rowCount, std::uint16_t* featDim, std::uint32_t* starts);

// Frees rows handed out by Speaker_findAntiData; NULL is ignored.
void antiData_freeRows(std::int16_t** rows);

// Appends `amount` recordings to subject `subjectId` and, in mode 0 with a
// compiled search, fills each with one occurrence per (left, centre, right)
// triplet of the search's states. Other modes (and no search) look up every
// non-pause base model without storing frames. 1, or 0 (logged).
int Speaker_addAntiData(speaker_speaker6* speaker, const searchfC* search, const nn_descript3* names,
                        std::uint16_t subjectId, std::uint32_t amount, std::uint16_t mode);

// A new record holding only the categories the search's state entries use,
// in order of first appearance, with their entries, frames, ties and ignore
// marks (categories keep their numbers). NULL for NULL input.
speaker_speakerAntiData2* antiData_selectForSearch(const speaker_speakerAntiData2* anti, const searchfC* search);

// A deep copy; NULL for NULL.
speaker_speakerAntiData2* antiData_copy(const speaker_speakerAntiData2* anti);

// The older layout as a new current record (vecExtra dropped); NULL for NULL.
speaker_speakerAntiData2* antiData3_toAntiData2(const speaker_speakerAntiData3* old);

}  // namespace kvr
