// Making and destroying pronunciation objects.
//
// A pronunciation file is outside input: each model part is validated as it
// is taken, before anything else reads it, and a `raw` selector is read only
// inside its bytes. Parts from an application's table are checked the same
// way.
#include <cstring>

#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/session.h"
#include "pronun/pronun.h"

namespace kvr {
namespace {

constexpr const char* kFromFile = "kvrPronunCreateFromFile";
constexpr const char* kFromStatic = "kvrPronunCreateFromStatic";
// The text both creation calls give for a missing rule set or a dialect out of range.
constexpr const char* kBadDialect = "kvrcompileSearch failed:  bad dialect index";
constexpr std::uint32_t kStaticSetSize = 5;
constexpr std::size_t kReasonSize = 160;

bool isType(const ObjHandle* h, const char* name) { return std::strcmp(h->type->name, name) == 0; }

// Validates a part just taken; on refusal writes "<call> failed: Invalid <what>: <reason>".
template <class T, bool (*Check)(const T*, char*, std::size_t)>
bool checkPart(kvrSession_t* session, const char* call, const char* what, const T* part) {
  char why[kReasonSize] = "";
  if (Check(part, why, sizeof why)) return true;
  reportFailure(session, {call, " failed: Invalid ", what, ": ", why});
  return false;
}

bool checkLtsModel(kvrSession_t* s, const char* call, const pronunx_constant4* m) {
  return checkPart<pronunx_constant4, lts_validateModel>(s, call, "letter-to-sound model", m);
}
bool checkPhonRules(kvrSession_t* s, const char* call, const usearch_phonrules* r) {
  return checkPart<usearch_phonrules, phonrules_validate>(s, call, "phonology rules", r);
}
bool checkTextnorm(kvrSession_t* s, const char* call, const textnorm_regexpC4* r) {
  return checkPart<textnorm_regexpC4, textnorm_validateRules>(s, call, "text normaliser rules", r);
}
bool checkPreRules(kvrSession_t* s, const char* call, const textnorm_regexpC4* r) {
  return checkPart<textnorm_regexpC4, textnorm_validateRules>(s, call, "pre-normalisation rules", r);
}
bool checkOrtnorm(kvrSession_t* s, const char* call, const pronunx_ortnorm3* n) {
  return checkPart<pronunx_ortnorm3, ortnorm_validate>(s, call, "orthographic normaliser", n);
}

// Takes a part out of its record's handle once it is validated, replacing an
// earlier one of the same type; a refused part stays for the handle to free.
template <class T>
bool takePart(kvrSession_t* session, ObjHandle* h, T*& slot,
              bool (*check)(kvrSession_t*, const char*, const T*), void (*destroy)(T*)) {
  if (!check(session, kFromFile, static_cast<const T*>(h->record))) return false;
  destroy(slot);
  slot = static_cast<T*>(ObjHandle_take(h));
  return true;
}

// Takes one record of a pronunciation file into the object; false with the
// session text set when the file must be refused.
bool takeFileRecord(kvrSession_t* session, pronuns_t* p, ObjHandle* h, std::uint8_t* selector) {
  if (isType(h, "pronunx/constant4")) {
    if (!takePart(session, h, p->ltsModel, checkLtsModel, lts_destroyModel)) return false;
  } else if (isType(h, "usearch/phonrules")) {
    if (!takePart(session, h, p->phonRules, checkPhonRules, phonrules_destroy)) return false;
  } else if (isType(h, "pronunx/ortnorm3")) {
    if (!takePart(session, h, p->ortnorm, checkOrtnorm, ortnorm_destroy)) return false;
  } else if (isType(h, "raw")) {
    // An empty selector record selects nothing.
    const auto* r = static_cast<const raw*>(h->record);
    *selector = r->length > 0 && r->data ? r->data[0] : 0;
  } else if (isType(h, "textnorm/regexpC4")) {
    const std::uint8_t which = *selector;
    *selector = 0;
    if (which == 0) {
      reportFailure(session, {kFromFile, " failed: Unidentified textnorm object"});
      return false;
    }
    // A second text normaliser is discarded, as is a rule set of an unknown kind.
    if (which == kPronunSelectTextnorm && !p->textnormRules) {
      if (!takePart(session, h, p->textnormRules, checkTextnorm, textnorm_destroyRules)) return false;
      p->textnormMatcher = textnorm_createMatcher(p->textnormRules);
    } else if (which == kPronunSelectPreRules) {
      if (!takePart(session, h, p->preRules, checkPreRules, textnorm_destroyRules)) return false;
    }
  } else if (!isType(h, "utterance/word") && !isType(h, "hts3/db") && !isType(h, "hts2/phonrules1")) {
    reportFailure(session, {kFromFile, " failed: Unknown pronunciation object in file"});
    return false;
  }
  return true;
}

// The rule set must be there and hold the dialect's group (both creation calls).
bool checkDialect(kvrSession_t* session, const pronuns_t* p, std::uint16_t dialect) {
  if (p->phonRules && dialect < p->phonRules->groupCount) return true;
  reportFailure(session, {kBadDialect});
  return false;
}

// The runtimes over validated parts.
void makeRuntimes(pronuns_t* p) {
  if (p->textnormRules && !p->textnormMatcher) p->textnormMatcher = textnorm_createMatcher(p->textnormRules);
  if (p->ltsModel) p->lts = lts_createRuntime(p->ltsModel, p->preRules, p->ortnorm);
}

pronuns_t* newObject() {
  auto* p = DBNew<pronuns_t>();
  p->furtherCount = 1;
  return p;
}

}  // namespace

const char* pronun_hybridRefusal(pronuns_t* const* pronuns, std::uint16_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!pronuns[i]) continue;
    // An object that holds others would own them twice, or itself.
    if (pronuns[i]->furtherCount > 1) return "Pronunciation object is already hybrid";
    for (std::uint32_t j = 0; j < i; ++j)
      if (pronuns[j] == pronuns[i]) return "Pronunciation object is listed twice";
  }
  return nullptr;
}

void pronun_joinHybrid(pronuns_t* const* pronuns, std::uint16_t n) {
  pronuns_t* first = pronuns[0];
  first->further = DBDupArray(pronuns, n);
  first->furtherCount = n;
}

pronuns_t* pronun_createFromObjects(kvrSession_t* session, ObjListNode* list, std::uint16_t dialect) {
  pronuns_t* p = newObject();
  std::uint8_t selector = 0;
  bool ok = true;
  // Each handle is freed as it is passed; the parts taken out of it stay.
  while (list) {
    ObjListNode* node = list;
    list = node->next;
    if (ok) ok = takeFileRecord(session, p, node->handle, &selector);
    ObjHandle_destroy(session, node->handle);
    DBFree(node);
  }
  if (!ok || !checkDialect(session, p, dialect)) {
    kvrPronunDestroy(p);
    return nullptr;
  }
  p->dialect = dialect;
  makeRuntimes(p);
  return p;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API pronuns_t* kvrPronunCreateFromFile(kvrSession_t* session, const char* path, uint16_t dialect) {
  if (!session) return nullptr;
  if (!path) {
    reportFailure(session, {kFromFile, " failed: filename argument is NULL"});
    return nullptr;
  }
  // kvrObjRead gives NULL both for an empty file and with its own failure
  // text; an empty text afterwards tells the first case. A call that
  // succeeds leaves the caller's text as it was.
  char saved[sizeof session->lastError];
  std::memcpy(saved, session->lastError, sizeof saved);
  session->lastError[0] = '\0';
  ObjListNode* list = kvrObjRead(session, path);
  if (!list && session->lastError[0] != '\0') return nullptr;
  std::memcpy(session->lastError, saved, sizeof saved);
  return pronun_createFromObjects(session, list, dialect);
}

KVR_API pronuns_t* kvrPronunCreateFromStatic(kvrSession_t* session, const kvrPronunStaticTable_t* table,
                                             uint16_t index, uint16_t dialect) {
  if (!session) return nullptr;
  if (!table || !table->parts || std::uint64_t{index} + kStaticSetSize > table->count) {
    reportFailure(session, {kFromStatic, " failed: Pronun index is out of range"});
    return nullptr;
  }
  void* const* set = table->parts + index;
  pronuns_t* p = newObject();
  p->isStatic = 1;
  p->ltsModel = static_cast<pronunx_constant4*>(set[0]);
  p->phonRules = static_cast<usearch_phonrules*>(set[1]);
  p->textnormRules = static_cast<textnorm_regexpC4*>(set[2]);
  p->preRules = static_cast<textnorm_regexpC4*>(set[3]);
  p->ortnorm = static_cast<pronunx_ortnorm3*>(set[4]);
  // The application's parts are outside input as much as a file's.
  const bool ok = (!p->phonRules || checkPhonRules(session, kFromStatic, p->phonRules)) &&
                  checkDialect(session, p, dialect) && checkLtsModel(session, kFromStatic, p->ltsModel) &&
                  (!p->textnormRules || checkTextnorm(session, kFromStatic, p->textnormRules)) &&
                  (!p->preRules || checkPreRules(session, kFromStatic, p->preRules)) &&
                  (!p->ortnorm || checkOrtnorm(session, kFromStatic, p->ortnorm));
  if (!ok) {
    kvrPronunDestroy(p);
    return nullptr;
  }
  p->dialect = dialect;
  makeRuntimes(p);
  return p;
}

KVR_API void kvrPronunDestroy(pronuns_t* pronun) {
  if (!pronun) return;
  for (std::uint32_t i = 1; pronun->further && i < pronun->furtherCount; ++i) kvrPronunDestroy(pronun->further[i]);
  DBFree(pronun->further);
  if (!pronun->isStatic) {
    lts_destroyModel(pronun->ltsModel);
    phonrules_destroy(pronun->phonRules);
    textnorm_destroyRules(pronun->textnormRules);
    textnorm_destroyRules(pronun->preRules);
    ortnorm_destroy(pronun->ortnorm);
  }
  phonology_destroyContext(pronun->phonology);
  textnorm_destroyMatcher(pronun->textnormMatcher);
  lts_destroyRuntime(pronun->lts);
  DBFree(pronun);
}

}  // extern "C"
