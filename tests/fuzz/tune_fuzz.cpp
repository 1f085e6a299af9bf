// Fuzz target: the bytes as a tune file. The first record, when it is a tune
// record, is checked as the loader checks it; what passes is run through the
// operations that walk a whole store (extracting every field, merging the
// extract back, deleting a field, making a sync object, optimising), whose
// results must pass the same check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/container.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "udt/frontier.h"
#include "udt/tune_merge.h"
#include "udt/tune_object.h"

namespace {

using namespace kvr;

void mustHold(const TuneStore* s) {
  if (s && !validateTuneStore(s, nullptr, 0)) std::abort();
}

void exercise(TuneRecord* r) {
  TuneStore* s = tuneStore(r);
  if (!s) return;
  std::vector<const char*> names;
  for (std::uint32_t f = 0; f < s->nFiles && f < 65535; ++f) names.push_back(s->namePool + s->fileNameOffsets[f]);
  ErrorStatus st{};
  TuneStore* x = Tune_extract(s, static_cast<std::uint16_t>(names.size()), names.data(), r->delay, &st);
  mustHold(x);
  if (x) {
    auto* copy = static_cast<TuneStore*>(Obj_clone(nullptr, &typeEntryOf<TuneStore>(), s));
    Tune_merge(copy, x, r->delay, 1, &st);
    mustHold(copy);
    mustHold(x);
    Tune_freeStore(copy);
    Tune_freeStore(x);
  }
  // A few optimisation points over a small store (the cost grows with the
  // levels and fields).
  if (s->nPhrases <= 4 && s->nScoreLevels <= 8 && s->nGarbageLevels <= 4 && s->nFiles <= 16) {
    std::vector<std::int32_t> sizes(s->nPhrases, 1), ids(s->nPhrases);
    std::vector<const std::int32_t*> members(s->nPhrases);
    for (std::uint16_t i = 0; i < s->nPhrases; ++i) {
      ids[i] = i;
      members[i] = &ids[i];
    }
    const TuneStore* stores[1] = {s};
    const FrontierGroups groups{s->nPhrases, sizes.data(), members.data()};
    std::uint16_t count = 0;
    TuneResult* results = nullptr;
    Tune_optimize(nullptr, stores, 1, groups, kFrontierFaBound, kFrontierFrBound, r->delay, 0, &count, &results,
                  kFrontierAllPoints, 3, &st);
    Tune_freeResults(results, count);
  }
  if (s->nFiles) {
    std::vector<char> first(names[0], names[0] + std::strlen(names[0]) + 1);
    Tune_deleteField(s, first.data(), r->delay, &st);
    mustHold(s);
  }
  if (!tuneIsSync(r)) {
    TuneRecord* sync = Tune_synch(r, nullptr, 0, &st);
    if (sync && !validateTuneRecord(sync, nullptr, 0)) std::abort();
    Tune_free(sync);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvrSession_t* session = kvrSessionCreate();
  fuzz::Mem mem{data, size, 0};
  ObjListNode* list = objReadFunc(session, fuzz::memRead, &mem);
  if (list && list->handle && list->handle->type && std::strcmp(list->handle->type->name, "usearch/tuneC3") == 0) {
    auto* r = static_cast<TuneRecord*>(ObjHandle_take(list->handle));
    if (validateTuneRecord(r, nullptr, 0)) exercise(r);
    Tune_free(r);
  }
  objListDestroy(session, list);
  kvrSessionDestroy(session);
  return 0;
}
