// The integer MFCC front end: 16-bit PCM in, vectors of 3 x numCep signed
// 16-bit values out (mean-removed static cepstra, deltas, accelerations).
//
// Per frame: pre-emphasis, Hamming window, block exponent, fixed-point FFT,
// power spectrum, mel filter bank with a floating accumulator exponent, table
// logarithm (ln x 1024), DCT with lifter; per vector: running cepstral mean and
// delta/acceleration terms over a window of D = 3, 5, 7 or 9 frames. The
// output lags the input by h = D/2 frames; a flush releases the last h.
//
// Constants (`mfccdd_iconstant5`, "featObC") are shared read-only; each audio
// stream has its own state (`mfccdd_ivariable2`, "featOb") that borrows them.
// Nothing on the per-frame path allocates.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "core/records.h"

namespace kvr {

// Parameters of Mfcc_buildConstants.
struct MfccParams {
  float frameShiftMs;         // frame shift, milliseconds
  float windowMs;             // window length, milliseconds
  std::uint32_t sampleRate;   // Hz, 1 .. 65535
  std::uint32_t numFilters;   // equal mel steps from 0 Hz to sampleRate/2
  std::uint32_t numCep;       // cepstra per frame
  std::uint32_t deltaWindow;  // 3, 5, 7 or 9 frames
};

// New constants built from the parameters, or NULL when the parameters give
// constants that Mfcc_checkConstants refuses (or no channel, or a first channel
// without bins). Free with Mfcc_destroyConstants.
mfccdd_iconstant5* Mfcc_buildConstants(const MfccParams* params);

// 1 when constants read from a file can be used: every count agrees with its
// table, the FFT size is a power of two of at least max(window, 8), the shift is
// 1 .. window, the channels in use, their edges and weight ranges lie inside
// their tables and the spectrum, the log tables are ordered, the delta window
// is 3, 5, 7 or 9. Else 0 with *reason (when given) a short static text.
int Mfcc_checkConstants(const mfccdd_iconstant5* constants, const char** reason);

// Frees the tables and the record; NULL is ignored.
void Mfcc_destroyConstants(mfccdd_iconstant5* constants);

// New state for the constants (borrowed: they must outlive the state), all
// buffers zeroed; NULL when constants is NULL or refused by Mfcc_checkConstants.
mfccdd_ivariable2* Mfcc_createState(const mfccdd_iconstant5* constants);
// Frame counter, buffered samples and pre-emphasis memory to 0, ring slots to
// zeros; the running mean to zeros only when clearMean is non-zero.
void Mfcc_resetState(mfccdd_ivariable2* state, int clearMean);
// Frees the buffers, the ring and the record; NULL is ignored.
void Mfcc_destroyState(mfccdd_ivariable2* state);

// How many vectors the next Mfcc_processSamples call with n new samples and the
// same flush value will produce (with room for all of them).
std::uint32_t Mfcc_countFrames(const mfccdd_ivariable2* state, std::uint32_t n, int flush);

// Feeds n samples (samples NULL counts as n = 0, to flush only) and writes up
// to maxVectors vectors, each into the caller's buffer vectors[i] of
// 3 x numCep values; levels (optional, maxVectors entries) receives per vector
// the first cepstrum of its centre frame before mean removal. Frames beyond
// maxVectors are still analysed and advance the stream. flush non-zero at the
// end of the input. Returns the number of vectors written.
std::int32_t Mfcc_processSamples(mfccdd_ivariable2* state, const std::int16_t* samples, std::uint32_t n,
                                 std::int16_t** vectors, std::uint32_t maxVectors, std::int16_t* levels, int flush);

// Features of a whole recording. state NULL: a temporary one is made (and
// destroyed); a given state is used with its own constants and ends reset with
// its mean cleared. prime non-zero: the recording is first run through twice
// (without, then with flush) so that the running mean starts adapted to it.
// On success returns 1 with *vectors a heap array of *count pointers into one
// heap block of *count x *dim values (free the block, vectors[0], then the
// array; both NULL when *count is 0) and *dim = 3 x numCep. Returns 0 after
// logging when constants is NULL, a state cannot be made, or priming finds no
// frame.
int Mfcc_computeFeatures(mfccdd_ivariable2* state, const mfccdd_iconstant5* constants, int prime,
                         const std::int16_t* samples, std::uint32_t n, std::int16_t*** vectors, std::uint32_t* count,
                         std::uint16_t* dim);

// count rows of dim values: an array of row pointers into one zeroed heap
// block, or NULL for 0. Mfcc_freeVectors frees the block (rows[0]), then the
// array; NULL is ignored.
std::int16_t** Mfcc_newVectors(std::uint32_t count, std::uint32_t dim);
void Mfcc_freeVectors(std::int16_t** rows);
// Feature rows owned by a scope or a record (Mfcc_freeVectors).
using FeatureRows = Owned<std::int16_t*[], Mfcc_freeVectors>;

// Internal steps, each on one state (exposed for tests and tools).

// The L samples in the sample buffer into ring slot F mod D; also leaves the
// channels' log energies in state->logEnergies and the spectrum in state->power.
void Mfcc_analyseFrame(mfccdd_ivariable2* state);
// t x ln 2 in Q10 for the log energy's correction 2^t: expCorrections[|t|]
// with t's sign; past the table, the formula the table samples,
// (22713 |t| + 16) >> 5.
std::int64_t Mfcc_ln2Correction(const mfccdd_iconstant5* constants, std::int32_t t);
// Folds the ring's slot (F + 1 - D) mod D into the running mean.
void Mfcc_updateMean(mfccdd_ivariable2* state);
// The vector of centre frame F - h into out (3 x numCep values).
void Mfcc_computeDeltas(const mfccdd_ivariable2* state, std::int16_t* out);
void Mfcc_deltas3(const mfccdd_ivariable2* state, std::int16_t* out);
void Mfcc_deltas5(const mfccdd_ivariable2* state, std::int16_t* out);
void Mfcc_deltas7(const mfccdd_ivariable2* state, std::int16_t* out);
void Mfcc_deltas9(const mfccdd_ivariable2* state, std::int16_t* out);

}  // namespace kvr
