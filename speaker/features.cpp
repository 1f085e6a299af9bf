/*
 * Turns whole waveforms into feature rows and relates them to phrases. getFeatsFromWaveform runs
 * the chain from samples to features, network scores, decoder steps and the best phrase end, then
 * cuts rows and alignment levels to one common first frame. It works with a temporary decoder over
 * an adjusted copy of the search, so the caller's decoder only supplies settings.
 * buildForcedAlignSearch takes another route, from a word and its pronunciation through graphs to
 * a compiled search and its decoder. The remaining functions resolve tied models, check sizes and
 * copy alignment levels.
 */
#include "speaker/features.h"

#include <cstdio>
#include <cstring>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/errstatus.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "grammar/amexpand.h"
#include "grammar/compile.h"
#include "grammar/csearch_build.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/word_phones.h"
#include "grammar/wordexpand.h"
#include "platform/platform.h"
#include "recog/phrase.h"
#include "speaker/base/speaker_log.h"

namespace kvr {
namespace {

constexpr std::uint16_t kAllLevels = kLevelPhones | kLevelModelNodes | kLevelModels;
// Decision delay of the alignment decoders: 254 frames for waveforms, the
// end of input (65520 ms) for forced-alignment searches.
constexpr std::uint32_t kWaveDelayFrames = 254;
constexpr std::uint16_t kForcedAlignDelayMs = 65520;
// Pruning values that switch both prunings off (internal 16-bit forms).
constexpr std::int16_t kNoBeam = 32767;
constexpr std::int16_t kNoFloor = -32767;

void logStatus(const ErrorStatus& status) {
  char text[kErrorTextCapacity];
  grammarErrorText(text, &status);
  plat_logPrint(kLogInfo, kLogTag, "Error message = '%s'\n", text);
}

bool isSpottingSearch(const searchfC* s) { return s->entryScoreCount > 0 && s->entryScores; }

}  // namespace

// Takes the three levels as one set from one decision, so word, phone and model describe the same
// phrase end. Levels of an end that does not win are freed when w, p and m leave scope.
void BestPhraseEnd::check(FastSearch* d, bool lastFrame) {
  std::int32_t bound = 0x7FFFFFFF;
  const std::uint8_t mode = lastFrame ? kDecideParamAOff | kDecideFinal : kDecideParamAOff;
  OwnedAlignment w, p, m;
  const int decided = FastSearch_checkPhraseEnd(d, &bound, mode, ownedSlot(w), ownedSlot(p), ownedSlot(m));
  // A model level with segments is required because getFeatsFromWaveform later reads its first
  // start and its last end, at count - 1.
  const bool ended = decided == 1 && w && m && m->count > 0;
  // An equal score does not replace the kept end: with ends scoring 50, 70 and 70, the second one
  // stays.
  if (ended && (!level[kAlignWord] || w->score > level[kAlignWord]->score)) {
    level[kAlignWord] = std::move(w);
    level[kAlignPhone] = std::move(p);
    level[kAlignModel] = std::move(m);
  }
}

void BestPhraseEnd::handOut(alignTrace** word, alignTrace** phone, alignTrace** model) {
  alignTrace** out[3] = {word, phone, model};
  for (int k = 0; k < 3; ++k) {
    if (out[k]) *out[k] = level[k].release();
    level[k].reset();
  }
}

// Follows one step of tying, never a chain. With nBase 100 and nTied 20, ID 105 reads
// tiedSource[5]; a source of 37 is returned, while a source of 103 gives kNoModel.
std::uint16_t resolveModel(std::uint16_t id, const nn_descript3* names) {
  if (id == kNoModel || !names) return kNoModel;
  const std::uint16_t B = names->nBase;
  if (id < B) return id;
  const std::uint32_t i = id - B;
  if (i >= names->nTied || !names->tiedSource) {
    plat_logPrint(kLogInfo, kLogTag, "ERROR in resolveModel: %d - %d >= %d\n", id, B, names->nTied);
    return kNoModel;
  }
  const std::uint16_t s = names->tiedSource[i];
  if (s < B) return s;
  plat_logPrint(kLogInfo, kLogTag, "ERROR in resolveModel: %d >= %d\n", s, B);
  return kNoModel;
}

int computeWaveFeatures(mfccdd_ivariable2* state, const mfccdd_iconstant5* constants, const std::int16_t* samples,
                        std::uint32_t sampleCount, std::int16_t*** rows, std::uint32_t* frames,
                        std::uint16_t* featDim) {
  if (!rows || !frames || !featDim) return 0;
  *rows = nullptr;
  *frames = 0;
  *featDim = 0;
  mfccdd_ivariable2* made = nullptr;
  // `made` stays NULL when the caller brings a state, so the cleanup below destroys only a
  // temporary one.
  if (!state) {
    made = constants ? Mfcc_createState(constants) : nullptr;
    if (!made) {
      plat_logPrint(kLogInfo, kLogTag, "Error in imfccddInit(%p)\n", static_cast<const void*>(constants));
      return 0;
    }
    state = made;
  }
  // A given state computes with its own constants.
  const int ok =
      Mfcc_computeFeatures(state, state->constants, 0, samples, sampleCount, rows, frames, featDim);
  Mfcc_destroyState(made);
  return ok;
}

int computeWaveFeaturesAndFrameInfo(mfccdd_ivariable2* state, const std::int16_t* samples, std::uint32_t sampleCount,
                                    std::int16_t*** rows, std::uint32_t* frames, std::uint16_t* featDim,
                                    std::uint16_t** frameInfo) {
  if (!rows || !frames || !featDim || !frameInfo) return 0;
  *rows = nullptr;
  *frames = 0;
  *featDim = 0;
  *frameInfo = nullptr;
  if (!state || !state->constants) return 0;
  if (!samples) sampleCount = 0;
  const std::uint16_t dim = static_cast<std::uint16_t>(3u * state->constants->numCep);
  Mfcc_resetState(state, 1);
  const std::uint32_t count = Mfcc_countFrames(state, sampleCount, 1);
  std::int16_t** out = Mfcc_newVectors(count, dim);
  // One value is requested even for no frames. This array is handed out whatever was written, so
  // the caller has to free it also when the rows are NULL.
  auto* levels = DBAllocArray<std::int16_t>(count ? count : 1);
  Mfcc_resetState(state, 0);
  const std::int32_t written = Mfcc_processSamples(state, samples, sampleCount, out, count, levels, 1);
  Mfcc_resetState(state, 1);
  if (written <= 0) {
    Mfcc_freeVectors(out);
    out = nullptr;
  }
  *rows = out;
  *frames = written > 0 ? static_cast<std::uint32_t>(written) : 0;
  *featDim = dim;
  // The level is handed out as the 16-bit pattern the front end holds.
  *frameInfo = reinterpret_cast<std::uint16_t*>(levels);
  return 1;
}

int getFeatsFromWaveform(const mfccdd_iconstant5* constants, const std::int16_t* special, const nn_cnnC* net,
                         const FastSearch* decoder, std::int16_t searchType, const std::int16_t* samples,
                         std::uint32_t sampleCount, std::int16_t*** rows, std::uint32_t* frames,
                         std::uint16_t* featDim, alignTrace** word, alignTrace** phone, alignTrace** model,
                         std::uint32_t* startMs) {
  if (rows) *rows = nullptr;
  if (frames) *frames = 0;
  if (featDim) *featDim = 0;
  if (word) *word = nullptr;
  if (phone) *phone = nullptr;
  if (model) *model = nullptr;
  if (startMs) *startMs = 0;
  if (!constants) return logFail("Error: getFeatsFromWaveform() called with NULL featObC\n");
  if (!net) return logFail("Error: getFeatsFromWaveform() called with NULL nnc\n");
  if (!decoder) return logFail("Error: called getFeatsFromWaveform with NULL search object\n");
  const searchfC* search = decoder->search;
  if (!search) return logFail("Error: called getFeatsFromWaveform with NULL search ROM obj.\n");
  if (searchType != kAlignPhrasespot && searchType != kAlignStandard)
    return logFail("Error: searchType should be %d (phrasespot) or %d (standard)\n", kAlignPhrasespot, kAlignStandard);
  // A phrase-spotting search is one with entry scores; the text reports that
  // as the flag value.
  const int spotting = isSpottingSearch(search) ? 1 : 0;
  if (searchType == kAlignPhrasespot && !spotting)
    return logFail("Error: specified 'phrasespot' search, but search flag = %d\n", spotting);
  if (searchType == kAlignStandard && spotting)
    return logFail("Error: specified 'standard' search, but search flag = %d\n", spotting);
  if (!samples) return logFail("Error: getFeatsFromWaveform() called with NULL wav\n");
  if (sampleCount == 0) {
    plat_logPrint(kLogInfo, kLogTag, "Warning: getFeatsFromWaveform() called with zero-length wav\n");
    return kWaveEmpty;
  }
  if (search->netCount != 1) return logFail("Error: number of acoustic models, %d, not equal to 1\n", search->netCount);
  if (!rows || !frames || !featDim) return 0;
  const std::uint32_t dim = 3u * constants->numCep;
  const std::uint32_t nOut = net->dims[2];
  // Has to pass before the frame loop: it keeps the network's reads within a row, its writes below
  // the special categories, and M - 3 from wrapping.
  if (!netFitsSearch(net, dim, search))
    return logFail("Error: network of %u inputs and %u outputs does not fit %u features and %u categories\n",
                   unsigned{net->dims[0]}, nOut, dim, unsigned{search->modelCount});

  // The search as the alignment sees it: without duration weights for
  // phrase spotting, so that no phrase end is refused for its durations.
  searchfC view = *search;
  // `view` is a shallow copy, so clearing its pointer and count leaves the caller's search
  // unchanged. It lives on this stack frame, and the decoder over it is destroyed before the
  // function returns.
  if (searchType == kAlignPhrasespot) {
    view.exitWeights = nullptr;
    view.exitWeightCount = 0;
  }
  const auto delayMs = satTrunc<std::uint16_t>(static_cast<double>(search->framePeriod) * kWaveDelayFrames);
  FastSearch* d = initFastSearch(&view, decoder->names, kAllLevels, 0, delayMs, 1.0f, 1000.0f, 1000.0f, 1.0f, 1.0f);
  if (!d) return logFail("Error in initFastSearch()\n");
  d->activeTarget = decoder->activeTarget;
  d->earlyLeavePenalty = decoder->earlyLeavePenalty;
  d->overstayPenalty = decoder->overstayPenalty;
  if (searchType == kAlignPhrasespot)
    for (std::uint32_t i = 0; i < view.entryScoreCount; ++i) d->entryScores[i] = 0;
  d->beam = kNoBeam;
  d->absFloor = kNoFloor;

  nn_cnn* rt = Nnet_createRuntime(net);
  if (!rt) {
    destroyFastSearch(d);
    return logFail("Error in cnnInt(%p)\n", static_cast<const void*>(net));
  }
  std::int16_t** feats = nullptr;
  std::uint32_t n = 0;
  std::uint16_t got = 0;
  if (!computeWaveFeatures(nullptr, constants, samples, sampleCount, &feats, &n, &got)) {
    Nnet_destroyRuntime(rt);
    destroyFastSearch(d);
    return logFail("Error in getFeats()\n");
  }
  FastSearch_reset(d, 0);

  const std::uint32_t M = view.modelCount;
  // The network fills only its nOut outputs, so the models between them and the special categories
  // get the floor once, before the loop. With M = 203 and nOut = 190, entries 190 to 199 are set
  // here and 200 to 202 in the loop.
  for (std::uint32_t k = nOut; k < M - 3; ++k) d->modelScores[k] = kNnetScoreFloor;
  BestPhraseEnd held;
  for (std::uint32_t t = 0; t < n; ++t) {
    // Within a frame the order is fixed: scores first, then the decoder step that consumes them,
    // then the check for a phrase end in the updated state.
    Nnet_forward(rt, feats[t], d->modelScores, d->needed);
    for (std::uint32_t k = 0; k < 3; ++k) d->modelScores[M - 3 + k] = special ? special[k] : 0;
    FastSearch_step(d);
    if (searchType == kAlignPhrasespot) held.check(d, t + 1 == n);
  }
  Nnet_destroyRuntime(rt);
  destroyFastSearch(d);

  *frames = n;
  *featDim = got;
  // A standard search always leaves here, because check() runs for phrase spotting only. The frame
  // count stays n although the rows are freed.
  if (!held.level[0]) {
    Mfcc_freeVectors(feats);
    return 1;
  }
  // The phrase: frames b .. e-1 of the model level.
  const alignTrace* m = held.level[kAlignModel].get();
  // Ends are exclusive. With b = 40, e = 90 and n = 200, rows 40 to 89 become rows 0 to 49 and
  // *frames is 50.
  std::uint32_t b = m->startFrame[0], e = m->endFrame[m->count - 1];
  // The two clamps keep the copy inside the n computed rows and e - b from wrapping below zero.
  if (e > n) e = n;
  if (b > e) b = e;
  // Values are moved instead of the row pointers because feats[0] must stay the start of the block
  // that Mfcc_freeVectors frees. Source and target can overlap, hence memmove. The pointer array
  // keeps its n entries; just the first e - b hold the phrase.
  if (b > 0 && e > b)
    std::memmove(feats[0], feats[b], std::uint64_t{e - b} * got * sizeof(std::int16_t));
  for (const OwnedAlignment& level : held.level) shiftAlignmentFrames(level.get(), b);
  *frames = e - b;
  if (e == b) {
    Mfcc_freeVectors(feats);
    feats = nullptr;
  }
  *rows = feats;
  if (startMs) *startMs = satTrunc<std::uint32_t>(static_cast<double>(b) * constants->frameShiftMs);
  held.handOut(word, phone, model);
  return 1;
}

// Both slots must hold NULL or an object this function may free, so they have to be initialised
// before the first call.
int buildForcedAlignSearch(const char* word, const char* pronunciation, const nn_descript3* names,
                           std::int32_t garbage, std::int32_t durW, searchfC** search, FastSearch** decoder,
                           std::int16_t optimise, float framePeriod, float earlyLeave, float overstay) {
  if (!search || !decoder) return 0;
  // The decoder goes first because it was built over the search freed next.
  destroyFastSearch(*decoder);
  *decoder = nullptr;
  destroyCompiledSearch(*search);
  *search = nullptr;
  if (!word || !pronunciation || !names) {
    plat_logPrint(kLogInfo, kLogTag, "Error: buildForcedAlignSearch() called with NULL argument\n");
    return 0;
  }
  // The 128 extra bytes cover the 60 fixed characters of the grammar, two numbers of up to 11
  // characters each and the terminator, 83 in all. Longer fixed text has to stay within the rest.
  const std::uint64_t size = std::strlen(word) + 128;
  char* text = static_cast<char*>(DBMalloc(size));
  std::snprintf(text, size, "force = %s ; prior: $force 0; garbage: $force %d; durW: $force %d;", word,
                static_cast<int>(garbage), static_cast<int>(durW));
  ErrorStatus status{};
  usearch_graph5* words = nullptr;
  usearch_graph5* phones = nullptr;
  usearch_graph5* states = nullptr;
  int result = 0;
  const nn_descript3* list[1] = {names};
  do {
    words = compileGrammar(text, 0, nullptr, nullptr, &status);
    if (!words) {
      logStatus(status);
      break;
    }
    phones = buildWord(pronunciation, word, names, 0, &status);
    if (!phones || status.code != 0) {
      plat_logPrint(kLogInfo, kLogTag, "Error when compiling word '%s', pronun '%s'\n", word, pronunciation);
      logStatus(status);
      break;
    }
    const usearch_graph5* prons[1] = {phones};
    states = expandWordsToPhones(words, prons, 1, 0, 0, &status);
    if (!states) {
      if (status.code != 0) logStatus(status);
      break;
    }
    applyAcousticModel(states, list, 1, 0, &status);
    if (status.code != 0) {
      logStatus(status);
      break;
    }
    if (optimise && !graph_optimiseForEnrollment(states, list, 1)) {
      // The graph grew past its bound: no search to hand out.
      plat_logPrint(kLogInfo, kLogTag, "Error creating search\n");
      break;
    }
    // From here the expansion counts as done. A search that cannot be built still gives 1 with
    // both slots NULL, and a failed decoder gives 1 with a search but no decoder. Only the network
    // count below takes the result back to 0.
    result = 1;
    searchfC* built = buildCompiledSearch(states, list, 1, {.framePeriod = framePeriod, .spotBase = 0}, &status);
    if (!built) break;
    if (built->netCount != 1) {
      plat_logPrint(kLogInfo, kLogTag, "fastSearchC->NNN != 1, not calling initFastSearch()\n");
      destroyCompiledSearch(built);
      result = 0;
      break;
    }
    FastSearch* d = forcedAlignDecoder(built, names, earlyLeave, overstay);
    if (!d) plat_logPrint(kLogInfo, kLogTag, "Error in init fast search\n");
    *search = built;
    *decoder = d;
  } while (false);
  graph_destroy(states);
  graph_destroy(phones);
  graph_destroy(words);
  DBFree(text);
  return result;
}

// For 39 features the network needs 40 inputs, one being the bias; a search of 203 models admits
// up to 200 outputs. The test for at least 3 models must precede the subtraction, which would
// otherwise wrap.
bool netFitsSearch(const nn_cnnC* net, std::uint32_t featDim, const searchfC* search) {
  return net && search && net->dims[0] == featDim + 1 && search->modelCount >= 3 &&
         net->dims[2] <= search->modelCount - 3u;
}

FastSearch* forcedAlignDecoder(const searchfC* search, const nn_descript3* names, float earlyLeave, float overstay) {
  const nn_descript3* list[1] = {names};
  return initFastSearch(search, list, kAllLevels, 0, kForcedAlignDelayMs, 1.0f, 1000.0f, 1000.0f, earlyLeave,
                        overstay);
}

alignTrace* alignTrace_copy(const alignTrace* level, std::uint32_t offset) {
  if (!level || offset > 65534) return nullptr;
  if (level->count == 0) return DBNew<alignTrace>();
  alignTrace* c = alignTrace_create(level->count, level->states != nullptr);
  c->score = level->score;
  c->finalScore = level->finalScore;
  c->avgPosterior = level->avgPosterior;
  // Widening to 32 bits before adding lets the narrowing see the overflow: 65000 + 1000 is 66000
  // and becomes 65535 instead of wrapping to 464.
  auto moved = [offset](std::uint16_t f) { return satNarrow<std::uint16_t>(std::uint32_t{f} + offset); };
  for (std::uint32_t i = 0; i < level->count; ++i) {
    c->startFrame[i] = moved(level->startFrame[i]);
    c->endFrame[i] = moved(level->endFrame[i]);
    c->scores[i] = level->scores[i];
    if (c->states) c->states[i] = level->states[i];
    c->labelIndex[i] = level->labelIndex[i];
    if (level->labelText && level->labelText[i]) alignTrace_setLabelText(c, i, level->labelText[i]);
  }
  return c;
}

}  // namespace kvr
