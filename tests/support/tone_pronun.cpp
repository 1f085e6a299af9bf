/*
 * Assembles the records of a tiny three-letter language in memory and turns them into a
 * pronunciation object, and writes a variant of the committed acoustic model. The pronunciation
 * path fills builder entries, packs them into one model file and hands its list to the library.
 * The acoustic path reads the committed records, carries them over in order and swaps only the
 * names record for a rebuilt one.
 */
#include "support/tone_pronun.h"

#include <gtest/gtest.h>

#include <cstring>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/registry.h"
#include "pronun/pronun.h"
#include "support/lts_builder.h"
#include "support/names_builder.h"
#include "support/phonrules_builder.h"
#include "support/textnorm_builder.h"
#include "support/tone_model.h"

namespace kvrtest::tone {

namespace {

// The names object without its phone ".".
kvr::nn_descript3* namesWithoutBoundary(const kvr::nn_descript3* n) {
  // Models are added again in index order, the boundary's included, so the midModel numbers copied
  // with the phones still point at the same models.
  NamesBuilder b;
  for (std::uint32_t m = 0; m < n->nModels; ++m) {
    const std::string name = kvr::Descript3_modelName(n, m);
    if (m < n->nBase)
      b.base(name);
    else if (m < std::uint32_t{n->nBase} + n->nTied)
      b.tied(name, n->tiedSource[m - n->nBase]);
    else
      b.extra(name);
  }
  // Dropping a phone shifts the later ones down, so the default is renumbered through kept: for
  // phones ".", "a", ".pau" with default 2, ".pau" is kept as 1 and the default becomes 1.
  std::uint16_t defaultPhone = 0;
  for (std::uint16_t p = 0, kept = 0; p < n->nPhones; ++p) {
    const kvr::nn_triphone& t = n->phones[p];
    const std::string name = kvr::Descript3_unitName(n, t.nameOffset);
    if (name == ".") continue;
    if (p == n->defaultPhone) defaultPhone = kept;
    b.phone(name, t.midModel, t.minDur, t.maxDur);
    ++kept;
  }
  b.setDefaultPhone(defaultPhone);
  return b.build();
}

}  // namespace

kvrtest::ModelFile tonePronunFile(bool withLts) {
  LtsEntries e;
  e.letters = "abc";
  e.phones = {".", "a", "b", "c"};
  e.rules = {{"a", "", 0, "a"}, {"b", "", 0, "b"}, {"c", "", 0, "c"}};
  e.exceptions = {{"abc", {{0, 0, "a b c"}}}, {"cba", {{0, 0, "c b a"}}}, {"bac", {{0, 0, "b a c"}}}};
  PhonRuleEntries r;
  r.phones = {"#", "a", "b"};
  r.rules = {{"swap", {"a", "b"}, {"b", "a"}}};
  r.groups = {{"tone", {}}, {"swapped", {{"swap", 1}}}};
  kvrtest::ModelFile f;
  if (withLts) f.add("pronunx/constant4", makeLtsModel(e));
  f.add("usearch/phonrules", makePhonRules(r));
  addSelector(f, 1).add("textnorm/regexpC4", makeRules({{"A", "a"}, {"B", "b"}, {"C", "c"}}));
  return f;
}

pronuns_t* makeTonePronun(kvrSession_t* session, bool withLts, std::uint16_t dialect) {
  // The temporary model file lives until the end of this statement, so its list is valid
  // throughout the create call.
  pronuns_t* p = kvr::pronun_createFromObjects(session, tonePronunFile(withLts).list(), dialect);
  EXPECT_TRUE(p) << kvrGetLastError(session);
  return p;
}

bool writeToneModelWithoutBoundary(const std::string& path) {
  kvrSession_t* s = kvrSessionCreate();
  kvrObjList_t* list = kvrObjRead(s, committedModelPath().c_str());
  kvrtest::ModelFile out;
  for (ObjListNode* n = list; n && n->handle; n = n->next) {
    const char* type = kvr::Obj_typeName(n->handle->type);
    if (std::strcmp(type, "nn/descript3") == 0)
      out.names(namesWithoutBoundary(static_cast<const kvr::nn_descript3*>(n->handle->record)));
    else
      out.add(type, kvr::ObjHandle_take(n->handle));
  }
  kvr::objListDestroy(s, list);
  kvrSessionDestroy(s);
  return list && out.write(path);
}

}  // namespace kvrtest::tone
