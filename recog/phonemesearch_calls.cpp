// The phoneme search: loading it from a phoneme-search file, attaching it to
// a recogniser and the hooks through which the recogniser's pipeline, result
// and reset calls run it.
#include "recog/phonemesearch.h"

#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/bytes.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/session.h"
#include "recog/csearch.h"
#include "recog/phonemerec1.h"
#include "recog/phonemerec2.h"

namespace kvr {
namespace {

constexpr const char* kCreate = "kvrPhonemeSearchCreateFromFile failed: ";

// What a phoneme-search file carries, gathered in file order; all owned.
struct PhonemeFile {
  searchfC* search = nullptr;
  phonerec_const* model1 = nullptr;
  phonerec_const2* model2 = nullptr;
  nn_descript3* names = nullptr;
  std::uint16_t param = kPhonemeDefaultParam;
};

void releaseFile(PhonemeFile& f) {
  destroyCompiledSearch(f.search);
  Obj_delete(nullptr, f.model1);
  Obj_delete(nullptr, f.model2);
  Descript3_destroy(f.names);
  f = PhonemeFile{};
}

// A later record of a kind the file holds once replaces the earlier one.
template <class S>
void keep(S*& slot, ObjHandle* handle) {
  Obj_delete(nullptr, slot);
  slot = static_cast<S*>(ObjHandle_take(handle));
}

bool fail(kvrSession_t* session, const char* reason, const char* detail = "") {
  reportFailure(session, {kCreate, reason, detail});
  return false;
}

// Handles one record; false with the reason in the session.
bool takeRecord(kvrSession_t* session, ObjHandle* handle, PhonemeFile& f) {
  const char* name = handle->type->name;
  if (std::strcmp(name, "usearch/searchfC12") == 0 || std::strcmp(name, "usearch/searchfC13") == 0 ||
      std::strcmp(name, "usearch/searchfC14") == 0) {
    if (f.search) return fail(session, "search file contains multiple search objects");
    searchfC* s = std::strcmp(name, "usearch/searchfC14") == 0 ? static_cast<searchfC*>(ObjHandle_take(handle))
                                                               : convertStoredSearch(name, handle->record);
    char reason[160];
    if (!s || !validateCompiledSearch(s, reason, sizeof reason)) {
      if (!s) std::snprintf(reason, sizeof reason, "conversion failed");
      destroyCompiledSearch(s);
      return fail(session, "Invalid search object: ", reason);
    }
    f.search = s;
    return true;
  }
  if (std::strcmp(name, "phonerec/const") == 0) {
    keep(f.model1, handle);
    return true;
  }
  if (std::strcmp(name, "phonerec/const2") == 0) {
    keep(f.model2, handle);
    return true;
  }
  if (std::strcmp(name, "nn/descript3") == 0) {
    auto* names = static_cast<nn_descript3*>(handle->record);
    char reason[160];
    if (!Descript3_validate(names, reason, sizeof reason)) return fail(session, "Invalid names object: ", reason);
    Descript3_destroy(f.names);
    f.names = static_cast<nn_descript3*>(ObjHandle_take(handle));
    return true;
  }
  if (std::strcmp(name, "raw") == 0) {
    const auto* r = static_cast<const raw*>(handle->record);
    if (r->length < 2 || !r->data) return fail(session, "Search parameter record too short");
    f.param = getLE16(r->data);
    return true;
  }
  return fail(session, "Unsupported search type");
}

void destroySearch(PhonemeSearch* ps) {
  if (!ps) return;
  PhonemeRec1_destroy(ps->runtime1);
  PhonemeRec2_destroy(ps->runtime2);
  Obj_delete(nullptr, ps->model1);
  Obj_delete(nullptr, ps->model2);
  Descript3_destroy(ps->fileNames);
  destroyCompiledSearch(ps->search);
  DBFree(ps->extraDefaults);
  DBFree(ps);
}

}  // namespace

PhonemeSearch* phonemeSearchFromObjects(kvrSession_t* session, RecogObject* r, ObjListNode* list,
                                        std::uint16_t searchParam) {
  PhonemeFile f;
  if (!r) {
    objListDestroy(session, list);
    fail(session, "Recog object not found.");
    return nullptr;
  }
  if (!objListConsume(session, list, [&](ObjHandle* h) { return takeRecord(session, h, f); })) {
    releaseFile(f);
    return nullptr;
  }
  if (!f.search || !f.names || (!f.model1 && !f.model2)) {
    releaseFile(f);
    fail(session, "internal error: Incomplete search object");
    return nullptr;
  }

  const RecogModelInfo* m = r->modelInfo;
  const nn_descript3* names = m ? m->names : nullptr;
  auto* ps = DBNew<PhonemeSearch>();
  ps->session = session;
  bool made = true;
  if (f.model1) {
    ps->model1 = f.model1;
    ps->search = f.search;
    ps->fileNames = f.names;
    f.model1 = nullptr;
    f.search = nullptr;
    f.names = nullptr;
    ps->runtime1 = PhonemeRec1_create(ps->model1, names, f.param, ps->search, ps->fileNames, searchParam, 100.0f,
                                      m ? m->earlyLeave : 0.0f, m ? m->defaultSpotParam : 0.0f);
    made = ps->runtime1 != nullptr;
  }
  if (f.model2) {
    ps->model2 = f.model2;
    f.model2 = nullptr;
    ps->runtime2 = PhonemeRec2_create(ps->model2, names, static_cast<float>(f.param));
    made = made && ps->runtime2 != nullptr;
    if (ps->runtime2) {
      ps->extraDefaults = DBAllocArray<float>(ps->runtime2->nExtra);
      for (std::uint32_t k = 0; k < ps->runtime2->nExtra; ++k) ps->extraDefaults[k] = kPhonemeExtraDefault;
    }
  }
  // Without a version 1 model nothing uses the file's search and names object.
  releaseFile(f);
  if (!made) {
    destroySearch(ps);
    fail(session, "internal error: During search object creation");
    return nullptr;
  }
  return ps;
}

int phonemeRecogPipeHook(RecogObject* r, std::int16_t** frames, std::uint16_t count) {
  if (!r || !r->phonemeSearch) return -1;
  if (count == 0) return 0;
  if (!frames) return -1;
  PhonemeSearch* ps = r->phonemeSearch;
  const std::int16_t* const* rows = frames;
  bool ok = false;
  if (ps->runtime1) {
    ok = ps->useSequence ? PhonemeRec1_step(ps->runtime1, count, rows, r->runtime)
                         : PhonemeRec1_stepFrames(ps->runtime1, count, rows, r->runtime);
  } else if (ps->runtime2) {
    ok = PhonemeRec2_step(ps->runtime2, count, rows, r->runtime, ps->extraDefaults);
  }
  return ok ? 0 : -1;
}

int phonemeRecogResultHook(RecogObject* r, RecogResult** result, RecogResult** second, std::int32_t* bestScore,
                           std::int32_t* normScore, const std::int16_t* samples, std::uint64_t sampleCount) {
  if (!r || !result || !bestScore || !normScore || !r->phonemeSearch) return -1;
  PhonemeSearch* ps = r->phonemeSearch;
  if (!ps->runtime1 && !ps->runtime2) return -1;
  if (second) *second = nullptr;
  const RecogModelInfo* m = r->modelInfo;
  const std::uint32_t rate = m ? satTrunc<std::uint32_t>(static_cast<double>(m->sampleRate)) : 0;
  const float shiftMs = m && m->featConst ? m->featConst->frameShiftMs : 0.0f;
  // The operations count samples in 31 bits.
  const std::int32_t n = sampleCount > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(sampleCount);
  // The speech span is found for trimming only.
  std::int32_t speechStart = 0, speechEnd = 0;
  if (ps->runtime1) {
    if (!ps->useSequence) return static_cast<int>(pRec1_FindMax(ps->runtime1, result, bestScore, normScore));
    return PhonemeRec1_getSequence(ps->runtime1, samples, n, rate, true, result, bestScore, normScore, &speechStart,
                                   &speechEnd, shiftMs, kPhonemeMinSpanMs, kPhonemeRatioDb, kPhonemeSpikeDb);
  }
  const std::uint32_t count =
      PhonemeRec2_getSequence(ps->runtime2, samples, n, rate, true, result, bestScore, normScore, &speechStart,
                              &speechEnd, shiftMs, kPhonemeMinSpanMs, kPhonemeRatioDb, kPhonemeSpikeDb);
  return count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(count);
}

void phonemeRecogResetHook(RecogObject* r) {
  if (!r || !r->phonemeSearch) return;
  PhonemeSearch* ps = r->phonemeSearch;
  if (ps->runtime1)
    PhonemeRec1_reset(ps->runtime1);
  else if (ps->runtime2)
    PhonemeRec2_reset(ps->runtime2);
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API kvrPhonemeSearch_t* kvrPhonemeSearchCreateFromFile(kvrSession_t* session, kvrRecog_t* recog, const char* path,
                                                           uint16_t searchParam) {
  if (!session) return nullptr;
  if (!recog) {
    fail(session, "Recog object not found.");
    return nullptr;
  }
  if (recog->numSubRecogs > 1) {
    fail(session, "Recog object incompatible.");
    return nullptr;
  }
  if (!path) {
    fail(session, "Could not open file \"\"");
    return nullptr;
  }
  // kvrObjRead gives NULL for an empty file (which holds no search) and for a
  // read failure, told apart by the text it writes; success leaves the
  // session's text as it was.
  char previous[kSessionTextSize];
  std::memcpy(previous, session->lastError, sizeof previous);
  session->lastError[0] = '\0';
  ObjListNode* list = kvrObjRead(session, path);
  if (!list && session->lastError[0] != '\0') return nullptr;
  std::memcpy(session->lastError, previous, sizeof previous);
  return phonemeSearchFromObjects(session, recog, list, searchParam);
}

KVR_API int kvrPhonemeRecogInit(kvrSession_t* session, kvrRecog_t* recog, kvrPhonemeSearch_t* search) {
  if (!session) return 0;
  if (!recog) {
    reportFailure(session, {"kvrPhonemeRecogInit failed: no recog object"});
    return 0;
  }
  if (!search) {
    reportFailure(session, {"kvrPhonemeRecogInit failed: no phonemerec object"});
    return 0;
  }
  recog->phonemeSearch = search;
  recog->initMode = 3;
  // The bound search's decoders are dropped, not freed: they stay the search's.
  recogUnbind(recog);
  search->useSequence = 1;
  recog->pipeHook = phonemeRecogPipeHook;
  recog->resultHook = phonemeRecogResultHook;
  recog->resetHook = phonemeRecogResetHook;
  kvrRecogReset(session, recog);
  return 1;
}

KVR_API void kvrPhonemeSearchDestroy(kvrPhonemeSearch_t* search) { destroySearch(search); }

}  // extern "C"
