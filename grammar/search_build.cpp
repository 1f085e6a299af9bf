/*
 * Turns a word graph and its phone graphs into a search with a decoder. Words are expanded to
 * phones, each model's phone rules rewrite that one graph in place, acoustic models and durations
 * are applied, and the compiled result goes to a spotting or general decoder. One ErrorStatus runs
 * through the stages, and a nonzero code skips the later ones down to a shared cleanup. A model
 * index ties together a recogniser, its names object and its pronunciation object; index 0 is the
 * main object itself.
 */
#include "grammar/search_build.h"

#include "core/heap.h"
#include "grammar/amexpand.h"
#include "grammar/autoparams.h"
#include "grammar/csearch_build.h"
#include "grammar/durations.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/phonerule.h"
#include "grammar/phonology_list.h"
#include "grammar/wordexpand.h"
#include "pronun/pronun.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {

// The trailing space inside each literal matters: adjacent literals are joined as they stand, so
// without it "k-h" and "k-j" would become one name.
const char* const kPlosivePhoneList =
    ".pau b b-j b: b_c c c' c-h d d-j d: d_c dr dr: g g-j g: g_c J K k k' k-h "
    "k-j K: k: k_c k_h p p' p-h p-j p: "
    "p_c p_h t t' t-h t-j t: t_c t_h tq tq: tr tr: t_( z D v s T f h";

namespace {

// Search decoders' fixed settings.
constexpr float kActiveTarget = 1.0f;
constexpr float kBeam = 500.0f;
constexpr float kSpotOverstay = 0.05f;

void failWith(char* errorText, const ErrorStatus* status) {
  if (errorText) grammarErrorText(errorText, status);
}

}  // namespace

// A count of 0, or a larger count without an array, still means one model, so the result is at
// least 1 and can size the names array.
std::uint16_t recogModelCount(const RecogObject* recog) {
  return recog->numSubRecogs > 1 && recog->subRecogs ? recog->numSubRecogs : 1;
}

// Entry 0 of subRecogs is not read, because index 0 is the recogniser itself. With several models
// i is not range checked, so callers keep it below recogModelCount.
RecogObject* recogModel(RecogObject* recog, std::uint16_t i) {
  if (recog->numSubRecogs > 1 && recog->subRecogs) return i == 0 ? recog : recog->subRecogs[i];
  return i == 0 ? recog : nullptr;
}

// An index past the end gives null here: with furtherCount 2, model 2 of a three-model recogniser
// has no pronunciation object, and the build stops with kStatusParameter.
pronuns_t* pronunForModel(pronuns_t* pronun, std::uint16_t i) {
  if (!pronun) return nullptr;
  if (pronun->furtherCount > 1 && pronun->further) {
    if (i == 0) return pronun;
    return i < pronun->furtherCount ? pronun->further[i] : nullptr;
  }
  return i == 0 ? pronun : nullptr;
}

// The context is created once and stays in pronun->phonology, so the returned pointer is borrowed
// and a later build starts from the same context.
PhonologyContext* pronun_boundContext(pronuns_t* pronun, const nn_descript3* names, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!pronun) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  if (!pronun->phonology) {
    // The dialect is an index into the rule groups; with 2 groups a dialect of 2 is out of range
    // and the context is created with a null group.
    const char* group = pronun->phonRules && pronun->dialect < pronun->phonRules->groupCount
                            ? phonrules_groupName(pronun->phonRules, pronun->dialect)
                            : nullptr;
    pronun->phonology = phonology_createContext(pronun->phonRules, group, 0, nullptr, 0, nullptr, 0, nullptr, status);
    if (!pronun->phonology) {
      if (status->code == 0) ErrorStatus_set(status, kStatusParameter, "%s", "");
      return nullptr;
    }
    if (status->code != 0) return nullptr;
  }
  // Binding is repeated on every call because a context kept from an earlier call may be bound to
  // another names object.
  attachNames(pronun->phonology, names, status);
  return status->code == 0 ? pronun->phonology : nullptr;
}

void searchApplyPhoneRules(usearch_graph5* g, PhonologyContext* context, std::uint16_t model, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!context || !context->rules) return;  // a pronunciation object without phone rules
  // An unbound context has no phone map: rewriting with it would match
  // nothing sound, so the build fails instead.
  if (!context->names) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return;
  }
  // A bound set without rule phones has no phone map: none of its rules (if
  // it has any) can match a phone, but the pass still runs for the order it
  // leaves the graph in, so such a set builds what a set of idle rules builds.
  const PhoneRuleContext rules{context->rules, context->names, context->modes, context->phoneMap};
  // The 0 is wordEndFlag, the only value the pass accepts. The rule context merely borrows
  // pointers, so it can live on the stack for this call.
  applyPhoneRules(g, &rules, 0, model, status);
}

void destroyGraphArray(usearch_graph5** graphs, std::uint32_t count) {
  if (!graphs) return;
  for (std::uint32_t i = 0; i < count; ++i) graph_destroy(graphs[i]);
  DBFree(graphs);
}

namespace {

// A search object running compiled with the decoder of its kind; NULL (the
// compiled search left to the caller) when the decoder cannot be made.
SearchObject* searchWithDecoder(RecogObject* recog, searchfC* compiled, const nn_descript3* const* names, bool spotting,
                                std::uint16_t nbest, std::uint8_t levelBits) {
  const RecogModelInfo* info = recog->modelInfo;
  auto* s = DBNew<SearchObject>();
  // Only one decoder pointer is assigned, and the test below accepts either. An nbest of 0 is
  // raised to 1 for the general decoder; the spotting one takes no nbest.
  if (spotting)
    s->fast = initFastSearch(compiled, names, levelBits, 0, recog->delayMs, kActiveTarget, kBeam, kBeam,
                             info->earlyLeave, kSpotOverstay);
  else
    s->general = initGeneralSearch(compiled, names, 0, nbest ? nbest : 1, 0, kActiveTarget, kBeam, info->earlyLeave,
                                   info->defaultSpotParam);
  if (s->fast || s->general) return s;
  DBFree(s);
  return nullptr;
}

}  // namespace

SearchObject* searchWithGeneralDecoder(RecogObject* recog, searchfC* compiled, std::uint16_t nbest) {
  const nn_descript3* names[1] = {recog->modelInfo->names};
  return searchWithDecoder(recog, compiled, names, false, nbest, 0);
}

// Consumes words on every path, and phoneGraphs too unless keepPhoneGraphs is set, so the caller
// must not touch them afterwards, even when null is returned.
SearchObject* buildSearchFromWordGraph(char* errorText, usearch_graph5* words, usearch_graph5** phoneGraphs,
                                       std::uint32_t count, pronuns_t* pronun, RecogObject* recog, std::uint16_t nbest,
                                       const PhonologyList* phonology, std::uint8_t keepPhoneGraphs,
                                       std::uint8_t spotting, std::uint8_t levelBits, std::uint8_t markPlosives,
                                       std::uint16_t autoParamVariant) {
  ErrorStatus status{};
  const auto dropPhoneGraphs = [&] {
    if (!keepPhoneGraphs) destroyGraphArray(phoneGraphs, count);
    phoneGraphs = nullptr;
  };
  if (!recog || !recog->modelInfo) {
    graph_destroy(words);
    dropPhoneGraphs();
    ErrorStatus_set(&status, kStatusParameter, "%s", "");
    failWith(errorText, &status);
    return nullptr;
  }
  const std::uint16_t M = recogModelCount(recog);
  // A model without modelInfo keeps a null slot, so positions in names still equal model indices.
  auto** names = DBAllocArray<const nn_descript3*>(M);
  for (std::uint16_t i = 0; i < M; ++i) {
    RecogObject* m = recogModel(recog, i);
    names[i] = m && m->modelInfo ? m->modelInfo->names : nullptr;
  }

  usearch_graph5* g = expandWordsToPhones(words, phoneGraphs, count, 1, 0, &status);
  graph_destroy(words);
  if (!g || status.code != 0) {
    if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
    graph_destroy(g);
    dropPhoneGraphs();
    DBFree(names);
    failWith(errorText, &status);
    return nullptr;
  }
  setAutoPhraseParams(g, names, M, autoParamVariant);
  dropPhoneGraphs();

  searchfC* compiled = nullptr;
  // Without a pronunciation object no phone rules run. Otherwise the models take turns on the same
  // graph, so each pass starts from what the previous one left.
  for (std::uint16_t i = 0; pronun && i < M && status.code == 0; ++i) {
    pronuns_t* own = pronunForModel(pronun, i);
    if (!own) {
      // A pronunciation object that serves fewer models than the recogniser
      // has.
      ErrorStatus_set(&status, kStatusParameter, "%s", "");
      break;
    }
    PhonologyContext* context = pronun_boundContext(own, names[i], &status);
    if (!context) break;
    // The grammar's statements must come before the rewriting, which reads the rule modes they
    // select.
    if (phonology) phonology_applyList(context, phonology, &status);
    if (status.code == 0) searchApplyPhoneRules(g, context, i, &status);
  }
  // This follows the phone rules because their pass expects the graph in the form that word
  // expansion leaves.
  if (status.code == 0) applyAcousticModel(g, names, M, 0, &status);
  if (status.code == 0) {
    for (std::uint16_t i = 0; i < M; ++i) {
      const RecogObject* m = recogModel(recog, i);
      if (m && m->modelInfo && m->modelInfo->durModel) assignPhoneDurations(g, names[i], i, m->modelInfo->durModel);
    }
    const RecogModelInfo* info = recog->modelInfo;
    const float framePeriod = info->featConst ? info->featConst->frameShiftMs : 0.0f;
    // Frame period and word penalty come from the main model alone. Spotting uses a base and
    // penalty of 0 instead of kGeneralSearch and the model's penalty.
    compiled = buildCompiledSearch(g, names, M,
                                   {.framePeriod = framePeriod,
                                    .spotBase = spotting ? std::int16_t{0} : kGeneralSearch,
                                    .wordPenalty = spotting ? 0.0f : info->wordPenalty,
                                    .phoneList = markPlosives ? kPlosivePhoneList : nullptr},
                                   &status);
    if (!compiled && status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
  }
  graph_destroy(g);
  if (status.code != 0) {
    destroyCompiledSearch(compiled);
    DBFree(names);
    failWith(errorText, &status);
    return nullptr;
  }

  SearchObject* search = searchWithDecoder(recog, compiled, names, spotting != 0, nbest, levelBits);
  DBFree(names);
  // After a success the decoder runs on the compiled search, so it is destroyed here only when no
  // decoder was made.
  if (!search) destroyCompiledSearch(compiled);
  return search;
}

}  // namespace kvr
