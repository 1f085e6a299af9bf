// Template models (`dtwsv/dtwv0` over constants `dtwsv/dtwc7`): named
// recordings of raw feature frames (inDim s16 values each), grouped; each
// group is trained by time warping its recordings onto its longest one into
// states of framesPerState reference frames, each a diagonal Gaussian, and,
// when the constants carry a matrix, one full-covariance Gaussian of the
// transformed frames.
//
// Pools: a group g owns statesPerGroup[g] x inDim values of means and
// variances from meanOffset[g] / varOffset[g], outDim transformed means from
// transMeanOffset[g] and outDim x outDim inverse-covariance values from
// transCovOffset[g]; an offset of -1 means the group has none, and a group
// without states is untrained whatever its offsets hold. Every array is
// a heap block of its own. Offsets and counts are checked before use, so a
// store read from outside cannot make these calls read beyond a pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::int16_t kGaussMasked = -32767;  // a masked state's score
inline constexpr std::int16_t kGaussFloor = -20480;   // -20 in Q10: far states
// Time warping keeps a full cost matrix for the trace back; a pair of
// recordings needing more cells than this (32 MB of doubles) is refused.
inline constexpr std::uint64_t kDtwMaxCells = std::uint64_t{1} << 22;

// Scores one frame (inDim values) against every state of every group, groups
// in order: out[k] = floor(1024 s + 0.5) with s the mean over dimensions of
// -0.5 (x - m)^2 / v, -20480 below -20, -32767 where mask[k] is 0 (mask may be
// NULL). A state whose vectors lie outside the pools scores -32767 as well.
// Returns the store.
dtwsv_dtwv0* diagGaussScoreFrame(dtwsv_dtwv0* store, const std::int16_t* features, std::int16_t* out,
                                 const std::uint8_t* mask);

// A new empty store over borrowed constants (which must outlive it), with
// numGroups zero counts and -1 offsets. NULL when constants is NULL or
// framesPerState is 0 (training divides by it).
dtwsv_dtwv0* DtwStore_create(const dtwsv_dtwc7* constants, std::uint8_t framesPerState, std::uint8_t numGroups);
// Frees the store's seventeen arrays and the record (not the constants). NULL does nothing.
void DtwStore_destroy(dtwsv_dtwv0* store);
// Frees the transform's four arrays, the embedded network's arrays and the record. NULL does nothing.
void DtwConst_destroy(dtwsv_dtwc7* constants);

// Appends a recording: all frameCount frames (inDim values each, copied from
// frames[0 .. frameCount-1]), its name, group and span. The span is *start ..
// *end (defaults 0 and frameCount - 1 for NULL), clamped into the recording and
// written back. Returns end - start; a span of 0 adds nothing. Returns -1 and
// adds nothing for a NULL argument, no frames, more than 65535 frames, a span
// with end before start, or a store that cannot take another recording.
std::int32_t DtwStore_addRecording(std::uint32_t frameCount, const std::int16_t* const* frames, std::int32_t* start,
                                   std::int32_t* end, const char* name, std::uint8_t group, dtwsv_dtwv0* store);

// Removes the first recording of that name with its frames and name; nothing
// happens when there is none. Returns 0.
int removeNamedEntry(const char* name, dtwsv_dtwv0* store);

// Frames of recording index from frame skipStart, or NULL when there is no such
// recording or it has no more than skipStart frames. *count = frames - skipStart
// - (skipEnd when below 65535 and below the frame count, else 0), at least 0;
// *name (when asked) points into the name pool.
const std::int16_t* getSegment(std::uint32_t index, std::uint32_t skipStart, std::uint32_t skipEnd,
                               std::int32_t* count, const char** name, const dtwsv_dtwv0* store);

// One warping path between a reference (refFrames frames) and a recording
// (frames), both inDim values per frame, as (reference, recording) index pairs
// from (0, 0) to the two last frames. Returns the number of points (at most
// refFrames + frames - 1) written to path (room for that many pairs), or 0 when
// either is empty or the cost matrix would exceed kDtwMaxCells. *score (when
// asked) is the final cumulative cost divided by the path length.
std::uint32_t dtwPath(const std::int16_t* ref, std::uint32_t refFrames, const std::int16_t* rec, std::uint32_t frames,
                      std::uint32_t inDim, std::uint32_t* path, double* score);

// Trains group's states from its recordings (earlier training of the group is
// replaced); see dtw.cpp. Returns 1, or 0 with nothing changed when no
// recording belongs to the group, the group cannot be stored, a recording is
// too long to warp or the store is inconsistent.
int forcedAlign(std::uint32_t group, dtwsv_dtwv0* store);

// The group's mean over the frames t of every segment (segStart - offset <= t
// < segEnd - offset, inside 0 .. frameCount-1) of y' C y / outDim, with y the
// transformed frame minus the group's transformed mean and C its inverse
// covariance, as floor(mean x 100000 x 4096 + 0.5), saturated. 0 when nothing
// is scored or the group is untrained or has no transformed Gaussian.
std::uint32_t scoreFramesGaussian(std::uint32_t frameCount, const std::int16_t* const* frames, std::int32_t offset,
                                  std::uint32_t segmentCount, const std::int32_t* segStart, const std::int32_t* segEnd,
                                  std::uint32_t group, const dtwsv_dtwv0* store);

// The outDim transformed values of one frame (inDim values): the frame
// extended by pair products / 10000, minus the mean, times the matrix.
// Returns 1, or 0 (out untouched) when the constants are inconsistent.
int transformFeatures(const std::int16_t* features, float* out, const dtwsv_dtwc7* constants);

// A names object with one phone and model per state (~g:e and .g:e) and the
// three extra phones *garbage, *any and *nota. NULL for NULL or more states
// than a names object can index.
nn_descript3* createGarbageNames(const dtwsv_dtwv0* store);

double zeroScore();
// Sets *out (when not NULL) to "unknown". Returns 0.
int getUnknownName(const char** out);

}  // namespace kvr
