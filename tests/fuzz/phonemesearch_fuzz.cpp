// Fuzz target: the bytes as a phoneme-search file, loaded for a recogniser
// whose names object is the file's own (when its validator accepts it, else
// none) and whose network has one output per base model. A phoneme search
// that loads is attached; frames go through the pipe hook by Viterbi, then
// by the lattice, then by Viterbi again (the sequence switch turned
// mid-utterance), the result hook trims against a short recording, a second
// utterance is read through the lattice, and everything is destroyed. None of
// it may overrun, leak or hang.
//
// The seeds in corpus/phonemesearch are written by tools/make_fuzz_seeds.cpp
// over the tone task's names object: each version alone, both with a
// parameter record, and a search of the older layout 12; crash-* files are
// inputs that once failed.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "recog/phonemesearch.h"
#include "recog/recog.h"

namespace {

// 40 inputs (39 features and the bias), one hidden unit, nOut outputs, with
// tables and weights that make the outputs differ between frames.
kvr::nn_cnnC* makeNet(std::uint16_t nOut) {
  auto* net = kvr::DBNew<kvr::nn_cnnC>();
  net->dims[0] = 40;
  net->dims[1] = 1;
  net->dims[2] = nOut;
  net->tableLength = 64;
  net->numScales = static_cast<std::uint16_t>(1 + nOut);
  net->numWeightBytes = 40u + nOut;
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::nn_cnnC>(), net, 1);
  for (int i = 0; i < 64; ++i) {
    net->sigmoidTable[i] = static_cast<std::int16_t>(64 * i);
    net->logSigmoidTable[i] = static_cast<std::int16_t>(-8 * (64 - i));
  }
  for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = static_cast<std::int8_t>(i * 7 % 41 - 20);
  for (std::uint32_t i = 0; i < net->numScales; ++i) net->scales[i] = static_cast<std::int16_t>(300 + 50 * i);
  return net;
}

RecogObject* makeRecog(kvrSession_t* s, const ObjListNode* list) {
  RecogObject* r = kvrRecogCreateStub(s, 16000);
  r->modelInfo->featConst = kvr::DBNew<kvr::mfccdd_iconstant5>();
  r->modelInfo->featConst->frameShiftMs = 10.0f;
  r->numSubRecogs = 1;
  for (const ObjListNode* n = list; n; n = n->next) {
    if (std::strcmp(n->handle->type->name, "nn/descript3") != 0) continue;
    const auto* names = static_cast<const kvr::nn_descript3*>(n->handle->record);
    if (!kvr::Descript3_validate(names, nullptr, 0) || names->nBase == 0) break;
    r->modelInfo->names = kvr::Descript3_clone(names);
    r->modelInfo->net = makeNet(names->nBase);
    r->runtime = kvr::Nnet_createRuntime(r->modelInfo->net);
    break;
  }
  return r;
}

void pipeFrames(RecogObject* r, std::uint16_t count, std::uint32_t phase) {
  std::vector<std::int16_t> block(std::size_t{count} * 39);
  std::vector<std::int16_t*> rows(count);
  for (std::uint16_t f = 0; f < count; ++f) {
    for (std::uint32_t k = 0; k < 39; ++k)
      block[f * 39u + k] = static_cast<std::int16_t>(2000.0 * std::sin(0.3 * (f + phase) + k));
    rows[f] = block.data() + f * 39u;
  }
  kvr::phonemeRecogPipeHook(r, rows.data(), count);
}

void readResult(RecogObject* r) {
  std::vector<std::int16_t> recording(3200);
  for (std::size_t i = 0; i < recording.size(); ++i)
    recording[i] = static_cast<std::int16_t>((i / 400) % 2 ? 9000.0 * std::sin(0.2 * double(i)) : 0.0);
  kvr::RecogResult* result = nullptr;
  kvr::RecogResult* second = nullptr;
  std::int32_t best = 0, norm = 0;
  kvr::phonemeRecogResultHook(r, &result, &second, &best, &norm, recording.data(), recording.size());
  kvr::freeResultRec(result);
  kvr::freeResultRec(second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvrSession_t* s = kvrSessionCreate();
  fuzz::Mem m{data, size, 0};
  ObjListNode* list = kvr::objReadFunc(s, fuzz::memRead, &m);
  RecogObject* r = makeRecog(s, list);
  PhonemeSearch* ps = kvr::phonemeSearchFromObjects(s, r, list, 1);
  if (ps && kvrPhonemeRecogInit(s, r, ps)) {
    pipeFrames(r, 20, 0);
    ps->useSequence = 0;
    pipeFrames(r, 20, 20);
    ps->useSequence = 1;
    pipeFrames(r, 20, 40);
    readResult(r);
    kvrRecogReset(s, r);
    ps->useSequence = 0;
    pipeFrames(r, 30, 0);
    readResult(r);
    readResult(r);  // the lattice is gone: nothing to read
    kvrRecogInit(s, r, nullptr, 0);
  }
  kvrPhonemeSearchDestroy(ps);
  kvrRecogDestroy(r);
  kvrSessionDestroy(s);
  return 0;
}
