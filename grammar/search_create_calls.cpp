/*
 * Turns word lists, grammar texts, phrase lists, ready phone graphs and edits of an existing
 * search into search objects for a recogniser. The grammar, phrase-spotting and ready-graph paths
 * compile one word graph and hand it to buildSearchFromWordGraph, while the list and incremental
 * paths form a state graph here and compile it in compileGeneral. The public functions at the end
 * turn away a null session, because the failure texts are written into it, and then forward to the
 * bodies in the unnamed namespace. Arguments are checked before graphs are built, and the
 * pronunciation object's phonology context is bound again in each list or incremental build before
 * the phone rules use it.
 */
#include "grammar/search_create.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/heap.h"
#include "core/owned.h"
#include "core/session.h"
#include "grammar/amexpand.h"
#include "grammar/compile.h"
#include "grammar/csearch_build.h"
#include "grammar/durations.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/incremental.h"
#include "grammar/minimise.h"
#include "grammar/scratch.h"
#include "grammar/search_build.h"
#include "grammar/search_graph.h"
#include "grammar/word_phones.h"
#include "grammar/wordexpand.h"
#include "pronun/pronounce.h"
#include "pronun/pronun.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {

namespace {

// These names open the session messages, and the shared helpers take one as a parameter so that a
// common check reports under the call that was made. grammarCore reports under kFromGrammar even
// when the phrase-spotting call reached it.
constexpr const char* kFromList = "kvrSearchCreateFromList";
constexpr const char* kFromGrammar = "kvrSearchCreateFromGrammar";
constexpr const char* kPhrasespot = "kvrPhrasespotCreateFromList";
constexpr const char* kFromGraphs = "kvrSearchCreateGrammarFromGraphs";
constexpr const char* kIncremental = "kvrSearchCreateIncremental";

// The pause every generated pronunciation of a list word may end with.
constexpr const char* kPauseSuffix = ". .pau .";
// The longest part of a word a message quotes.
constexpr std::size_t kMaxQuotedWord = 1023;

// The session text: the pieces, then the user text of the status.
void reportStatus(kvrSession_t* session, std::initializer_list<const char*> pieces, const ErrorStatus* status) {
  // The status text is appended behind the pieces, so callers close their last piece with a
  // separator such as ": " or ". ".
  reportFailure(session, pieces);
  char text[kErrorTextCapacity];
  grammarErrorText(text, status);
  appendFailure(session, {text});
}

// The first checks of a call: a recogniser with a names object and a
// pronunciation object; each text is a call name and the rest of a message.
struct CheckText {
  const char* call;
  const char* rest;
};
bool checkRecogAndPronun(kvrSession_t* session, const RecogObject* recog, const pronuns_t* pronun, CheckText noRecog,
                         CheckText noPronun, CheckText noNames) {
  // The order of the tests matters: the names test reads through recog, so it may only run once
  // recog is known to be there. Only the first failure found is reported.
  const CheckText* failed = !recog                                          ? &noRecog
                            : !pronun                                       ? &noPronun
                            : !recog->modelInfo || !recog->modelInfo->names ? &noNames
                                                                            : nullptr;
  if (failed) reportFailure(session, {failed->call, failed->rest});
  return !failed;
}

// Checks shared by the list, phrase-spotting and incremental calls.
bool sharedChecks(kvrSession_t* session, const char* call, const RecogObject* recog, const pronuns_t* pronun) {
  return checkRecogAndPronun(session, recog, pronun, {call, " failed: recog object not found."},
                             {call, " failed: pronun object not found"},
                             {call, " failed: undefined Acoustic model state names"});
}

// Only the upper bound is checked. An nbest of 0 passes, and the decoder stage takes it as 1.
bool nbestChecked(kvrSession_t* session, const char* call, std::uint16_t nbest) {
  if (nbest <= kMaxBuiltNbest) return true;
  char format[96];
  // The message is formatted in two steps: this one puts in the call name and turns each "%%i"
  // into "%i", and reportFailuref then fills in the two numbers. The longest call name used here
  // gives 76 characters, which fits the 96 bytes.
  std::snprintf(format, sizeof format, "%s failed: Param nbest(%%i) exceeds MAXBEST(%%i)", call);
  reportFailuref(session, format, static_cast<int>(nbest), static_cast<int>(kMaxBuiltNbest));
  return false;
}

// Reads modelInfo without a test, so the caller must have run sharedChecks first. One list of the
// four is enough, since a model may bring words or pronunciations of its own.
bool isTaskSpecific(const RecogObject* recog) {
  return recog->modelInfo->predefinedWords || recog->modelInfo->predefinedPronuns || recog->hybridWords ||
         recog->hybridPronuns;
}

// A word's generated pronunciation as a new heap text, or NULL.
char* pronounce(pronuns_t* pronun, const char* word, const char* suffix) {
  // pronounceWord allocates the buffer and may have done so even when it fails, so the buffer is
  // freed on that path too. On success the caller owns the text.
  char* buffer = nullptr;
  std::uint16_t capacity = 0;
  if (!pronounceWord(&buffer, &capacity, pronun->lts, pronun->textnormMatcher, word, 1, suffix, nullptr)) {
    DBFree(buffer);
    return nullptr;
  }
  return buffer;
}

// At most kMaxQuotedWord characters of a word, for messages.
struct QuotedWord {
  char text[kMaxQuotedWord + 1];
  explicit QuotedWord(const char* word) {
    // The length is counted in bytes. Cutting the word here keeps the copy and its terminator
    // inside the fixed array however long the caller's word is.
    const std::size_t n = std::min(std::strlen(word), kMaxQuotedWord);
    std::memcpy(text, word, n);
    text[n] = '\0';
  }
};

void failGettingPronunciation(kvrSession_t* session, const char* call, const char* word) {
  const QuotedWord q(word);
  reportFailure(session, {call, " failed:  getting pronunciation for \"", q.text, "\""});
}

// The pronunciation object's phonology context bound to names, with the
// call's messages on failure.
PhonologyContext* contextFor(kvrSession_t* session, const char* call, pronuns_t* pronun, const nn_descript3* names) {
  // Two failures look alike from the NULL result, and the stored context tells them apart: a
  // context that was made but could not be bound stays in pronun->phonology, while one that could
  // not be made leaves the field empty and its reason in the status.
  ErrorStatus status{};
  PhonologyContext* context = pronun_boundContext(pronun, names, &status);
  if (context) return context;
  if (pronun->phonology)
    reportFailure(session, {call, " failed:  unexpected error in attachNames"});
  else
    reportStatus(session, {call, " failed: "}, &status);
  return nullptr;
}

// The word graph of a grammar text, minimised; NULL with the status set (and
// no phonology list left) when it does not compile.
usearch_graph5* compileWordGraph(const char* grammar, PhonologyList** phonology, ErrorStatus* status) {
  // Minimising runs only on a graph that compiled cleanly. A stage that gives no graph and no code
  // either is turned into a parameter status, so that the caller has a text to report.
  usearch_graph5* g = compileGrammar(grammar, 0, nullptr, phonology, status);
  if (g && status->code == 0) graph_minimise(g, 1, status);
  if (g && status->code == 0) return g;
  if (status->code == 0) ErrorStatus_set(status, kStatusParameter, "%s", "");
  graph_destroy(g);
  // The list is freed and its pointer cleared together, so a caller that leaves early on NULL has
  // nothing to free and cannot free the list twice. Callers start with the pointer at NULL.
  phonologyList_destroy(*phonology);
  *phonology = nullptr;
  return nullptr;
}

// A built search takes the model's garbage, any and nota penalties.
SearchObject* withPenalties(SearchObject* s, const RecogModelInfo* info) {
  // NULL passes through, so a builder's result can be handed over directly without a test at each
  // call.
  if (!s) return nullptr;
  s->garbagePenalty = info->garbagePenalty;
  s->anyPenalty = info->anyPenalty;
  s->notaPenalty = info->notaPenalty;
  return s;
}

// A growable grammar text.
struct GrammarText {
  // Starts as NULL with length and capacity 0; the first add makes the block. After each add the
  // text is a terminated string.
  Owned<char[]> text;
  std::uint64_t length = 0;
  std::uint64_t capacity = 0;
  void add(const char* piece) { grammarText_append(ownedSlot(text), &length, &capacity, piece); }
  // No format is interpreted: the first argument is copied as it stands, then the number, then the
  // piece. addf("w", 1, " = ") appends "w1 = ".
  void addf(const char* format, unsigned value, const char* piece) {
    char number[16];
    std::snprintf(number, sizeof number, "%u", value);
    add(format);
    add(number);
    add(piece);
  }
};

// ------------------------------------------------------------ word-list search

// List entries in a successor list of the combined graph while words are
// appended: word j and unit i of the distinct tables, and the graph's end.
constexpr std::uint32_t kTagMask = 0xC0000000u;
// The two top bits tell the entries apart: 0x80000003 is word 3, 0xC0000003 is unit 3, and a plain
// state index has both bits clear. The bound on the combined graph's nodes keeps indices below bit
// 28, so they cannot run into the tags.
constexpr std::uint32_t kWordTag = 0x80000000u;
constexpr std::uint32_t kUnitTag = 0xC0000000u;
constexpr std::uint32_t kCombinedEnd = kGraphEndSentinel;
// Bound on the combined graph's nodes; past it the list fails with code 7.
constexpr std::uint32_t kMaxCombinedNodes = 1u << 28;

// The state graphs of the words, one after another, with their word and
// phone nodes shared by name and unit.
struct CombinedGraph {
  // The states so far: the first nodes of the graph take() hands out, room
  // for `capacity` of them.
  Owned<usearch_graph5, graph_destroy> graph{DBNew<usearch_graph5>()};
  // Only states use this room while words are appended; take() resizes the array to the exact
  // final size.
  std::uint32_t capacity = 0;
  OwnedList<char> words;              // distinct word names
  OwnedScratch<std::uint32_t> units;  // distinct leftover phone ids

  std::uint32_t statesSoFar() const { return graph->nodeCount; }
  // The node is stored by value, so the graph takes over its succ and pred arrays and the caller
  // must pass arrays that nothing else will free. The array grows from 16 by doubling and may
  // move, so no reference into graph->nodes may be kept across a call.
  void addState(const usearch_node5& n) {
    usearch_graph5* g = graph.get();
    if (g->nodeCount == capacity) {
      capacity = capacity ? capacity * 2 : 16;
      g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{capacity} * sizeof(usearch_node5)));
    }
    g->nodes[g->nodeCount++] = n;
  }
  // Names are compared byte for byte, so a word or filler that occurs in several word graphs gets
  // one shared node. The index returned is final, because entries are only added at the end; tags
  // already stored in edge lists rely on that.
  std::uint32_t wordIndex(const char* name) {
    for (std::uint32_t j = 0; j < words.size(); ++j)
      if (std::strcmp(words[j], name) == 0) return j;
    words.push(dupText(name));
    return words.size() - 1;
  }
  // Works as wordIndex does, for phone ids. The result is a position in the table, not the id
  // itself; take() writes the id back into the node.
  std::uint32_t unitIndex(std::uint32_t id) {
    for (std::uint32_t i = 0; i < units.count; ++i)
      if (units.items[i] == id) return i;
    scratchPush(units, id);
    return units.count - 1;
  }

  // Appends the states of one expanded word graph; false (code 7) past the
  // bound.
  bool append(const usearch_graph5* g, ErrorStatus* status) {
    // Word and phone nodes are not copied. They are entered in the tables and made afresh by
    // take(), which is how they come to be shared. Each appended word keeps its own states, and
    // all words hang between the same start and end, so they become parallel alternatives.
    const std::uint32_t n = g->nodeCount;
    // Counts the leading nodes that are neither words nor phones. The graph must hold its states
    // first, since every node from the first word or phone on is treated as one of those two.
    std::uint32_t stateCount = 0;
    while (stateCount < n && (g->nodes[stateCount].flags & (kNodeNamed | kNodePhone)) == 0) ++stateCount;
    // The sum is taken in 64 bits so that it cannot wrap, and it is a cautious one: it counts all
    // n nodes as new although the states are already in it and shared names may add none. It runs
    // before the first change, so a refused word leaves the combined graph as it was.
    if (std::uint64_t{statesSoFar()} + stateCount + words.size() + units.count + n > kMaxCombinedNodes) {
      ErrorStatus_set(status, kStatusSizeOverflow, "%s", "");
      return false;
    }
    // Per node of g: its entry in the combined lists.
    auto* map = DBAllocArray<std::uint32_t>(n ? n : 1);
    // The map is finished before any state is added. Edges can lead to later nodes as well as
    // earlier ones, and statesSoFar() must stand still while the new indices are worked out. With
    // 100 states so far, state 2 of g becomes 102, while a word node becomes kWordTag plus its
    // table index.
    for (std::uint32_t k = 0; k < n; ++k) {
      const usearch_node5& x = g->nodes[k];
      if (k < stateCount)
        map[k] = statesSoFar() + k;
      else if (x.flags & kNodeNamed)
        map[k] = kWordTag | wordIndex(x.id < g->poolSize ? g->pool + x.id : "");
      else
        map[k] = kUnitTag | unitIndex(x.id);
    }
    // A finished graph marks its end by its node count, so a value of n or more is the end of this
    // word and becomes the one common end. The start marker is the same in all graphs and is kept.
    auto remap = [&](std::uint32_t v) {
      if (v == kGraphStart) return v;
      if (v >= n) return kCombinedEnd;
      return map[v];
    };
    for (std::uint32_t k = 0; k < stateCount; ++k) {
      // The edge arrays are duplicated before they are rewritten: g still owns its own, and its
      // owner frees them after this call.
      usearch_node5 copy = g->nodes[k];
      copy.succ = DBDupArray(copy.succ, copy.succCount);
      copy.pred = DBDupArray(copy.pred, copy.predCount);
      for (std::uint32_t i = 0; i < copy.succCount; ++i) copy.succ[i] = remap(copy.succ[i]);
      for (std::uint32_t i = 0; i < copy.predCount; ++i) copy.pred[i] = remap(copy.pred[i]);
      addState(copy);
    }
    DBFree(map);
    return true;
  }

  // The graph: states, then one node per word name, then one per unit; the
  // tables' entries and the end become node indices. Consumes the states.
  usearch_graph5* take() {
    // The final order is states, words, units. With S=10, W=2 and U=3 there are 15 nodes: words at
    // 10 and 11, units at 12 to 14. The entry 0x80000001 becomes 11, 0xC0000002 becomes 14, and
    // the end becomes 15.
    usearch_graph5* g = graph.get();
    const std::uint32_t S = g->nodeCount, W = words.size(), U = units.count;
    const std::uint32_t N = S + W + U;
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{N ? N : 1} * sizeof(usearch_node5)));
    // Realloc leaves the added part unset. Zeroing it gives the word and unit nodes empty edge
    // lists, so only their flags and ids have to be filled in below. An empty graph still gets one
    // zeroed node of room.
    std::memset(g->nodes + S, 0, std::uint64_t{(N ? N : 1) - S} * sizeof(usearch_node5));
    g->nodeCount = N;
    g->nameOffset = kGraphNoName;
    std::uint64_t poolSize = 0;
    for (std::uint32_t j = 0; j < W; ++j) poolSize += std::strlen(words[j]) + 1;
    g->pool = static_cast<char*>(DBCalloc(poolSize ? poolSize : 1));
    g->poolSize = static_cast<std::uint32_t>(poolSize);
    // The start and the end are tested before the tag bits, so that their own bit patterns are not
    // taken for a table entry. A value without a tag is a state index, which is already final
    // because states come first.
    auto resolve = [&](std::uint32_t v) {
      if (v == kGraphStart) return v;
      if (v == kCombinedEnd) return N;
      if ((v & kTagMask) == kWordTag) return S + (v & ~kTagMask);
      if ((v & kTagMask) == kUnitTag) return S + W + (v & ~kTagMask);
      return v;
    };
    // Only the states carry edge lists at this point; the nodes behind them have none to resolve.
    for (std::uint32_t k = 0; k < S; ++k) {
      usearch_node5& x = g->nodes[k];
      for (std::uint32_t i = 0; i < x.succCount; ++i) x.succ[i] = resolve(x.succ[i]);
      for (std::uint32_t i = 0; i < x.predCount; ++i) x.pred[i] = resolve(x.pred[i]);
    }
    // Offset of the next name in the pool, counting terminators. The names "yes" and "no" get the
    // ids 0 and 4 in a pool of 7 bytes.
    std::uint32_t at = 0;
    for (std::uint32_t j = 0; j < W; ++j) {
      usearch_node5& w = g->nodes[S + j];
      w.flags = kNodeNamed;
      w.id = at;
      const std::size_t len = std::strlen(words[j]) + 1;
      std::memcpy(g->pool + at, words[j], len);
      at += static_cast<std::uint32_t>(len);
    }
    for (std::uint32_t i = 0; i < U; ++i) {
      usearch_node5& p = g->nodes[S + W + i];
      p.flags = kNodePhone;
      p.id = units.items[i];
    }
    // Turning tags into indices can change the order of an edge list, so sorting has to wait until
    // every number is final.
    graph_sortEdges(g);
    // Ownership goes to the caller and the member is left empty, so no other method may be called
    // on this object afterwards.
    return graph.release();
  }
};

// One word's state graph: its grammar, word expansion, phone rules,
// acoustic expansion and durations. NULL with the session text set.
usearch_graph5* listWordGraph(kvrSession_t* session, const RecogModelInfo* info, PhonologyContext* context,
                              usearch_graph5** graphs, std::uint32_t graphCount, const char* name, bool plainEnd) {
  // For the name "turn_on" the text is "x=*sil%% turn_on;" with plainEnd and "x=*sil%% turn_on
  // *sil%%;" without it. Both percent signs reach the grammar compiler, because add copies text
  // without formatting it.
  GrammarText text;
  text.add("x=*sil%% ");
  text.add(name);
  text.add(plainEnd ? ";" : " *sil%%;");
  ErrorStatus status{};
  usearch_graph5* words = compileGrammar(text.text.get(), 0, nullptr, nullptr, &status);
  if (!words || status.code != 0) {
    if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
    graph_destroy(words);
    reportStatus(session, {kFromList, " failed: When compiling grammar. "}, &status);
    return nullptr;
  }
  // All phone graphs of the list are offered here, since the grammar needs *sil besides the word
  // itself. The word graph is of no use after this step and is freed whatever the outcome.
  usearch_graph5* g = expandWordsToPhones(words, graphs, graphCount, 1, 0, &status);
  graph_destroy(words);
  const nn_descript3* names[1] = {info->names};
  // Each stage runs only while there is a graph and no code, so the status reported is that of the
  // first stage that failed. The phone rules must come before the acoustic expansion, because they
  // rewrite phone nodes and the expansion turns phones into states.
  if (g && status.code == 0) searchApplyPhoneRules(g, context, 0, &status);
  if (g && status.code == 0) applyAcousticModel(g, names, 1, 0, &status);
  if (!g || status.code != 0) {
    if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
    graph_destroy(g);
    reportStatus(session, {kFromList, " failed: "}, &status);
    return nullptr;
  }
  // Durations are set on states, so this must follow the acoustic expansion. A model without a
  // duration model skips the step.
  if (info->durModel) assignPhoneDurations(g, info->names, 0, info->durModel);
  return g;
}

// A general decoder over compiled with the model's penalties; the session
// text when the decoder cannot be made.
SearchObject* finishGeneralSearch(kvrSession_t* session, const char* call, RecogObject* recog, searchfC* compiled,
                                  std::uint16_t nbest) {
  // Without a decoder nothing else holds the compiled search, so it is freed here. Callers give it
  // up in either case and must not free it themselves.
  SearchObject* s = searchWithGeneralDecoder(recog, compiled, nbest);
  if (!s) {
    destroyCompiledSearch(compiled);
    reportFailure(session, {call, " failed: Unable to initialize search"});
    return nullptr;
  }
  return withPenalties(s, recog->modelInfo);
}

// Compiles a state graph of the list and incremental calls (consumed) into a
// general search.
SearchObject* compileGeneral(kvrSession_t* session, const char* call, RecogObject* recog, usearch_graph5* g,
                             std::uint16_t nbest) {
  const RecogModelInfo* info = recog->modelInfo;
  const nn_descript3* names[1] = {info->names};
  ErrorStatus status{};
  // Compiles for a single model, with that model's names as the only entry. A missing featConst
  // gives a frame period of 0.
  searchfC* compiled = buildCompiledSearch(
      g, names, 1,
      {.framePeriod = info->featConst ? info->featConst->frameShiftMs : 0.0f, .wordPenalty = info->wordPenalty},
      &status);
  // The graph is freed before the result is looked at, so success and failure both consume it.
  graph_destroy(g);
  if (!compiled || status.code != 0) {
    destroyCompiledSearch(compiled);
    if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
    reportStatus(session, {call, " failed: "}, &status);
    return nullptr;
  }
  return finishGeneralSearch(session, call, recog, compiled, nbest);
}

// A word name of the list: blanks become '_'.
char* listWordName(const char* word) {
  // "turn on" becomes "turn_on", which the grammar text can use as one word instead of two. The
  // same name goes to buildWord, so that expansion finds the phone graph by it. Only blanks are
  // replaced, and the length stays the same.
  char* name = dupText(word);
  for (char* c = name; *c; ++c)
    if (*c == ' ') *c = '_';
  return name;
}

// Works in two passes: first every word gets a pronunciation and a phone graph, then each word is
// expanded to states by a small grammar of its own and appended to one combined graph. Expanding
// needs the fillers and the bound context as well, so the second pass cannot start before the
// first is complete.
SearchObject* createFromList(kvrSession_t* session, RecogObject* recog, pronuns_t* pronun, const char* const* words,
                             const char* const* pronunciations, std::uint16_t wordCount, std::uint16_t nbest) {
  if (!sharedChecks(session, kFromList, recog, pronun)) return nullptr;
  // Everything below this point builds for model 0 with a single names object, so a recogniser
  // with several models has to use the grammar call.
  if (recog->numSubRecogs > 1) {
    reportFailure(session, {kFromList,
                            " failed: hybrid recogs not supported; "
                            "Use kvrCreateFromGrammar instead"});
    return nullptr;
  }
  if (recog->modelInfo->predefinedWords || recog->modelInfo->predefinedPronuns) {
    reportFailure(session, {kFromList,
                            " failed: The task-specific acoustic model is "
                            "not supported by kvrSearchCreateFromList(); "
                            "Use kvrSearchCreateFromGrammar() instead."});
    return nullptr;
  }
  if (!nbestChecked(session, kFromList, nbest)) return nullptr;
  const RecogModelInfo* info = recog->modelInfo;
  const nn_descript3* names = info->names;
  // All words are checked before the first is pronounced, so the loops below can use words[i]
  // freely.
  for (std::uint32_t i = 0; i < wordCount; ++i)
    if (!words || !words[i]) {
      reportFailuref(session, "%s failed: No word specified at index: %u.", kFromList, i);
      return nullptr;
    }

  // Declared outside the block so that it alone outlives it: the pronunciations, names, phone
  // graphs and tables are freed at the closing brace, before the search is compiled.
  usearch_graph5* combinedGraph = nullptr;
  {
    // The words' pronunciations, names and phone graphs, then the graphs of
    // *sil, *any and *nota.
    OwnedList<char> prons, wordNames;
    OwnedList<usearch_graph5, graph_destroy> graphs;
    ErrorStatus status{};
    for (std::uint32_t i = 0; i < wordCount; ++i) {
      // A NULL entry of a given list is pronounced as if no list were given.
      const char* given = pronunciations ? pronunciations[i] : nullptr;
      // A given text is copied so that the list owns all its entries alike. prons, wordNames and
      // graphs get one entry per word in the same order and share the index i.
      prons.push(given ? dupText(given) : pronounce(pronun, words[i], kPauseSuffix));
      if (!prons[i]) {
        failGettingPronunciation(session, kFromList, words[i]);
        return nullptr;
      }
      wordNames.push(listWordName(words[i]));
      // The graph is pushed before it is checked, so the list frees it even when it came together
      // with an error code.
      graphs.push(buildWord(prons[i], wordNames[i], names, 0, &status));
      if (!graphs[i] || status.code != 0) {
        if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
        const QuotedWord q(words[i]);
        reportStatus(session,
                     {kFromList, " failed: When compiling pronunciation for word: \"", q.text,
                      "\" from pronunciation \"", prons[i], "\": "},
                     &status);
        return nullptr;
      }
    }
    // The fillers follow the words, so filler k has index wordCount + k. *sil is needed in any
    // case, because each word's grammar starts with it.
    const char* special[3][2] = {{"*sil", ". .pau ."}, {"*any", ". .any ."}, {"*nota", ". .nota ."}};
    for (std::uint32_t k = 0; k < 3; ++k) {
      graphs.push(buildWord(special[k][1], special[k][0], names, 0, &status));
      if (!graphs[wordCount + k] || status.code != 0) {
        reportFailure(session, {kFromList, " failed:  on buildWord for *any, *sil or *nota"});
        return nullptr;
      }
    }
    PhonologyContext* context = contextFor(session, kFromList, pronun, names);
    if (!context) return nullptr;

    CombinedGraph combined;
    for (std::uint32_t i = 0; i < wordCount; ++i) {
      const char* p = pronunciations ? pronunciations[i] : nullptr;
      // A pronunciation that already ends in a pause gets no second one from the grammar:
      // generated texts carry the suffix, and given ones are tested for it. The bracketed form
      // needs its own test because its last character is "]". A given text with neither ending
      // gets a trailing *sil instead.
      const bool plainEnd = !pronunciations || !p || text_endsWith(p, kPauseSuffix) || text_endsWith(p, "[. .pau .]");
      // Lives for one round only: append copies what it needs, so just one word's state graph is
      // held besides the combined one.
      const Owned<usearch_graph5, graph_destroy> g(
          listWordGraph(session, info, context, graphs.data(), graphs.size(), wordNames[i], plainEnd));
      if (!g) return nullptr;
      if (!combined.append(g.get(), &status)) {
        reportStatus(session, {kFromList, " failed: "}, &status);
        return nullptr;
      }
    }
    combinedGraph = combined.take();
  }
  return compileGeneral(session, kFromList, recog, combinedGraph, nbest);
}

// ------------------------------------------------------------ grammar searches

struct ModelWords {
  // Borrowed pointers, either the caller's lists or those of the model; nothing here is freed with
  // the struct.
  const char* const* words;
  const char* const* prons;
  std::uint32_t count;
};

// Settles which word list each acoustic model uses, compiles the grammar, builds the phone graphs
// of all lists into one array and passes everything to buildSearchFromWordGraph. The caller's list
// can only serve model 0, and a model with a list of its own excludes it.
SearchObject* grammarCore(kvrSession_t* session, RecogObject* recog, pronuns_t* pronun, const char* grammar,
                          const char* const* words, const char* const* pronunciations, std::uint16_t wordCount,
                          std::uint16_t nbest, std::uint8_t spotting, std::uint8_t levelBits, std::uint8_t markPlosives,
                          std::uint16_t autoParamVariant, const nn_descript3* givenNames) {
  if (!recog) {
    reportFailure(session, {kFromGrammar, " failed: recog object not found"});
    return nullptr;
  }
  const std::uint16_t M = recogModelCount(recog);
  // All models are checked up front, so later loops can read recogModel(recog,
  // m)->modelInfo->names without a test.
  for (std::uint16_t m = 0; m < M; ++m) {
    const RecogObject* r = recogModel(recog, m);
    if (!r || !r->modelInfo || !r->modelInfo->names) {
      reportFailure(session, {kFromGrammar, " failed: Acoustic model names undefined"});
      return nullptr;
    }
  }
  if (M > 1 && (words || pronunciations || wordCount)) {
    reportFailure(session, {kFromGrammar,
                            " failed: Hybrid acoustic model uses a pre-defined "
                            "word list; Do not specify a word list."});
    return nullptr;
  }
  // Freed by hand on each way out from here until the phone graphs are built.
  auto* lists = DBAllocArray<ModelWords>(M);
  for (std::uint16_t m = 0; m < M; ++m) {
    const RecogObject* r = recogModel(recog, m);
    const RecogModelInfo* info = r->modelInfo;
    // The model's predefined list comes before the recogniser's hybrid one, and half of a pair is
    // enough to select it. The missing half is not noticed here; the build loop reports it at the
    // first index.
    ModelWords own{};
    if (info->predefinedWords || info->predefinedPronuns)
      own = {info->predefinedWords, info->predefinedPronuns, info->numPredefined};
    else if (r->hybridWords || r->hybridPronuns)
      own = {r->hybridWords, r->hybridPronuns, r->numHybrid};
    const bool predefined = own.words || own.prons;
    if (predefined && words) {
      reportFailure(session, {kFromGrammar,
                              " failed: The task-specific acoustic model uses "
                              "a pre-defined word list; Do not specify "
                              "a word list."});
      DBFree(lists);
      return nullptr;
    }
    if (predefined && pronunciations) {
      reportFailure(session, {kFromGrammar,
                              " failed: The task-specific acoustic model "
                              "uses pre-defined pronuciations; Do not "
                              "specify a pronunciation list."});
      DBFree(lists);
      return nullptr;
    }
    // A further model without a list of its own keeps the empty entry with count 0 and adds no
    // phone graphs.
    if (!predefined && m == 0) own = {words, pronunciations, wordCount};
    lists[m] = own;
  }

  ErrorStatus status{};
  PhonologyList* phonology = nullptr;
  usearch_graph5* wordGraph = compileWordGraph(grammar, &phonology, &status);
  if (!wordGraph) {
    DBFree(lists);
    reportStatus(session, {kFromGrammar, " failed: When compiling grammar. "}, &status);
    return nullptr;
  }

  // Summed in 64 bits over all models. At least one slot is allocated, so an empty list still
  // gives a real array to hand on.
  std::uint64_t total = 0;
  for (std::uint16_t m = 0; m < M; ++m) total += lists[m].count;
  auto** graphs = DBAllocArray<usearch_graph5*>(total ? total : 1);
  std::uint32_t made = 0;
  bool ok = true;
  for (std::uint16_t m = 0; m < M && ok; ++m) {
    // The caller's names object, when there is one, replaces that of every model for these phone
    // graphs only; the acoustic expansion is not given it here.
    const nn_descript3* names = givenNames ? givenNames : recogModel(recog, m)->modelInfo->names;
    for (std::uint32_t j = 0; j < lists[m].count && ok; ++j) {
      const char* word = lists[m].words ? lists[m].words[j] : nullptr;
      const char* pron = lists[m].prons ? lists[m].prons[j] : nullptr;
      if (!word) {
        reportFailuref(session, "%s failed: No word specified at index: %u.", kFromGrammar, j);
        ok = false;
      } else if (!pron) {
        const QuotedWord q(word);
        char index[24];
        std::snprintf(index, sizeof index, "%u.", j);
        reportFailure(session, {kFromGrammar, " failed: No pronunciation for word \"", q.text, "\" at index: ", index});
        ok = false;
      } else {
        // Each model's pronunciations carry that model, as expansion matches
        // them.
        graphs[made] = buildWord(pron, word, names, m, &status);
        // Counted before the result is tested, so a graph that came with an error code is among
        // those destroyed below. A NULL entry does no harm there, because destroyGraphArray skips
        // it.
        ++made;
        if (!graphs[made - 1] || status.code != 0) {
          if (status.code == 0) ErrorStatus_set(&status, kStatusParameter, "%s", "");
          const QuotedWord q(word);
          reportStatus(session,
                       {kFromGrammar, " failed: When compiling pronunciation for word: \"", q.text,
                        "\" from pronunciation \"", pron, "\": "},
                       &status);
          ok = false;
        }
      }
    }
  }
  DBFree(lists);
  // The builder has not been called yet, so the word graph, phone graphs and phonology list all
  // still belong to this function.
  if (!ok) {
    destroyGraphArray(graphs, made);
    graph_destroy(wordGraph);
    phonologyList_destroy(phonology);
    return nullptr;
  }
  // The word graph is consumed by this call, and so are the phone graphs with their array, because
  // keepPhoneGraphs is 0. Only the phonology list is left to free. Failure text goes straight into
  // the session's buffer.
  SearchObject* s = buildSearchFromWordGraph(session->lastError, wordGraph, graphs, made, pronun, recog, nbest,
                                             phonology, 0, spotting, levelBits, markPlosives, autoParamVariant);
  phonologyList_destroy(phonology);
  return withPenalties(s, recog->modelInfo);
}

// Modes 0 to 2 give 0, and 3 or more gives 1.
std::uint8_t levelBitsOf(const RecogObject* recog) { return recog->initMode > 2 ? 1 : 0; }

SearchObject* phrasespotFromList(kvrSession_t* session, RecogObject* recog, pronuns_t* pronun,
                                 const char* const* phrases, std::uint16_t phraseCount, const char* const* words,
                                 const char* const* pronunciations, std::uint16_t wordCount,
                                 std::uint16_t autoParamVariant) {
  if (!sharedChecks(session, kPhrasespot, recog, pronun)) return nullptr;
  if (!phrases || phraseCount == 0) {
    reportFailure(session, {kPhrasespot, " failed: must provide phrases. phraseCount cannot be zero"});
    return nullptr;
  }
  // Both lists or neither: pronunciations without words would be dropped further down, where the
  // phrases' own tokens take the place of both lists.
  if ((words == nullptr) != (pronunciations == nullptr)) {
    reportFailure(session, {kPhrasespot, " failed: word/pronun mismatch"});
    return nullptr;
  }
  for (std::uint16_t i = 0; i < phraseCount; ++i)
    if (!phrases[i]) {
      reportFailure(session, {kPhrasespot, " failed: must provide phrases. phraseCount cannot be zero"});
      return nullptr;
    }
  // For the phrases "hello there" and "stop" the text has the statements "w1 = hello there;", "w2
  // = stop;" and "g = $w1 | $w2;", followed by a paramA and a paramB line for each of $w1 and $w2.
  // Numbering starts at 1.
  GrammarText g;
  for (std::uint16_t i = 0; i < phraseCount; ++i) {
    g.addf("w", i + 1u, " = ");
    g.add(phrases[i]);
    g.add(";\n");
  }
  g.add("g = ");
  for (std::uint16_t i = 0; i < phraseCount; ++i) g.addf("$w", i + 1u, i + 1 < phraseCount ? " | " : ";\n");
  for (std::uint16_t i = 0; i < phraseCount; ++i) {
    g.addf("paramA: $w", i + 1u, " 25;\n");
    g.addf("paramB: $w", i + 1u, " -1;\n");
  }
  g.add("\n");

  // Without a word list: every distinct token of the phrases, pronounced once.
  OwnedList<char> tokens;
  // Runs parallel to tokens: prons[k] belongs to tokens[k].
  OwnedList<char> prons;
  if (!words) {
    for (std::uint16_t i = 0; i < phraseCount; ++i) {
      // Splits at blanks only. " turn  on " gives "turn" and "on"; the blanks at the end lead to
      // an empty token, which ends the loop.
      for (const char* p = phrases[i]; *p;) {
        while (*p == ' ') ++p;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        if (end == p) break;
        Owned<char[]> token(static_cast<char*>(DBMalloc(static_cast<std::uint64_t>(end - p) + 1)));
        std::memcpy(token.get(), p, static_cast<std::size_t>(end - p));
        token[end - p] = '\0';
        // Moved on before the duplicate test, so that skipping a known token still goes forward in
        // the phrase.
        p = end;
        bool seen = false;
        // An exact comparison, so "Stop" and "stop" count as two tokens and each gets a
        // pronunciation.
        for (std::uint32_t k = 0; k < tokens.size() && !seen; ++k) seen = std::strcmp(tokens[k], token.get()) == 0;
        if (seen) continue;
        char* pron = pronounce(pronun, token.get(), nullptr);
        if (!pron) {
          failGettingPronunciation(session, kPhrasespot, token.get());
          return nullptr;
        }
        // Both lists grow only after the pronunciation has succeeded, which keeps their indices in
        // step.
        tokens.push(token.release());
        prons.push(pron);
      }
    }
    // grammarCore takes a 16-bit count. Without this limit the cast below would cut the number,
    // and 65537 tokens would pass as 1.
    if (tokens.size() > 0xFFFF) {
      reportFailure(session, {kPhrasespot, " failed: too many words"});
      return nullptr;
    }
  }
  // The pointers into tokens and prons are only borrowed by the call below, and both lists live
  // until it returns.
  const char* const* w = words ? words : tokens.data();
  const char* const* p = words ? pronunciations : prons.data();
  const std::uint16_t n = words ? wordCount : static_cast<std::uint16_t>(tokens.size());
  return grammarCore(session, recog, pronun, g.text.get(), w, p, n, 1, 1, levelBitsOf(recog), 0, autoParamVariant,
                     nullptr);
}

SearchObject* grammarFromGraphs(kvrSession_t* session, RecogObject* recog, pronuns_t* pronun, const char* grammar,
                                PronunGraph* const* graphs, std::uint16_t graphCount, std::uint16_t nbest) {
  if (!checkRecogAndPronun(session, recog, pronun, {kFromGraphs, " failed: recog object not found"},
                           {kFromGraphs, " failed: pronun object not found"},
                           {"kvrSearchCreaterammarFromGraphs", " failed: Acoustic model names undefined"}))
    return nullptr;
  // A decoder keeps at most MAXBEST results, as every other built search.
  if (!nbestChecked(session, kFromGraphs, nbest)) return nullptr;
  // Unlike the other grammar path, no pronunciation texts are compiled here; the phone graphs come
  // ready from the caller and are matched by the builder.
  ErrorStatus status{};
  PhonologyList* phonology = nullptr;
  usearch_graph5* wordGraph = compileWordGraph(grammar, &phonology, &status);
  if (!wordGraph) {
    reportStatus(session, {"kvrSearchCreateGrammarGraphs failed: When compiling grammar. "}, &status);
    return nullptr;
  }
  auto** phoneGraphs = DBAllocArray<usearch_graph5*>(graphCount ? graphCount : 1);
  // Only the pointers are copied. An entry that is NULL stays in place as NULL, which the builder
  // accepts, so indices still match the caller's list.
  for (std::uint16_t i = 0; graphs && i < graphCount; ++i) phoneGraphs[i] = graphs[i] ? graphs[i]->graph : nullptr;
  // keepPhoneGraphs is 1 because the graphs belong to the caller's PronunGraph objects, which may
  // be used for further searches. The pointer array is then not freed by the builder either, so it
  // is freed here.
  SearchObject* s = buildSearchFromWordGraph(session->lastError, wordGraph, phoneGraphs, graphCount, pronun, recog,
                                             nbest, phonology, 1, 0, 0, 0, 0);
  DBFree(phoneGraphs);
  phonologyList_destroy(phonology);
  return withPenalties(s, recog->modelInfo);
}

// Takes the old search apart into a graph, edits that graph by removing and then adding grammars,
// and compiles a new search from it. The old search is consumed once all checks and the context
// have succeeded; a failure before that leaves it alive, while a failure in a later step does not
// bring it back.
SearchObject* createIncremental(kvrSession_t* session, RecogObject* recog, SearchObject* search, pronuns_t* pronun,
                                const char* const* removeGrammars, std::uint16_t removeCount,
                                const char* const* addGrammars, std::uint16_t addCount, const char* const* words,
                                const char* const* pronunciations, std::uint16_t wordCount, std::uint16_t nbest) {
  if (!sharedChecks(session, kIncremental, recog, pronun)) return nullptr;
  if (recog->numSubRecogs > 1) {
    reportFailure(session, {kIncremental,
                            " failed: hybrid recogs not supported; Use "
                            "kvrCreateFromGrammar instead"});
    return nullptr;
  }
  if (isTaskSpecific(recog)) {
    reportFailure(session, {kIncremental,
                            " failed: task-specific acoustic model not "
                            "supported; Use kvrSearchCreateFromGrammar "
                            "instead."});
    return nullptr;
  }
  if (!nbestChecked(session, kIncremental, nbest)) return nullptr;
  const nn_descript3* names = recog->modelInfo->names;
  // Words without a pronunciation list are pronounced here; the editing
  // stages take the texts.
  OwnedList<char> generated;
  if (words && !pronunciations && wordCount) {
    for (std::uint16_t i = 0; i < wordCount; ++i) {
      // A missing word or a failed pronunciation pushes NULL, so the entry at index i exists and
      // the test below catches both cases. No pause suffix is asked for, unlike in the list call.
      generated.push(words[i] ? pronounce(pronun, words[i], nullptr) : nullptr);
      if (!generated[i]) {
        failGettingPronunciation(session, kIncremental, words[i] ? words[i] : "");
        return nullptr;
      }
    }
  }
  // Bound before the old search is touched, so a failure here costs the caller nothing.
  PhonologyContext* context = contextFor(session, kIncremental, pronun, names);
  if (!context) return nullptr;

  usearch_graph5* g = nullptr;
  if (search) {
    // The graph is read out of the compiled search before the search is destroyed. g stays NULL
    // when no search is given or when it has no general decoder.
    if (search->general) g = compiledSearchToGraph(search->general->search, "graph", names, nullptr);
    kvrSearchDestroy(search);
  }
  const char* const* prons = generated.size() ? generated.data() : pronunciations;
  // Without a word list the count is taken as 0, so the steps do not index a missing list.
  const std::uint16_t listed = words ? wordCount : 0;
  const float framePeriod = recog->modelInfo->featConst ? recog->modelInfo->featConst->frameShiftMs : 0.0f;
  // Removing first, then adding; a failing step ends the call with its text.
  using Edit = usearch_graph5* (*)(usearch_graph5*, const nn_descript3*, PhonologyContext*, const char*, std::uint16_t,
                                   const char* const*, const char* const*, ErrorStatus*, float);
  // Runs one editing step on g. A missing or empty grammar list counts as success and leaves g
  // alone; otherwise all grammars are merged into one text, so a step runs once however many there
  // are.
  const auto edit = [&](Edit step, const char* const* grammars, std::uint16_t count, const char* failure) {
    if (!grammars || !count) return true;
    const Owned<char[]> text(mergeGrammarTexts(grammars, count));
    ErrorStatus status{};
    // The step takes the graph over and returns the one to go on with, so the old pointer must not
    // be used again. On failure whatever came back is destroyed and g cleared.
    g = step(g, names, context, text.get(), listed, words, prons, &status, framePeriod);
    if (status.code == 0) return true;
    graph_destroy(g);
    g = nullptr;
    reportFailure(session, {kIncremental, failure});
    return false;
  };
  // The || stops at the first failure, so nothing is added after a removal that failed.
  if (!edit(removeGrammarFromGraph, removeGrammars, removeCount, " failed: When removing grammar") ||
      !edit(addGrammarToGraph, addGrammars, addCount, " failed: When adding grammar"))
    return nullptr;
  // With no graph to start from and nothing added there is nothing to compile, and the result is
  // NULL without a message from this step.
  if (!g) return nullptr;
  return compileGeneral(session, kIncremental, recog, g, nbest);
}

}  // namespace

// Passes nbest and spotting on unchecked. kvrSearchCreateFromGrammar tests them before it calls
// grammarCore, and callers of this function have to keep the same ranges.
SearchObject* searchCreateFromGrammarCore(kvrSession_t* session, RecogObject* recog, pronuns_t* pronun,
                                          const char* grammar, const char* const* words,
                                          const char* const* pronunciations, std::uint16_t wordCount,
                                          std::uint16_t nbest, std::uint8_t spotting, std::uint8_t levelBits,
                                          std::uint8_t markPlosives, std::uint16_t autoParamVariant,
                                          const nn_descript3* names) {
  if (!session) return nullptr;
  return grammarCore(session, recog, pronun, grammar, words, pronunciations, wordCount, nbest, spotting, levelBits,
                     markPlosives, autoParamVariant, names);
}

// The three values form one state: start with NULL, 0 and 0, and change them only through this
// function. piece must not point into *text, because growing can move the block.
void grammarText_append(char** text, std::uint64_t* length, std::uint64_t* capacity, const char* piece) {
  const std::uint64_t n = std::strlen(piece);
  if (!*text || *length + n + 1 > *capacity) {
    // Growth starts at 64 bytes and doubles. With 60 characters held, a piece of 10 needs 71 bytes
    // and takes the capacity from 64 to 128.
    std::uint64_t c = *capacity ? *capacity : 64;
    while (*length + n + 1 > c) c *= 2;
    *text = static_cast<char*>(DBRealloc(*text, c));
    if (*capacity == 0) (*text)[0] = '\0';
    *capacity = c;
  }
  // Copying n + 1 bytes brings the terminator along, while the length grows by n only, so the next
  // piece overwrites it.
  std::memcpy(*text + *length, piece, n + 1);
  *length += n;
}

// Merging "a=x;b=$a y;" and "c=z;" gives the statements "gram0__a=x;", "gram0__b=$gram0__a y;",
// "gram1__c=z;" and "gramTot__ = $gram0__b | $gram1__c;", each followed by a line feed. The
// prefixes keep equal names in different grammars apart.
char* mergeGrammarTexts(const char* const* grammars, std::uint16_t count) {
  GrammarText out;
  out.add("");
  // The slots must start as NULL: the first DBFree on each reads it, and a slot still NULL at the
  // end marks a grammar without statements.
  auto** tops = DBAllocArray<char*>(count ? count : 1);
  for (std::uint16_t i = 0; i < count; ++i) {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "gram%u__", static_cast<unsigned>(i));
    bool statementStart = true;
    const char* g = grammars && grammars[i] ? grammars[i] : "";
    for (const char* c = g; *c; ++c) {
      const char ch = *c;
      const bool blank = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
      // The first character that is neither blank nor ';' starts a statement name and gets the
      // prefix once. Blanks and stray semicolons before it are copied as they are.
      if (statementStart && !blank && ch != ';') {
        statementStart = false;
        out.add(prefix);
        // Looks ahead to the end of the name without moving c, so the loop still copies the name
        // itself to the output.
        const char* end = c;
        while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n' && *end != '=') ++end;
        // Each statement replaces the name kept from the one before, so after the loop the slot
        // holds the last statement's name, prefix included.
        DBFree(tops[i]);
        const std::uint64_t n = std::strlen(prefix) + static_cast<std::uint64_t>(end - c);
        tops[i] = static_cast<char*>(DBMalloc(n + 1));
        std::memcpy(tops[i], prefix, std::strlen(prefix));
        std::memcpy(tops[i] + std::strlen(prefix), c, static_cast<std::size_t>(end - c));
        tops[i][n] = '\0';
      }
      const char one[2] = {ch, '\0'};
      // The prefix goes between the '$' and the name that follows, which makes references match
      // the renamed statements.
      if (ch == '$') {
        out.add("$");
        out.add(prefix);
      } else if (ch == ';') {
        out.add(";\n");
        statementStart = true;
      } else {
        out.add(one);
      }
    }
  }
  out.add("gramTot__ = ");
  // Tracks whether a name has been written, not whether i is 0, so that an empty first grammar
  // does not leave a leading "|".
  bool first = true;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!tops[i]) continue;
    out.add(first ? "$" : " | $");
    out.add(tops[i]);
    first = false;
  }
  out.add(";\n");
  for (std::uint16_t i = 0; i < count; ++i) DBFree(tops[i]);
  DBFree(tops);
  return out.text.release();
}

int text_endsWith(const char* text, const char* end) {
  // The empty ending is tested before the text, so it matches even a NULL text.
  if (!end || !*end) return 1;
  if (!text) return 0;
  const std::size_t n = std::strlen(text), m = std::strlen(end);
  // The length test comes first; without it a short text would make memcmp start before its
  // beginning.
  return n >= m && std::memcmp(text + n - m, end, m) == 0 ? 1 : 0;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API kvrSearch_t* kvrSearchCreateFromList(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun,
                                             const char* const* words, const char* const* pronunciations,
                                             uint16_t wordCount, uint16_t nbest) {
  if (!session) return nullptr;
  return createFromList(session, recog, pronun, words, pronunciations, wordCount, nbest);
}

KVR_API kvrSearch_t* kvrSearchCreateFromGrammar(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun,
                                                const char* grammar, const char* const* words,
                                                const char* const* pronunciations, uint16_t wordCount, uint16_t nbest,
                                                uint8_t spotting) {
  if (!session) return nullptr;
  // grammarCore tests recog again, but levelBitsOf reads it while the arguments are put together,
  // so the test has to be made here as well.
  if (!recog) {
    reportFailure(session, {kFromGrammar, " failed: recog object does not exist"});
    return nullptr;
  }
  if (!nbestChecked(session, kFromGrammar, nbest)) return nullptr;
  // The value is handed on as a flag that chooses the kind of search, so anything other than 0 or
  // 1 is refused before work begins.
  if (spotting > 1) {
    reportFailure(session, {kFromGrammar, " failed: spotting must be 0 or 1"});
    return nullptr;
  }
  return grammarCore(session, recog, pronun, grammar, words, pronunciations, wordCount, nbest, spotting,
                     levelBitsOf(recog), 0, 0, nullptr);
}

KVR_API kvrSearch_t* kvrPhrasespotCreateFromList(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun,
                                                 const char* const* phrases, uint16_t phraseCount,
                                                 const char* const* words, const char* const* pronunciations,
                                                 uint16_t wordCount, uint16_t autoParamVariant) {
  if (!session) return nullptr;
  return phrasespotFromList(session, recog, pronun, phrases, phraseCount, words, pronunciations, wordCount,
                            autoParamVariant);
}

KVR_API kvrSearch_t* kvrSearchCreateGrammarFromGraphs(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun,
                                                      const char* grammar, kvrPronunGraph_t* const* graphs,
                                                      uint16_t graphCount, uint16_t nbest) {
  if (!session) return nullptr;
  return grammarFromGraphs(session, recog, pronun, grammar, graphs, graphCount, nbest);
}

KVR_API kvrSearch_t* kvrSearchCreateIncremental(kvrSession_t* session, kvrRecog_t* recog, kvrSearch_t* search,
                                                pronuns_t* pronun, const char* const* removeGrammars,
                                                uint16_t removeCount, const char* const* addGrammars, uint16_t addCount,
                                                const char* const* words, const char* const* pronunciations,
                                                uint16_t wordCount, uint16_t nbest) {
  if (!session) return nullptr;
  return createIncremental(session, recog, search, pronun, removeGrammars, removeCount, addGrammars, addCount, words,
                           pronunciations, wordCount, nbest);
}

}  // extern "C"
