// Searches built on the device for the tone task: phone graphs of the tone
// phones, expanded through the committed model's names object and compiled,
// accept the same state sequences as the committed searches (which
// tools/make_tone_searches.cpp laid out as the compiler would), load into
// search files, load into search objects and spot and recognise through the engine's decoders
// exactly as the committed searches do.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/heap.h"
#include "core/registry.h"
#include "grammar/amexpand.h"
#include "grammar/csearch_build.h"
#include "grammar/graph.h"
#include "recog/search.h"
#include "support/expansion_support.h"
#include "support/graph_support.h"
#include "support/temp_dir.h"
#include "tone_e2e.h"

namespace {

using namespace e2e;
using kvr::searchfC;

// The phrase-spotting entry score of the committed search: 16 frames of a
// matched phone to gain before a path's score passes 0.
constexpr std::int16_t kSpotBase = -128;
// The optional gap between two phones of a word, as in the committed searches.
constexpr std::uint16_t kGapMaxMs = 60;

class PhoneGraph {
 public:
  explicit PhoneGraph(const kvr::nn_descript3* names) : names_(names) {}

  // A phone node of the tone names object with the phone's own durations.
  std::uint32_t phone(const char* name, std::uint16_t maxMs = 0) {
    for (std::uint16_t p = 0; p < names_->nPhones; ++p)
      if (std::strcmp(names_->unitPool + names_->phones[p].nameOffset, name) == 0) {
        kvrtest::NodeInit n = kvrtest::phoneNode(p);
        n.minDur = names_->phones[p].minDur;
        n.maxDur = maxMs ? maxMs : names_->phones[p].maxDur;
        nodes_.push_back(n);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
      }
    ADD_FAILURE() << "no phone " << name;
    return 0;
  }
  std::uint32_t word(const char* name) {
    nodes_.push_back(kvrtest::wordNode(name));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  void arc(std::uint32_t from, std::uint32_t to) { arcs_.push_back({from, to}); }
  void entry(std::uint32_t n) { entries_.push_back(n); }
  void final(std::uint32_t n) { finals_.push_back(n); }

  // The letters of a word with an optional short pause between each two;
  // returns its first and last phone nodes.
  std::pair<std::uint32_t, std::uint32_t> body(const char* text) {
    const char one[2] = {text[0], 0};
    const std::uint32_t first = phone(one);
    std::uint32_t prev = first;
    for (const char* c = text + 1; *c; ++c) {
      const char next[2] = {*c, 0};
      const std::uint32_t gap = phone(".pau", kGapMaxMs);
      nodes_[gap].minDur = 0;
      const std::uint32_t cur = phone(next);
      arc(prev, gap);
      arc(prev, cur);
      arc(gap, cur);
      prev = cur;
    }
    return {first, prev};
  }

  // The compiled search: expanded, then compiled for one network.
  searchfC* compile(std::int16_t spotBase, float framePeriod, std::string* why) {
    kvr::usearch_graph5* g = kvrtest::buildGraphFromArcs(nodes_, entries_, finals_, arcs_);
    kvr::ErrorStatus status{};
    const kvr::nn_descript3* list[1] = {names_};
    kvr::applyAcousticModel(g, list, 1, 0, &status);
    searchfC* s = nullptr;
    if (status.code == 0)
      s = kvr::buildCompiledSearch(g, list, 1, {.framePeriod = framePeriod, .spotBase = spotBase}, &status);
    if (!s) *why = std::to_string(status.code) + " " + status.text;
    kvr::graph_destroy(g);
    return s;
  }

 private:
  const kvr::nn_descript3* names_;
  std::vector<kvrtest::NodeInit> nodes_;
  std::vector<std::uint32_t> entries_, finals_;
  std::vector<kvrtest::Arc> arcs_;
};

// "abc" for phrase spotting: a path starts in a, the word ends in c.
searchfC* spotSearch(const ModelFile& model, std::string* why) {
  PhoneGraph p(model.names());
  const auto body = p.body("abc");
  p.arc(body.second, p.word("abc"));
  p.entry(body.first);
  p.final(body.second);
  return p.compile(kSpotBase, model.constants()->frameShiftMs, why);
}

// The word list "abc", "cba", "bac" between an optional leading and an
// optional trailing pause; the trailing pause leads to a word without a name.
searchfC* listSearch(const ModelFile& model, std::string* why) {
  PhoneGraph p(model.names());
  const std::uint32_t lead = p.phone(".pau");
  p.entry(lead);
  std::vector<std::uint32_t> lasts;
  for (const char* w : {"abc", "cba", "bac"}) {
    const auto body = p.body(w);
    p.arc(lead, body.first);
    p.entry(body.first);
    p.arc(body.second, p.word(w));
    p.final(body.second);
    lasts.push_back(body.second);
  }
  const std::uint32_t tail = p.phone(".pau");
  for (std::uint32_t last : lasts) p.arc(last, tail);
  p.arc(tail, p.word(""));
  p.final(tail);
  return p.compile(kvr::kGeneralSearch, model.constants()->frameShiftMs, why);
}

// The compiled search of a committed search file.
std::set<std::string> committedSequences(const char* name, std::uint32_t maxStates) {
  kvrSession_t* session = kvrSessionCreate();
  kvrObjList_t* list = kvrObjRead(session, committedSearchPath(name).c_str());
  std::set<std::string> out;
  for (const ObjListNode* n = list; n && n->handle; n = n->next)
    if (std::strcmp(kvr::Obj_typeName(n->handle->type), "usearch/searchfC14") == 0)
      out = kvrtest::searchSequences(static_cast<const searchfC*>(n->handle->record), maxStates);
  kvr::objListDestroy(session, list);
  kvrSessionDestroy(session);
  return out;
}

struct Built {
  ModelFile model;
  searchfC* spot = nullptr;
  searchfC* list = nullptr;
  Built() {
    std::string why;
    EXPECT_TRUE(model.read(committedModelPath(), &why)) << why;
    if (!model.names()) return;
    spot = spotSearch(model, &why);
    EXPECT_TRUE(spot) << why;
    list = listSearch(model, &why);
    EXPECT_TRUE(list) << why;
  }
  ~Built() {
    kvr::destroyCompiledSearch(spot);
    kvr::destroyCompiledSearch(list);
  }
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
};

// A run whose recogniser was made with the committed search (which gives it
// the committed decision delay), then given the built search through a
// search file of its own.
class BuiltRun {
 public:
  BuiltRun(const searchfC* compiled, const char* committed, std::uint16_t nbest) {
    if (!run_.open(committed, nbest)) return;
    const std::string path = dir_.file("built.raw");
    auto* head = kvr::DBNew<ObjListNode>();
    const bool listed = kvr::objListStart(run_.session(), &head->handle, "usearch/searchfC14", compiled) != 0;
    const bool written = listed && kvrObjWrite(run_.session(), head, path.c_str()) == 0;
    kvr::objListDestroy(run_.session(), head);
    if (!written) return;
    search_.s = kvrSearchCreateFromFile(run_.session(), run_.recog(), path.c_str(), nbest);
    ok_ = search_.s && kvrRecogInit(run_.session(), run_.recog(), search_.s, 0) == 1;
  }
  bool ok() { return ok_; }
  std::string error() { return run_.error() + kvrGetLastError(run_.session()); }
  ToneRun& run() { return run_; }

 private:
  struct Owned {
    kvrSearch_t* s = nullptr;
    ~Owned() { kvrSearchDestroy(s); }
  };
  kvrtest::TempDir dir_;
  Owned search_;
  // Destroyed before the search, which its recogniser borrows.
  ToneRun run_;
  bool ok_ = false;
};

TEST(BuiltSearch, AcceptsTheStateSequencesOfTheCommittedSearches) {
  Built b;
  ASSERT_TRUE(b.spot && b.list);
  for (const searchfC* s : {b.spot, b.list}) {
    char reason[128] = "";
    EXPECT_TRUE(kvr::validateCompiledSearch(s, reason, sizeof reason)) << reason;
  }
  // Phrase: 3 phones and 2 gaps; list: up to 7 states between the pauses.
  const std::set<std::string> spot = kvrtest::searchSequences(b.spot, 8);
  EXPECT_EQ(spot.size(), 4u);
  EXPECT_EQ(spot, committedSequences(kSpotSearch, 8));
  EXPECT_EQ(kvrtest::searchSequences(b.list, 9), committedSequences("list-abc.raw", 9));
  EXPECT_EQ(b.spot->entryScoreCount, 1);
  EXPECT_EQ(b.spot->entryScores[0], kSpotBase);
  EXPECT_EQ(b.list->entryScoreCount, 0);
}

TEST(BuiltSearch, SpotsThePhraseAsTheCommittedSearchDoes) {
  Built b;
  ASSERT_TRUE(b.spot);
  struct Case {
    Background background;
    double noiseDb;
  };
  std::uint32_t seed = 40;
  for (const Case c :
       {Case{Background::kSilence, -200.0}, Case{Background::kWhite, -45.0}, Case{Background::kPink, -40.0}}) {
    SCOPED_TRACE(static_cast<int>(c.background));
    const Stream s = renderScene(itemsOfEveryKind(c.background, c.noiseDb, seed), seed + 1);
    seed += 2;
    BuiltRun ours(b.spot, kSpotSearch, 0);
    ASSERT_TRUE(ours.ok()) << ours.error();
    std::vector<Spot> got;
    ASSERT_TRUE(ours.run().spot(s.samples, 160, &got)) << ours.run().error();
    expectExactlyTheTrueSpots(s.scene, got);

    const std::vector<Spot> want = spotsOf(s.samples, 160);
    expectSameSpots(got, want);
  }
}

TEST(BuiltSearch, RecognisesTheWordListAsTheCommittedSearchDoes) {
  Built b;
  ASSERT_TRUE(b.list);
  Random rng(77);
  for (int n = 0; n < 9; ++n) {
    const char* word = std::vector<const char*>{"abc", "cba", "bac"}[n % 3];
    SCOPED_TRACE(testing::Message() << "utterance " << n << " \"" << word << "\"");
    Scene scene = emptyScene(16000 * 2, static_cast<Background>(n / 3), -45.0);
    const std::uint32_t end =
        addItem(scene, rng, word, kSamplesPerMs * (300 + rng.below(200)), rng.uniform(-27.0, -9.0));
    scene.length = end + kSamplesPerMs * (300 + rng.below(200));
    const Stream s = renderScene(scene, rng.next());

    BuiltRun ours(b.list, "list-abc.raw", 5);
    ASSERT_TRUE(ours.ok()) << ours.error();
    std::vector<Hypothesis> got;
    ASSERT_TRUE(ours.run().recognise(s.samples, 160, &got)) << ours.run().error();
    ToneRun committed;
    ASSERT_TRUE(committed.open("list-abc.raw", 5)) << committed.error();
    std::vector<Hypothesis> want;
    ASSERT_TRUE(committed.recognise(s.samples, 160, &want)) << committed.error();

    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].text, word);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].text, want[k].text) << k;
      EXPECT_EQ(got[k].score, want[k].score) << k;
    }
  }
}

}  // namespace
