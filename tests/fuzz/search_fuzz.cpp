// Fuzz target: the bytes as a search file, loaded for a recogniser without
// adaptation phrases and for one with two. Whatever loads is saved as an
// object list, asked for its phrases and tags, cloned, added to and removed
// from, and bound in every init mode; none of it may overrun or leak.
//
// The seeds in corpus/search are the compiled-search seeds of corpus/csearch
// wrapped as container records, some followed by the raw pair (0.25, 300.0)
// and a tag list.
#include <cstdint>

#include "core/container.h"
#include "core/heap.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace {

// What loading and binding read of a recogniser: a 10 ms front end, a
// network without outputs and, for adaptation, tagged phrases.
RecogObject* makeRecog(kvrSession_t* s, std::uint16_t phrases) {
  RecogObject* r = kvrRecogCreateStub(s, 16000);
  r->modelInfo->featConst = kvr::DBNew<kvr::mfccdd_iconstant5>();
  r->modelInfo->featConst->frameShiftMs = 10.0f;
  r->modelInfo->numPhrases = phrases;
  r->numSubRecogs = 1;
  r->delayMs = 300;
  if (phrases == 0) {
    r->modelInfo->net = kvr::DBNew<kvr::nn_cnnC>();
  } else {
    r->phraseTags = kvr::DBAllocArray<char*>(phrases + 1u);
    r->phraseTags[0] = kvr::dupText("u1");
    r->phraseTags[1] = kvr::dupText("u2");
  }
  return r;
}

void exercise(kvrSession_t* s, RecogObject* r, SearchObject* search) {
  kvr::objListDestroy(s, kvr::searchToObjects(s, search, 0.5f, 100.0f));
  char** phrases = nullptr;
  if (kvrSearchPhrases(s, search, &phrases, nullptr)) kvrFree(phrases);
  kvrSearchTags(s, search, nullptr, nullptr);
  SearchObject* copy = nullptr;
  if (kvrSearchClone(s, &copy, search)) kvrSearchDestroy(copy);
  SearchObject* joined = nullptr;
  if (kvrSearchAdd(s, &joined, search, "x", nullptr, nullptr) ||
      kvrSearchAdd(s, &joined, search, nullptr, nullptr, nullptr)) {
    SearchObject* less = nullptr;
    if (kvrSearchRemove(s, &less, joined, "x")) kvrSearchDestroy(less);
    kvrSearchDestroy(joined);
  }
  for (std::uint8_t mode = 0; mode <= 4; ++mode) {
    kvrRecogInit(s, r, search, mode);
    kvrRecogReset(s, r);
  }
  kvrRecogInit(s, r, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvrSession_t* s = kvrSessionCreate();
  for (std::uint16_t phrases : {0, 2}) {
    RecogObject* r = makeRecog(s, phrases);
    fuzz::Mem m{data, size, 0};
    SearchObject* search = kvrSearchCreateFromFunc(s, r, fuzz::memRead, &m, 2);
    if (search) exercise(s, r, search);
    kvrSearchDestroy(search);
    kvrRecogDestroy(r);
  }
  kvrSessionDestroy(s);
  return 0;
}
