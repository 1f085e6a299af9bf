// Writes the seed corpora of the fuzz targets that read container files:
// small files of random valid records, made with the library's own writer.
//   make-fuzz-seeds OUTDIR
#include <cstdio>
#include <random>
#include <string>

#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "support/random_records.h"

using namespace kvr;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-fuzz-seeds OUTDIR\n");
    return 2;
  }
  const std::string out = argv[1];
  kvrSession_t* s = kvrSessionCreate();
  std::mt19937 rng(2026);
  const char* groups[][4] = {
      {"oneint", "raw", "keyed/float", "keyed/s32"},
      {"nn/cnnC", "nn/descript3", "mfccdd/iconstant5", "raw"},
      {"usearch/searchfC14", "raw", "raw", nullptr},
      {"speaker/speaker6", "speaker/userCache1", nullptr, nullptr},
      {"usearch/tuneC3", nullptr, nullptr, nullptr},
      {"usearch/graph5", "wave", "ezvdet1", nullptr},
  };
  int k = 0;
  for (const auto& g : groups) {
    ObjListNode* head = DBNew<ObjListNode>();
    ObjListNode* tail = head;
    for (int i = 0; i < 4 && g[i]; ++i) {
      const TypeEntry* t = nullptr;
      if (Obj_findType(s, g[i], &t) != 0) return 1;
      kvrtest::RandomRecordOptions opt;
      opt.maxCount = 2;
      void* rec = kvrtest::makeRandomRecord(s, t, rng, opt);
      if (i == 0)
        objListStart(s, &head->handle, g[i], rec);
      else
        tail = objListAppend(s, tail, g[i], rec);
      Obj_destroy(s, t, rec);
    }
    const std::string path = out + "/seed" + std::to_string(k++) + ".raw";
    if (kvrObjWrite(s, head, path.c_str()) != 0) {
      std::fprintf(stderr, "%s\n", kvrGetLastError(s));
      return 1;
    }
    objListDestroy(s, head);
  }
  kvrSessionDestroy(s);
  return 0;
}
