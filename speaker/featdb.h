// The feature database (speaker/speakerFeatsDB1): feature frames of recorded
// speech cut into segments labelled with categories (network outputs). Tuning
// reads it in chunks as background data, and synthesises the frames of a word
// it has no recording of by choosing, for each category of the word's
// pronunciation, one stored segment at random, preferring segments whose
// neighbouring categories match the word's.
//
// Layout of `index`: a boundary {65535, -1, 0} first; per added file one entry
// {category, file, first frame} per segment in the order given, then the
// boundary {65535, -1, frames of the file}. A segment entry e covers frames
// idxFrame(e) .. idxFrame(e + 1) - 1 of its file; its neighbours are the
// categories of e - 1 and e + 1 read as signed 16-bit values (a boundary reads
// -1). `catIndex` lists, parallel to `dbCatId`, the entries of each category.
//
// Random choices come from the engine's generator seeded with `randSeed`;
// every choice stores its first drawn value there, so the sequence continues
// across calls and is saved with the database.
//
// Row outputs of getFeatsDB, Speaker_findDBData and Speaker_generateWord are
// arrays of separately allocated rows: free each row, then the array
// (featDB_freeRows). Failures log one line at information level with the tag
// "ZUZER" and return 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "recog/align.h"

namespace kvr {

inline constexpr std::uint16_t kDbBoundary = 65535;  // idxCat of a boundary entry
inline constexpr std::uint32_t kNoSegmentStart = 0xFFFFFFFFu;  // a wanted segment that was not found

// A new empty database for segments labelled with `names`' categories
// (namesCrc its speaker signature; 0, no check, without names). Free with
// Speaker_destroyFeatDB.
speaker_speakerFeatsDB1* featsDB_create(const nn_descript3* names);

// Appends a recording of `frameCount` rows of `dim` values cut into segments
// (categories, first frames; starts ascending, the first 0 or more, all below
// frameCount). 1, also with nothing added for 0 frames; 0 (logged) for no
// database, a dimension of 0 or less, or segments that do not fit the frames.
int Speaker_addFileToFeatsDB(speaker_speakerFeatsDB1* db, const std::int16_t* const* frames, std::uint32_t frameCount,
                             std::int16_t dim, const std::int16_t* categories, const std::uint32_t* starts,
                             std::int16_t segmentCount);

// The frames of chunk `chunk` of `chunks`: the recordings first to last - 1
// with first = N x (chunk / chunks), last = ((chunk + 1) / chunks) x N in
// single precision, N = numFiles. 1 with the rows (an empty array for an
// empty chunk), their count and file 0's frameDim; 1 with the outputs
// untouched for an empty database; 0 (logged) for no database, chunk >= chunks,
// more chunks than files, or files of different dimensions.
int getFeatsDB(const speaker_speakerFeatsDB1* db, std::uint32_t chunk, std::uint32_t chunks, std::int16_t*** rows,
               std::uint32_t* frameCount, std::uint16_t* dim);

// The unit of `names` called `phone`: the first unit with that name, else the
// unit of the first tied unit with that name; 65535 (logged) when neither.
std::uint16_t names_findPhoneme(const nn_descript3* names, const char* phone);

// Chooses `wanted` stored segments of `category` (part `position` of
// `positionCount` of its phone, between categories `left` and `right`, -1 for
// none): a category without segments is first replaced by another context
// variant of the same phone part (up to 32 tries), then the passes look for a
// segment matching both neighbours, one of them (the left for a phone's
// first part, the right for its last, else alternating), and any segment.
// Each segment's first output row goes into starts[k] (kNoSegmentStart for
// those not found). 1 with the rows, their count and the speaker's featDim;
// 0 (logged) when nothing can be found.
int Speaker_findDBData(speaker_speaker6* speaker, const nn_descript3* names, std::int16_t category,
                       std::int16_t position, std::int16_t positionCount, std::int16_t left, std::int16_t right,
                       std::uint32_t wanted, std::int16_t*** rows, std::uint32_t* frameCount, std::uint16_t* dim,
                       std::uint32_t* starts);

// Synthesises the frames of a pronunciation (phone names separated by single
// blanks, each cut at its first comma) from the database: the categories of
// its phones in context, each but the first and last (which serve only as
// contexts) one stored segment. `alignment` (may be NULL) receives one segment
// per synthesised category (rows, category, model name), also when a later
// category fails. 1 with the rows, their count and featDim (nothing for fewer
// than three categories); 0 (logged) on a failure, with nothing handed out
// but the alignment. The three ignored arguments are not read.
int Speaker_generateWord(speaker_speaker6* speaker, const nn_descript3* names, const char* pronunciation,
                         const void* ignoredA, const void* ignoredB, const void* ignoredC, std::int16_t*** rows,
                         std::uint32_t* frameCount, std::uint16_t* dim, alignTrace** alignment);

// Checks a database from outside (a speaker file) before anything reads it:
// arrays present for their counts; each file's values numFrames x frameDim
// with shape {numFrames, frameDim} and a row per frame; the index starting
// with the first boundary, each segment entry naming a file and followed by
// an entry of the same file (or that file's closing boundary) whose frame is
// not earlier and not past the file's end; each boundary entry closing the
// file before it with its frame count; per category of dbCatId (no boundary
// value) an occurrence list of segment entries of that category. True, or
// false with a short reason in `reason` (cut to reasonSize; may be NULL).
bool featsDB_validate(const speaker_speakerFeatsDB1* db, char* reason, std::size_t reasonSize);

// A deep copy: every array, each file with its own values and rows into them.
speaker_speakerFeatsDB1* featsDB_copy(const speaker_speakerFeatsDB1* db);

// Frees `count` separately allocated rows and the array; NULL is ignored.
void featDB_freeRows(std::int16_t** rows, std::uint32_t count);

}  // namespace kvr
