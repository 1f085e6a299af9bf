// The recogniser (`RecogObject`, "recog object" in messages): the caller's
// handle for one audio stream, and its model information (`RecogModelInfo`).
//
// A recogniser owns everything that listens: the front end's per-stream
// state, the network runtime and the network with its names object (through
// the model information), the speech detector, the frame buffers, the kept
// audio, the results, the per-utterance bookkeeping and the score-adjustment
// settings; for run-time adaptation (RTA) also one network, names object and
// speaker object per adaptation phrase. It borrows the decoders and compiled
// searches of the search bound to it: kvrRecogDestroy never frees those.
//
// Every pointer field below says whether the recogniser owns it (freed by
// kvrRecogDestroy) or borrows it (someone else frees it, and it must outlive
// its use here).
#pragma once

#include <cstdint>

#include "core/records.h"
#include "kvr.h"
#include "recog/align.h"

struct ObjListNode;
struct SearchObject;
struct RecogObject;

namespace kvr {
struct RingBuffer;
struct FastSearch;
struct GeneralSearch;
using ::PhonemeSearch;  // global (kvr.h names it), see recog/phonemesearch.h
struct SampleRateConverter;

// One alignment level of a decoded path; the recogniser keeps the model level
// of the last spot in this form.
using RecogResult = alignTrace;

// Hooks a phoneme search installs in a recogniser (all NULL otherwise).
// Pipe hook: decodes `count` feature frames instead of the recogniser's own
// frame decoding; 0, or -1 when parts are missing.
using RecogPipeHook = int (*)(RecogObject* recog, std::int16_t** frames, std::uint16_t count);
// Result hook: fetches the phoneme result instead of the decoders' result
// calls; the number of phones, or -1.
using RecogResultHook = int (*)(RecogObject* recog, alignTrace** result, alignTrace** second, std::int32_t* bestScore,
                                std::int32_t* normScore, const std::int16_t* samples, std::uint64_t sampleCount);
// Reset hook: called by kvrRecogReset.
using RecogResetHook = void (*)(RecogObject* recog);

// The recogniser-wide speaker settings (speaker configuration keys 6 to 18);
// written and read only by the speaker engine. Zero until it initialises them.
struct RecogSpeakerSettings {
  std::uint16_t triggerLearnAmount;  // key 6: samples per class of enrollment's final pass
  std::uint16_t crossLearnAmount;    // key 7: samples per class of the pass against anti-speaker data
  float enrollTargetSnr;             // key 8: dB; 1024 or more: no noise mixing
  float durationFactorMin;           // key 9
  float durationFactorMax;           // key 10
  std::uint8_t useLeadingFeatures;   // key 11
  std::int16_t finalEpochs;          // key 12
  std::int16_t crossEpochs;          // key 13
  float finalLearningRate;           // key 14
  float crossLearningRate;           // key 15
  float crossDropout;                // key 16: probability
  std::int16_t floatTrainer;         // key 17
  float exportValue;                 // key 18
};

inline constexpr std::uint16_t kRecogFeatureDim = 39;          // 3 x 13 cepstra per frame buffer
inline constexpr std::uint16_t kRecogNetInputs = 40;           // 39 features + the bias input
inline constexpr std::uint16_t kPhrasespotDelayAsap = 65534;   // PHRASESPOT_DELAY_ASAP, ms
inline constexpr std::uint16_t kNoPhrase = 65535;              // RTA pending phrase: none
inline constexpr float kSnrUnknown = 1024.0f;                  // the SNR value that means "not measured"

}  // namespace kvr

// The model information, one per recogniser: owned by it and freed with it;
// when `isStatic` is 1 only the record itself is freed, never the parts it
// points to (compiled-in tables). Fields from `sampleRate` through `durModel`
// are the ones a compiled-in table entry supplies.
struct RecogModelInfo {
  std::uint64_t sampleRate;  // Hz: the front-end constants' sampleRate
  // The three model values of the model file's first `raw` record:
  float wordPenalty;       // word penalty of general (non-spotting) searches built for this model
  float earlyLeave;        // early-leave factor, passed to both decoders' constructors
  float defaultSpotParam;  // default spot parameter (overstay factor) of general searches
  std::uint16_t isStatic;  // 1: the parts below are compiled-in tables, never freed
  // Pre-defined word and pronunciation lists of a task-specific model, each
  // `numPredefined` owned texts (NULL entries allowed); both NULL otherwise.
  char** predefinedWords;
  char** predefinedPronuns;
  std::uint16_t numPredefined;
  kvr::mfccdd_iconstant5* featConst;  // owned: front-end constants
  std::uint16_t featDim;              // s16 values per frame buffer, always 39
  kvr::nn_cnnC* net;                  // owned: the acoustic network; NULL for RTA (per-phrase networks)
  // Base penalties (1/32 natural-log units), copied into every search made
  // for this recogniser.
  std::int16_t garbagePenalty;
  std::int16_t anyPenalty;
  std::int16_t notaPenalty;
  kvr::nn_descript3* names;     // owned: the network's unit inventory; NULL for RTA
  kvr::nn_durmodel* durModel;   // owned: duration model, or NULL
  std::uint16_t numPhrases;     // adaptation phrases (nP); 0 for an ordinary recogniser
  kvr::nn_cnnC** phraseNets;        // owned: nP networks, one per adaptation phrase
  kvr::nn_descript3** phraseNames;  // owned: nP names objects
};

// The recogniser, allocated zeroed. Numbers in brackets are units and ranges.
struct RecogObject {
  // -- run-time adaptation (RTA), all sized by modelInfo->numPhrases (nP)
  std::uint16_t rtaPendingPhrase;  // phrase whose spotted recording is still to be stored; kNoPhrase none
  std::int32_t rtaLastSpotEnd;     // frame; -1 none
  // Combined networks of the adaptation decoders (built when a search is loaded or bound).
  kvr::nn_descript3* rtaCombinedNames;  // owned
  kvr::nn_cnnC* rtaOwnNet;              // owned: network of the recogniser's own adaptation decoder
  kvr::nn_cnn* rtaOwnRuntime;           // owned: runtime over rtaOwnNet
  kvr::nn_cnnC* rtaSearchNet;           // owned: network of the search's adaptation decoder
  kvr::nn_cnn* rtaSearchRuntime;        // owned: runtime over rtaSearchNet, made on first use
  kvr::nn_cnnC* rtaScratchNet;          // owned: left by the last combination
  kvr::nn_cnnC** phraseSpeakerNets;             // owned: nP speaker networks, entries may be NULL
  kvr::speaker_speaker6** phraseSpeakers;       // owned: nP speaker objects, entries may be NULL; they
                                                // share one anti-speaker record (owned once, see destroy)
  kvr::usearch_searchfC14** phraseSearches;     // borrowed: nP compiled searches of the bound search
  kvr::FastSearch* rtaDecoder;                  // owned: the recogniser's own adaptation decoder
  float spotParam;                         // overstay factor of spotting decoders, from the search file
  std::uint32_t* phraseTargetCounts;       // owned: nP recordings wanted per phrase
  std::uint32_t* phraseRecordingCounts;    // owned: nP recordings stored per phrase
  char** phraseTags;                       // owned: nP + 1 owned texts, the last NULL (others may be NULL)
  std::uint8_t* phraseSpotFlags;           // owned: nP, 1 at creation
  std::uint8_t* phraseAdaptFlags;          // owned: nP, 1 at creation

  std::uint16_t leadInMs;  // [ms] detector lead-in and frame-buffer margin: 0 without detector

  // Sub-recognisers of a hybrid recogniser: entry 0 is this recogniser itself,
  // further entries are owned. A plain recogniser has count 1 and no array.
  RecogObject** subRecogs;  // owned array
  std::uint16_t numSubRecogs;

  // Hybrid word and pronunciation lists (kvrRecogCreateHybrid): borrowed.
  char** hybridWords;
  char** hybridPronuns;
  std::uint16_t numHybrid;

  RecogModelInfo* modelInfo;  // owned (see RecogModelInfo for its parts)

  kvr::mfccdd_ivariable2* frontEnd;  // owned: front-end state over modelInfo->featConst
  kvr::nn_cnn* runtime;              // owned: runtime over modelInfo->net; NULL for RTA

  // The bound search (kvrRecogInit): borrowed, never freed here.
  kvr::GeneralSearch* boundGeneral;
  kvr::FastSearch* boundFast;
  SearchObject* boundSearch;

  // Frame buffers: `frames` holds maxFrames pointers into frameBlock
  // (maxFrames x featDim s16, one block); levels the front end's per-frame level.
  std::int16_t** frames;      // owned array
  std::int16_t* frameBlock;   // owned
  std::int16_t maxFrames;     // [frames] at most 32767
  std::int16_t* levels;       // owned: maxFrames

  kvr::ezvdet1* detector;  // owned: speech endpoint detector, or NULL

  float lastScore;
  float secondScore;

  char** resultTexts;          // owned: numResults owned texts
  std::int16_t numResults;
  std::uint16_t resultState;   // 0 after reset, 1 decoded in mode 3, 2 result fetched, 3 decoded in mode 2

  char* wordTimes;             // owned: word timing text of the last spot
  char* secondTimes;           // owned: second-level timing text
  std::uint64_t wordTimesCap;  // [bytes]
  std::uint64_t secondTimesCap;

  std::uint64_t clippedSamples;  // since the last reset
  std::uint64_t sampleCount;     // since the last reset

  kvr::SampleRateConverter* rateConverter;  // owned: cached sample-rate converter

  std::uint16_t delayMs;  // [ms] phrase-spotting delay; kPhrasespotDelayAsap at creation
  std::int32_t earlyStop; // REC_EARLYSTOP_NBEST

  // Sequential spotting rings.
  kvr::RingBuffer* audioRing;    // owned
  kvr::RingBuffer* levelRing;    // owned
  kvr::RingBuffer* featureRing;  // owned
  std::uint64_t pendingFrames;   // frames already in the frame buffers before the next pipe call
  std::uint64_t pushKeptAudio;   // non-zero: the next pipe call writes the kept audio into the audio ring first
  std::int32_t tolerateMissing;     // phrase-spotting key 6
  std::int32_t countFromSpotStart;  // phrase-spotting key 7

  std::uint64_t bufferSamples;  // [samples] the most one pipe call may carry

  std::int32_t keepDetectorAverages;  // 1 at creation
  std::int32_t keepCepstralMean;      // 1 at creation
  std::int32_t skipFrontEndReset;     // 0 at creation

  // Spot geometry for speaker verification.
  std::uint16_t svDelayFrames;
  std::uint16_t svSpotFrameIndex;  // frame index of the spot within its pipe call
  std::uint16_t svSpotLength;      // [frames]

  kvr::RecogResult* lastAlignment;  // owned: model level of the last spot, or NULL

  kvr::speaker_speaker6* speaker;  // owned: attached speaker object, or NULL
  kvr::nn_cnn* speakerRuntime;     // owned: runtime of the subject network in use
  kvr::nn_cnnC* speakerNet;        // owned: network of the speaker's adapted scoring
  kvr::nn_cnnC* combinedNet;       // owned: network of the last kvrSpeakerCombine, the next one's start

  float svScore;  // tracking average of the last spot's word level

  float* checkParams;  // owned: kCheckParamCount enrollment-check thresholds
  float* checkValues;  // owned: per-recording check value blocks filled by the speaker and trigger code

  kvr::RecogSpeakerSettings speakerSettings;

  // The attached phoneme search (borrowed) and its hooks.
  PhonemeSearch* phonemeSearch;
  kvr::RecogPipeHook pipeHook;
  kvr::RecogResultHook resultHook;
  kvr::RecogResetHook resetHook;

  std::int16_t lastSample;
  std::int32_t lastSpotEnd;    // frame; -1 none
  std::int32_t lastSpotStart;  // frame; -1 none

  std::uint8_t spotDecisionMode;  // 0 normal, 2 paramA off, 3 forced end of input

  // SNR tracker.
  float snrSlowAlpha;       // smoothing factors
  float snrFastAlpha;
  float snrSlowFrames;      // time constants in frames
  float snrFastFrames;
  float snrSlowLevel;       // smoothed levels (power domain)
  float snrFastLevel;
  float lastSnr;            // [dB] kSnrUnknown when not measured
  float noiseLevel;
  std::int32_t snrRingStep;    // frames per ring entry, 3
  std::int32_t snrRingLength;  // entries, 70
  std::int32_t snrRingIndex;
  float* snrSlowRing;          // owned: snrRingLength values
  float* snrFastRing;          // owned: snrRingLength values
  float snrSlowMs;             // 500.0
  float snrFastMs;             // 150.0
  float snrUnknown;            // 1024.0
  float snrLookBackMs;         // 90.0: look-back before a phrase start

  // Score-adjustment settings (model file keyed values).
  float epqMin;                      // -5.0
  std::int32_t epqEnabled;           // 0
  std::int32_t adjustActive;         // derived at creation
  std::int32_t svAdjustMethod;       // 1
  float svAdjust[4];                 // SVadjust1..4: -4096, 0, 4096, 0
  std::int32_t paramAAdjustMethod;   // 1
  float paramAAdjust[4];             // paramAadjust1..4: -4096, -4096, 0, 0

  std::uint8_t initMode;  // kvrRecogInit's mode; 0 at creation

  // Kept audio of the utterance.
  std::uint64_t keptSampleCount;
  std::int16_t* keptAudio;          // owned
  std::uint32_t keptAudioCap;       // [samples]
  std::uint32_t spotAudioLength;    // [samples] for the speaker engine
  // The kept audio is a ring over its heap block (DBMemSize / 2 slots) while
  // a cap applies: keptAudioHead is the slot of the oldest sample. Read it
  // through keptAudioContiguous (recog/pipeline.h), which makes it start at
  // slot 0; NULL keptAudio or a count of 0 means empty whatever the head.
  std::uint64_t keptAudioHead;
};

// Compiled-in recogniser tables for kvrRecogCreateFromStatic: `count` model
// information entries, borrowed (they and everything they point to must stay
// valid for the recognisers' lives).
struct RecogStaticTable {
  std::uint16_t count;
  const RecogModelInfo* entries;
};

namespace kvr {

// Assembles a recogniser from a model file's object list, which it consumes
// in every case. bufferSamples: the most samples one pipe call may carry;
// leadInMs: detector lead-in (65535: 300 ms); useDetector: make a speech
// detector. source: an RTA recogniser whose phrases are appended after the
// new ones (incremental creation), or NULL; forceRta: turn a plain model into
// an RTA one of one phrase. NULL with the reason in the session on failure.
RecogObject* recogCreateFromObjects(kvrSession_t* session, ObjListNode* list, std::uint64_t bufferSamples,
                                    std::uint16_t leadInMs, std::uint8_t useDetector, const RecogObject* source,
                                    int forceRta);

// A speech detector as recogniser creation makes it: time-out 5000 ms,
// trailing silence 400 ms, the given lead-in, maximum speech 10000 ms, onset
// 60 ms, minimum speech 100 ms, blocks of 3 x numCep, fast length 60 ms,
// background length 1500 ms, the constants' frame shift, thresholds 0.4 and
// 0.0. NULL when it cannot be made.
ezvdet1* recogCreateDetector(const mfccdd_iconstant5* constants, std::uint16_t leadInMs);

// Frees the frame buffers and the level array; for n > 0 allocates n frame
// pointers into one block of n x modelInfo->featDim s16 and n levels (zeroed).
// maxFrames is the caller's to set.
void allocFrameBuffers(RecogObject* recog, std::int32_t n);

// Frees both slots, stores a new block of kCheckParamCount thresholds with
// their defaults in the first and NULL in the second.
void initRecogAux(float** params, float** results);

// Frees an alignment record with its label texts; NULL is ignored.
void freeResultRec(RecogResult* result);

// Ends the binding of the recogniser and the search bound to it, if any: the
// recogniser keeps no decoder, the search is free to be bound again.
void recogUnbind(RecogObject* recog);

}  // namespace kvr
