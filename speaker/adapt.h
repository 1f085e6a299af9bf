// Speaker network adaptation: a subject's own network retrained from its
// stored recordings, starting from the recogniser's acoustic network.
//
// Only the output layer is trained. Categories without speaker information
// (the ignore list) stay out; each remaining class gets a fixed number of
// frames (short classes are topped up with noisy copies of their own frames);
// the set is shuffled with a generator seeded 2, so an adaptation repeats bit
// for bit. In the speaker-specific mode the outputs are doubled: class x is
// category x of the subject, class x + O the same category spoken by the other
// subjects (O the network's outputs); the halves become the subject's `net`
// and `ubm`.
//
// Failures are logged at information level with the tag "ZUZER" and return 0.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "speaker/mlp.h"

namespace kvr {

// Flags of Speaker_adaptNet.
inline constexpr std::uint16_t kAdaptAnti = 0x02;           // own frames only, one output per category
inline constexpr std::uint16_t kAdaptSpeaker = 0x04;        // speaker-specific (neither anti bit)
inline constexpr std::uint16_t kAdaptAntiFloat = 0x10;      // anti mode, float trainer
inline constexpr std::uint16_t kAdaptSpeakerFloat = 0x20;   // speaker-specific, float trainer
inline constexpr std::uint16_t kAdaptAccelerated = 0x40;    // always refused
inline constexpr std::uint16_t kAdaptAnyClass = 0x80;       // frames of ".any" form an anti class

inline constexpr std::uint16_t kNoAntiClass = 65535;
inline constexpr std::uint32_t kAntiQuotaMax = 65535;
inline constexpr std::uint32_t kAdaptSeed = 2;
inline constexpr float kAdaptDecay = 0.95f;  // learning-rate factor per epoch

// The units "IGNORE_SV_DEFAULT" stands for: the pause and the plosives and
// fricatives, which carry little of a speaker's voice.
inline constexpr const char* kIgnoreSvDefault =
    ".pau b b-j b: b_c c c' c-h d d-j d: d_c dr dr: g g-j g: g_c J K k k' k-h k-j K: k: k_c k_h p p' p-h p-j p: "
    "p_c p_h t t' t-h t-j t: t_c t_h tq tq: tr tr: t_( z D v s T f h";

// How one adaptation trains (Speaker_adaptNet).
struct AdaptOptions {
  std::uint16_t flags = kAdaptAnti;  // kAdapt* above
  // Categories without speaker information: NULL (".pau .garbage .any
  // .nota"), "" (nothing), "IGNORE_PAUSE", "IGNORE_SV_DEFAULT",
  // "IGNORE_RTA_DEFAULT" or blank-separated unit names.
  const char* ignore = nullptr;
  std::uint32_t samplesPerClass = 0;  // 0: each class keeps its own frame count (and weighs the classes)
  std::uint32_t minFrames = 0;        // a category of at most this many frames sits this training out
  std::uint16_t epochs = 1;
  float learningRate = 0.0f;          // of the first epoch; kAdaptDecay per epoch after it
  float dropout = 0.0f;
  // One byte per feature dimension (0 = left out), or NULL (speaker-specific
  // mode then leaves out dimensions 0 and 1).
  const std::uint8_t* featMask = nullptr;
  std::uint64_t userValue = 0;        // handed to the callback
  TrainCallback callback = nullptr;
};

// The classes an adaptation trained, for a caller that asks for them.
struct AdaptClasses {
  std::uint16_t count = 0;
  std::uint32_t* frames = nullptr;  // per class its frames in the recordings (free with DBFree)
  std::uint16_t* list = nullptr;    // the classes (free with DBFree)
};

// Trains subject `subjectId`'s network from its recordings (frames of featDim
// + 1 values, the category first) as `options` say. The ignored categories
// below O end up in the subject's ignoredCats. `classes` (or NULL) receives
// the classes once they are known. 1 when the subject holds the new networks
// (numNets 1, adapted 1); 0 (logged) otherwise, with its networks untouched
// (its featMask and ignoredCats may already be new).
int Speaker_adaptNet(speaker_speaker6* speaker, std::uint16_t subjectId, const nn_descript3* names,
                     const nn_cnnC* net, const AdaptOptions& options, AdaptClasses* classes = nullptr);

// Copies subject subjects[subjectIdx]'s frames into the classes' regions of the
// training rows: frames of ignored categories (ignored: O bytes) are skipped
// unless their category is antiClass; a frame's class is its category +
// labelOffset (antiClass for the anti class). Each class takes each of its
// frames with probability quota / frames left (selection sampling with `gen`),
// written at its cursor as featDim floats (values / 4096). 0 (logged) for a
// category of O or more, or a class missing from the list.
int addTrainingSamples(const speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::uint16_t antiClass,
                       std::uint32_t labelOffset, const std::uint8_t* ignored, std::uint16_t featDim,
                       std::uint32_t stride, std::uint32_t total, std::uint32_t numClasses,
                       const std::uint16_t* classes, std::uint32_t* quota, float* framesLeft, std::uint32_t* cursor,
                       float* const* rows, std::uint16_t* labels, const nn_cnnC* net, srandom_srandom* gen);

}  // namespace kvr
