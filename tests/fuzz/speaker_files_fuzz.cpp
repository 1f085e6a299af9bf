// Fuzz target: the bytes as a speaker file, a gender-model file and an
// anti-speaker file, read into a speaker object over a recogniser stand-in
// whose network is the file's first one (so fitting networks get installed).
// What is installed must pass the speaker validator and be freed cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/container.h"
#include "core/heap.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "recog/recog.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "speaker/netconvert.h"
#include "speaker/speaker_files.h"
#include "speaker/speaker_object.h"

namespace {

ObjListNode* readList(kvrSession_t* s, const std::uint8_t* data, std::size_t size) {
  fuzz::Mem m{data, size, 0};
  return kvr::objReadFunc(s, fuzz::memRead, &m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr;
  kvrSession_t* s = kvrSessionCreate();
  ObjListNode* list = readList(s, data, size);
  if (!list) {
    kvrSessionDestroy(s);
    return 0;
  }
  RecogModelInfo info{};
  info.featDim = 39;
  for (ObjListNode* n = list; n && !info.net; n = n->next)
    if (n->handle && n->handle->record && std::strcmp(n->handle->type->name, "nn/cnnC") == 0)
      info.net = Speaker_cloneCnn(static_cast<const nn_cnnC*>(n->handle->record));
  auto* recog = DBNew<RecogObject>();
  recog->modelInfo = &info;
  recog->speaker = Speaker_create(1, 3, 500, 15, 39);
  Speaker_readSpeakerList(s, recog, 2, list, 2 | 4 | 8, 0);
  Speaker_readSpeakerList(s, recog, 1, readList(s, data, size), 2 | 4, 1);
  Speaker_readGenderList(s, recog, readList(s, data, size));
  Speaker_readAntiList(s, recog, "", readList(s, data, size));
  if (!Speaker_validate(recog->speaker, nullptr, 0)) __builtin_trap();
  Speaker_destroy(recog->speaker);
  cnnC_destroy(info.net);
  DBFree(recog);
  kvrSessionDestroy(s);
  return 0;
}
