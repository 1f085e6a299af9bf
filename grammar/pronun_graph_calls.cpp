// Pronunciation graphs as public objects: a caller's pronunciation of a word
// compiled against a recogniser's acoustic model.
#include <cstring>

#include "core/heap.h"
#include "core/session.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/search_build.h"
#include "grammar/search_create.h"
#include "grammar/word_phones.h"
#include "pronun/pronun.h"
#include "recog/recog.h"
#include "recog/search.h"

using namespace kvr;

namespace {

constexpr const char* kCall = "kvrPronunToGraph failed: ";

void destroyPronunGraph(PronunGraph* g) {
  if (!g) return;
  graph_destroy(g->graph);
  DBFree(g->name);
  DBFree(g);
}

}  // namespace

extern "C" {

KVR_API kvrPronunGraph_t* kvrPronunToGraph(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun,
                                           const char* name, const char* word, const char* pronunciation) {
  if (!session) return nullptr;
  if (!name) {
    reportFailure(session, {kCall, "No name specified."});
    return nullptr;
  }
  if (!word) {
    reportFailure(session, {kCall, "No word specified."});
    return nullptr;
  }
  if (!pronunciation) {
    reportFailure(session, {kCall, "No pronunciation for word: \"", word, "\""});
    return nullptr;
  }
  // The graph needs a recogniser's names object and the phonology rules a
  // pronunciation object; these two refusals have texts of our own.
  if (!recog || !recog->modelInfo || !recog->modelInfo->names) {
    reportFailure(session, {kCall, "recog object not found"});
    return nullptr;
  }
  if (!pronun) {
    reportFailure(session, {kCall, "pronun object not found"});
    return nullptr;
  }
  const nn_descript3* names = recog->modelInfo->names;
  auto* out = DBNew<PronunGraph>();
  out->name = dupText(name);
  ErrorStatus status{};
  out->graph = buildWord(pronunciation, word, names, 0, &status);
  if (status.code != 0 || !out->graph) {
    if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
    char text[kErrorTextCapacity];
    grammarErrorText(text, &status);
    reportFailure(session, {kCall, "When compiling pronunciation for word: \"", word, "\" from pronunciation \"",
                            pronunciation, "\": ", text});
    destroyPronunGraph(out);
    return nullptr;
  }
  // A context made by an earlier call is kept as it is; a build binds it to
  // its own names object.
  if (pronun->phonology) return out;
  if (!pronun_boundContext(pronun, names, &status)) {
    char text[kErrorTextCapacity];
    grammarErrorText(text, &status);
    if (pronun->phonology)
      reportFailure(session, {kCall, " unexpected error in attachNames"});
    else
      reportFailure(session, {text});
    destroyPronunGraph(out);
    return nullptr;
  }
  return out;
}

KVR_API const char* kvrPronunGraphGetName(kvrSession_t* session, const kvrPronunGraph_t* graph) {
  (void)session;
  return graph ? graph->name : nullptr;
}

KVR_API void kvrPronunGraphDestroy(kvrPronunGraph_t* graph) { destroyPronunGraph(graph); }

}  // extern "C"
