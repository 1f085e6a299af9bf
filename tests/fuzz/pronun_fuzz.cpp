// Fuzz target: the bytes as a pronunciation file, made into a pronunciation
// object for dialects 0 to 3. A failed creation must say why. An object that
// is made normalises and pronounces a few texts, and its phonology rules get
// a context for every group and for the merged best groups, each reselected
// with the keywords and bound to a small names object. None of it may
// overrun, leak or hang.
//
// The seed in corpus/pronun is written by tools/make_fuzz_seeds.cpp (the test
// builder's sample pronunciation file).
#include <cstdint>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "kvr.h"
#include "pronun/pronun.h"

namespace {

// Phones "t", "d", "ax" and a map "s" of "t": enough for some rules to bind.
kvr::nn_descript3* smallNames() {
  auto* n = kvr::DBNew<kvr::nn_descript3>();
  static const char pool[] = "t\0d\0ax\0s";
  n->unitPoolSize = sizeof pool;
  n->unitPool = kvr::DBDupArray(pool, sizeof pool);
  n->nPhones = 3;
  n->phones = kvr::DBAllocArray<kvr::nn_triphone>(3);
  n->phones[1].nameOffset = 2;
  n->phones[2].nameOffset = 4;
  n->nMaps = 1;
  n->maps = kvr::DBAllocArray<kvr::nn_map>(1);
  n->maps[0].nameOffset = 7;
  return n;
}

void exercise(kvrSession_t* s, pronuns_t* p, const kvr::nn_descript3* names) {
  for (const char* text : {"colour & cat", "CAB-TAB", "*sil", "", "a b  c"}) {
    kvrFree(kvrTextNormalize(s, p, text, 0x3800));
    if (p->lts) kvr::DBFree(kvr::lts_textPronunciations(p->lts, text, nullptr, 0, 0));
  }
  const kvr::usearch_phonrules* rules = p->phonRules;
  kvr::ErrorStatus status{};
  for (std::int32_t g = -1; g < rules->groupCount; ++g) {
    const char* group = g < 0 ? nullptr : kvr::phonrules_groupName(rules, static_cast<std::uint16_t>(g));
    kvr::PhonologyContext* c =
        kvr::phonology_createContext(rules, group, 0, nullptr, 0, nullptr, 0, nullptr, &status);
    if (!c) continue;
    kvr::attachNames(c, names, &status);
    for (const char* keyword : {"best", "rewrite", "optional", "ignored"}) {
      kvr::phonology_selectRules(c, keyword, 0, nullptr, 0, nullptr, 0, nullptr, &status);
      kvr::attachNames(c, names, &status);
    }
    kvr::phonology_destroyContext(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvrSession_t* s = kvrSessionCreate();
  kvr::nn_descript3* names = smallNames();
  for (std::uint16_t dialect = 0; dialect < 4; ++dialect) {
    s->lastError[0] = '\0';
    fuzz::Mem m{data, size, 0};
    ObjListNode* list = kvr::objReadFunc(s, fuzz::memRead, &m);
    if (!list && s->lastError[0] != '\0') break;  // the container itself is refused
    pronuns_t* p = kvr::pronun_createFromObjects(s, list, dialect);
    if (!p) {
      if (kvrGetLastError(s)[0] == '\0') __builtin_trap();  // a failure always says why
      continue;
    }
    exercise(s, p, names);
    kvrPronunDestroy(p);
  }
  kvr::Descript3_destroy(names);
  kvrSessionDestroy(s);
  return 0;
}
