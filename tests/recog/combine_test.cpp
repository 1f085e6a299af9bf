#include "recog/combine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "kvr.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/decoder_support.h"
#include "support/log_capture.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using kvrtest::DecoderPtr;
using kvrtest::NamesBuilder;
using kvrtest::NamesPtr;
using kvrtest::SearchBuilder;
using kvrtest::SearchPtr;

struct NetDeleter {
  void operator()(nn_cnnC* n) const { Nnet_destroyConstants(n); }
};
struct JoinedDeleter {
  void operator()(FastSearch* d) const { destroyCombinedDecoder(d); }
};
using NetPtr = std::unique_ptr<nn_cnnC, NetDeleter>;
using JoinedPtr = std::unique_ptr<FastSearch, JoinedDeleter>;

// ---- names objects -----------------------------------------------------------

struct Unit {
  std::string name;
  std::uint16_t minDur, maxDur;
  bool operator==(const Unit&) const = default;
};
struct Map {
  std::string name;
  std::uint16_t unit, minDur, maxDur;
  bool operator==(const Map&) const = default;
};

std::vector<Unit> unitsOf(const nn_descript3* n) {
  std::vector<Unit> out;
  for (std::uint32_t i = 0; i < n->nPhones; ++i)
    out.push_back({n->unitPool + n->phones[i].nameOffset, n->phones[i].minDur, n->phones[i].maxDur});
  return out;
}
std::vector<Map> mapsOf(const nn_descript3* n) {
  std::vector<Map> out;
  for (std::uint32_t i = 0; i < n->nMaps; ++i)
    out.push_back({n->unitPool + n->maps[i].nameOffset, n->maps[i].phone, n->maps[i].minDur, n->maps[i].maxDur});
  return out;
}

// Units in list form with one model each; maps by unit index.
NamesPtr namesOf(const std::vector<Unit>& units, const std::vector<Map>& maps = {}) {
  NamesBuilder b;
  for (const Unit& u : units) b.base("m_" + u.name);
  b.standardExtras();
  for (std::size_t i = 0; i < units.size(); ++i)
    b.phone(units[i].name, static_cast<std::uint16_t>(i), units[i].minDur, units[i].maxDur);
  for (const Map& m : maps) b.map(m.name, m.unit, m.minDur, m.maxDur);
  return NamesPtr(b.build());
}

TEST(CombinedNames, UnitsWidenMapsFollowTheirUnitsAndTheModelTableIsAStandIn) {
  // A: "b" has no range, "c" only a maximum; "zero" has no maximum.
  NamesPtr a = namesOf({{"a", 20, 80}, {"b", 0, 0}, {"c", 0, 80}, {".pau", 30, 500}},
                       {{"aa", 0, 30, 250}, {"sil", 3, 0, 5}, {"zero", 1, 10, 0}});
  // B: "d" is new; its map "d" shares a unit name and is dropped, "x" has no maximum.
  NamesPtr b = namesOf({{"c", 5, 90}, {"a", 10, 60}, {"d", 40, 100}, {"b", 15, 70}, {".pau", 25, 400}},
                       {{"dd", 2, 1, 2}, {"d", 1, 3, 4}, {"x", 4, 0, 0}, {"cc", 0, 7, 9}});
  NamesPtr j(combinedNames_mapPhones(a.get(), b.get()));
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(unitsOf(j.get()), (std::vector<Unit>{{"a", 10, 80}, {"b", 15, 70}, {"c", 0, 80}, {".pau", 25, 500},
                                                 {"d", 40, 100}}));
  EXPECT_EQ(mapsOf(j.get()), (std::vector<Map>{{"aa", 0, 30, 250}, {"sil", 3, 0, 5}, {"dd", 4, 1, 2},
                                               {"cc", 2, 7, 9}}));
  EXPECT_EQ(j->defaultPhone, 3);  // the ".pau" of A
  // Every unit field but name and durations is 0.
  for (std::uint32_t i = 0; i < j->nPhones; ++i) {
    const nn_triphone& u = j->phones[i];
    EXPECT_EQ(u.nLeft + u.nRight + u.midModel + u.reserved + u.nPositions + u.tableLen, 0) << i;
    EXPECT_EQ(u.leftModels, nullptr);
    EXPECT_EQ(u.rightModels, nullptr);
  }
  // The unit pool holds each name once, in order, with its terminator.
  const std::string pool("a\0b\0c\0.pau\0d\0aa\0sil\0dd\0cc\0", 26);
  ASSERT_EQ(j->unitPoolSize, pool.size());
  EXPECT_EQ(std::string(j->unitPool, j->unitPoolSize), pool);
  EXPECT_EQ(j->nModels, 3);
  EXPECT_EQ(j->modelPoolSize, 2u);
  EXPECT_EQ(std::string(j->modelPool, 2), std::string("#\0", 2));
  for (int m = 0; m < 3; ++m) EXPECT_EQ(j->modelNameOffsets[m], 0u);
  EXPECT_EQ(j->nBase, 1);
  EXPECT_EQ(j->nExtra, 3);
  EXPECT_EQ(j->nTied, 0);
  EXPECT_TRUE(Descript3_isJoinedStub(j.get()));
  char reason[120] = "";
  EXPECT_TRUE(Descript3_validate(j.get(), reason, sizeof reason)) << reason;
}

TEST(CombinedNames, DurationRulesOfAUnitBothSidesHave) {
  struct Case {
    std::uint16_t aMin, aMax, bMin, bMax, wantMin, wantMax;
  };
  const Case cases[] = {
      {20, 80, 10, 60, 10, 80},  // widens
      {20, 80, 30, 90, 20, 90},
      {0, 0, 10, 60, 10, 60},    // A unset: B's pair
      {0, 80, 10, 60, 0, 80},    // A half set: unchanged
      {20, 0, 10, 60, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aMin << ".." << c.aMax << " + " << c.bMin << ".." << c.bMax);
    NamesPtr a = namesOf({{"a", c.aMin, c.aMax}});
    NamesPtr b = namesOf({{"a", c.bMin, c.bMax}});
    NamesPtr j(combinedNames_mapPhones(a.get(), b.get()));
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(unitsOf(j.get()), (std::vector<Unit>{{"a", c.wantMin, c.wantMax}}));
  }
}

TEST(CombinedNames, TheAlwaysKeptUnitIsTheLastPauseAdded) {
  NamesPtr a = namesOf({{"a", 1, 2}});
  NamesPtr b = namesOf({{".pau", 1, 2}, {"b", 1, 2}});
  NamesPtr j(combinedNames_mapPhones(a.get(), b.get()));
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->defaultPhone, 1);
  NamesPtr none(combinedNames_mapPhones(a.get(), namesOf({{"b", 1, 2}}).get()));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->defaultPhone, 0);
}

TEST(CombinedNames, WithoutAFirstSideTheResultIsACopyOfTheSecond) {
  NamesPtr b(kvrtest::makeSampleNames());
  NamesPtr j(combinedNames_mapPhones(nullptr, b.get()));
  ASSERT_NE(j, nullptr);
  EXPECT_NE(j.get(), b.get());
  EXPECT_EQ(Descript3_crc(j.get()), Descript3_crc(b.get()));
  EXPECT_EQ(j->nModels, b->nModels);
  EXPECT_EQ(std::string(j->modelPool, j->modelPoolSize), std::string(b->modelPool, b->modelPoolSize));
  EXPECT_EQ(j->nBase, b->nBase);
  EXPECT_EQ(j->nTied, b->nTied);
  EXPECT_EQ(combinedNames_mapPhones(nullptr, nullptr), nullptr);
}

TEST(CombinedNames, AMapWhoseUnitCannotBeFoundFailsWithItsLine) {
  struct Case {
    const char* what;
    bool inFirst;
    const char* line;
  };
  const Case cases[] = {
      {"first side", true, "Error: can't find mapped phone 'lost' in combinedNames\n"},
      {"second side", false, "Error: can't find phone 'lost' mapped to '' in combinedNames\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NamesPtr good = namesOf({{"a", 1, 2}});
    NamesPtr bad = namesOf({{"b", 1, 2}}, {{"lost", 0, 3, 4}});
    bad->maps[0].phone = 7;  // no such unit
    kvrtest::LogCapture log;
    nn_descript3* j = c.inFirst ? combinedNames_mapPhones(bad.get(), good.get())
                                : combinedNames_mapPhones(good.get(), bad.get());
    EXPECT_EQ(j, nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].priority, 4);
    EXPECT_EQ(log.lines()[0].tag, "ZUZER");
  }
}

// ---- joining decoders --------------------------------------------------------

// Four units with one base model each (pau, a, b, c), then the three extras.
constexpr std::uint16_t kBase = 4;
constexpr std::uint16_t kModels = kBase + 3;

NamesPtr phraseNames() { return namesOf({{".pau", 30, 500}, {"a", 20, 200}, {"b", 20, 250}, {"c", 40, 300}}); }

// A spotting chain through the given models (1..3 frames each) to one word.
// The pause (model 0) may stay long: a decoder makes the always-kept unit's
// model leave at its maximum, and a joined names object names no model for
// it, so that rule would hold for the first side's pause only.
SearchPtr phraseSearch(const std::vector<std::uint16_t>& models, const std::string& word, std::uint32_t crc,
                       float framePeriod = 10.0f) {
  SearchBuilder b;
  b.setModelCount(kModels);
  b.setSpotting(true);
  b.setFramePeriod(framePeriod);
  b.setNets({0}, {crc});
  const auto w = b.word(word);
  SearchBuilder::Node prev = -1;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::uint8_t maxDur = models[i] == 0 ? 255 : 3;
    const auto s = b.state(models[i], 1, maxDur, static_cast<std::int16_t>(-7 * static_cast<int>(i)));
    if (prev < 0)
      b.entry(s, -40);
    else
      b.link(prev, s);
    prev = s;
  }
  b.toWord(prev, w);
  b.exit(prev, 2);
  return kvrtest::buildValid(b);
}

// One phrase: names, search, decoder over them and its network.
struct Phrase {
  NamesPtr names;
  SearchPtr search;
  DecoderPtr decoder;
  NetPtr net;
};

Phrase makePhrase(const std::vector<std::uint16_t>& models, const std::string& word, std::uint32_t seed,
                  float framePeriod = 10.0f) {
  Phrase p;
  p.names = phraseNames();
  p.search = phraseSearch(models, word, Descript3_crc(p.names.get()), framePeriod);
  const nn_descript3* names[1] = {p.names.get()};
  kvrtest::DecoderParams params;
  params.names = names;
  params.levelBits = kLevelStates;
  p.decoder = kvrtest::makeDecoder(p.search.get(), params);
  p.net.reset(kvrtest::makeTestNet(40, 8, kBase, seed));
  return p;
}

std::vector<std::string> wordsOf(const searchfC* s) {
  std::vector<std::string> out;
  for (std::uint32_t w = 0; w < s->wordCount; ++w) out.push_back(s->namePool + s->nameOffsets[w]);
  return out;
}

// Scores `frames` random frames through each decoder's network into its model
// scores at `offset`, with the same penalties in the last three, and checks
// after every step that the joined decoder's states hold exactly the scores
// the phrases' own decoders give: the first phrase's states first, then the
// second's.
void expectJoinedScoresEqualEachSide(FastSearch* joined, const nn_cnnC* joinedNet, FastSearch* d1,
                                     const nn_cnnC* n1, FastSearch* d2, const nn_cnnC* n2, int frames) {
  nn_cnn* rj = Nnet_createRuntime(joinedNet);
  nn_cnn* r1 = Nnet_createRuntime(n1);
  nn_cnn* r2 = Nnet_createRuntime(n2);
  ASSERT_TRUE(rj && r1 && r2);
  ASSERT_EQ(joined->search->stateCount, d1->search->stateCount + d2->search->stateCount);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> feature(-6000, 6000);
  std::vector<std::int16_t> frame(39);
  const std::int16_t penalties[3] = {-900, -4000, -6000};
  auto score = [&](nn_cnn* rt, FastSearch* d) {
    std::vector<std::int16_t> out(rt->nOut);
    Nnet_forward(rt, frame.data(), out.data(), nullptr);
    ASSERT_EQ(out.size() + 3u, d->search->modelCount);
    std::copy(out.begin(), out.end(), d->modelScores);
    std::copy(penalties, penalties + 3, d->modelScores + out.size());
    FastSearch_step(d);
  };
  for (int f = 0; f < frames; ++f) {
    for (auto& v : frame) v = static_cast<std::int16_t>(feature(rng));
    score(rj, joined);
    score(r1, d1);
    score(r2, d2);
    const std::uint32_t s1 = d1->search->stateCount;
    for (std::uint32_t s = 0; s < s1; ++s)
      ASSERT_EQ(joined->scores[s], d1->scores[s]) << "frame " << f << " first side state " << s;
    for (std::uint32_t s = 0; s < d2->search->stateCount; ++s)
      ASSERT_EQ(joined->scores[s1 + s], d2->scores[s]) << "frame " << f << " second side state " << s;
  }
  Nnet_destroyRuntime(rj);
  Nnet_destroyRuntime(r1);
  Nnet_destroyRuntime(r2);
}

using JoinFn = int (*)(const FastSearch*, const FastSearch*, const nn_cnnC*, const nn_cnnC*, const char*,
                       const char*, FastSearch**, nn_cnnC**, std::uint16_t, std::uint32_t);

struct Joiner {
  const char* name;
  JoinFn join;
};
const Joiner kJoiners[] = {{"pruned", combinePrunedSearches}, {"as they are", combineSearches}};

TEST(JoinSearches, TheJoinedDecoderScoresEachPhraseAsItsOwnDecoderDoes) {
  for (const Joiner& j : kJoiners) {
    SCOPED_TRACE(j.name);
    Phrase one = makePhrase({1, 2, 3, 0}, "one", 3);
    Phrase two = makePhrase({3, 0, 1, 2}, "two", 4);
    FastSearch* first = nullptr;
    nn_cnnC* firstNet = nullptr;
    ASSERT_EQ(j.join(nullptr, one.decoder.get(), nullptr, one.net.get(), nullptr, nullptr, &first, &firstNet, 0, 0),
              1);
    JoinedPtr firstOwned(first);
    NetPtr firstNetOwned(firstNet);
    // Stacked networks keep each side's hidden layer, so each side's outputs
    // are exactly its own network's.
    FastSearch* both = nullptr;
    nn_cnnC* bothNet = nullptr;
    ASSERT_EQ(j.join(first, two.decoder.get(), firstNet, two.net.get(), "u1_", "u2_", &both, &bothNet, 0, 2), 1);
    JoinedPtr bothOwned(both);
    NetPtr bothNetOwned(bothNet);
    // The copied beam takes effect at the reset every user of a joined decoder makes.
    FastSearch_reset(both, 0);
    EXPECT_EQ(wordsOf(both->search), (std::vector<std::string>{"u1_one", "u2_two"}));
    EXPECT_EQ(bothNet->dims[2], 2 * kBase);
    EXPECT_EQ(both->search->namesCrcs[0], Descript3_crc(both->ownedNames));
    EXPECT_EQ(both->names[0], both->ownedNames);
    expectJoinedScoresEqualEachSide(both, bothNet, one.decoder.get(), one.net.get(), two.decoder.get(),
                                    two.net.get(), 40);
    // The inputs are left as they were.
    EXPECT_EQ(one.decoder->search, one.search.get());
    EXPECT_EQ(wordsOf(one.search.get()), std::vector<std::string>{"one"});
  }
}

TEST(JoinSearches, WithoutAFirstDecoderTheResultIsACopyOfTheSecondWithItsSpottingValues) {
  for (const Joiner& j : kJoiners) {
    SCOPED_TRACE(j.name);
    Phrase p = makePhrase({1, 2, 3, 0}, "one", 3);
    // Values no constructor call would give, so copying them is what shows.
    p.decoder->activeTarget = 1234;
    p.decoder->beam = 2345;
    p.decoder->absFloor = -3456;
    p.decoder->earlyLeavePenalty = -45;
    p.decoder->overstayPenalty = -56;
    FastSearch* d = nullptr;
    nn_cnnC* net = nullptr;
    ASSERT_EQ(j.join(nullptr, p.decoder.get(), nullptr, p.net.get(), "x", "y", &d, &net, 300, 0), 1);
    JoinedPtr owned(d);
    NetPtr netOwned(net);
    EXPECT_NE(d->search, p.search.get());
    EXPECT_EQ(d->search->stateCount, p.search->stateCount);
    EXPECT_EQ(wordsOf(d->search), std::vector<std::string>{"one"});  // a copy: no prefix
    EXPECT_EQ(d->activeTarget, 1234);
    EXPECT_EQ(d->beam, 2345);
    EXPECT_EQ(d->absFloor, -3456);
    EXPECT_EQ(d->earlyLeavePenalty, -45);
    EXPECT_EQ(d->overstayPenalty, -56);
    EXPECT_EQ(d->levelBits, p.decoder->levelBits);
    EXPECT_EQ(d->delay, 30);  // 300 ms in 10 ms frames
    ASSERT_NE(d->ownedNames, nullptr);
    EXPECT_NE(d->ownedNames, p.names.get());
    EXPECT_EQ(Descript3_crc(d->ownedNames), Descript3_crc(p.names.get()));
    EXPECT_EQ(net->dims[2], kBase);
    EXPECT_EQ(std::memcmp(net->weights, p.net->weights, p.net->numWeightBytes), 0);
  }
}

TEST(JoinSearches, PruningCutsTheSecondPhraseToTheUnitsItUses) {
  Phrase p = makePhrase({2, 1}, "ab", 3);  // models b and a only
  FastSearch* d = nullptr;
  nn_cnnC* net = nullptr;
  ASSERT_EQ(combinePrunedSearches(nullptr, p.decoder.get(), nullptr, p.net.get(), nullptr, nullptr, &d, &net, 0, 0),
            1);
  JoinedPtr owned(d);
  NetPtr netOwned(net);
  const nn_descript3* pruned = d->ownedNames;
  ASSERT_NE(pruned, nullptr);
  // Pause stays as the always-kept unit's model; c is cut.
  ASSERT_EQ(pruned->nBase, 3);
  EXPECT_EQ(d->search->modelCount, pruned->nBase + pruned->nExtra);
  EXPECT_EQ(net->dims[2], pruned->nBase);
  // Each state's model is the pruned model of the same name, and its network
  // output is the original output of that name.
  const nn_descript3* original = p.names.get();
  for (std::uint32_t s = 0; s < d->search->stateCount; ++s) {
    const std::uint16_t before = p.search->amodels[p.search->stateAmodel[s]].model;
    const std::uint16_t after = d->search->amodels[d->search->stateAmodel[s]].model;
    EXPECT_STREQ(pruned->modelPool + pruned->modelNameOffsets[after],
                 original->modelPool + original->modelNameOffsets[before]);
    const std::uint32_t hid = net->dims[1];
    EXPECT_EQ(std::memcmp(net->weights + net->dims[0] * hid + after * hid,
                          p.net->weights + p.net->dims[0] * hid + before * hid, hid),
              0);
  }
}

// Every refusal logs its line, leaves the outputs alone and frees what it made.
TEST(JoinSearches, EachFailureLogsItsLineAndWritesNothing) {
  Phrase one = makePhrase({1, 2, 3, 0}, "one", 3);
  Phrase two = makePhrase({3, 0, 1, 2}, "two", 4);
  Phrase slow = makePhrase({1, 2, 3, 0}, "slow", 5, 16.0f);
  FastSearch noSearch{};
  // A decoder over a search that carries no names check has no names object.
  SearchPtr unchecked = phraseSearch({1, 2}, "u", kNoNamesCheck);
  DecoderPtr noNames = kvrtest::makeDecoder(unchecked.get());
  NetPtr narrow(kvrtest::makeTestNet(40, 8, kBase - 1, 6));
  NetPtr otherInputs(kvrtest::makeTestNet(20, 8, kBase, 7));
  NetPtr otherHidden(kvrtest::makeTestNet(40, 5, kBase, 8));
  // A first side whose names cannot be joined: its map's unit is missing.
  FastSearch badNames = *one.decoder;
  NamesPtr broken = namesOf({{"a", 1, 2}}, {{"lost", 0, 3, 4}});
  broken->maps[0].phone = 9;
  const nn_descript3* brokenArray[1] = {broken.get()};
  badNames.names = brokenArray;
  // A second side whose search names a model beyond its names object.
  Phrase damaged = makePhrase({1, 2}, "d", 9);
  damaged.search->amodels[0].model = kModels + 2;
  damaged.search->modelCount = kModels + 3;

  struct Case {
    const char* what;
    const FastSearch *first, *second;
    const nn_cnnC *firstNet, *secondNet;
    bool pruned, plain;  // which joiners the case applies to
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first without a search", &noSearch, two.decoder.get(), one.net.get(), two.net.get(), true, true,
       {"Error: first search ROM object is NULL\n"}},
      {"no second", one.decoder.get(), nullptr, one.net.get(), two.net.get(), true, true,
       {"Error: second search is NULL\n"}},
      {"second without a search", nullptr, &noSearch, nullptr, two.net.get(), true, true,
       {"Error: second search ROM object is NULL\n"}},
      {"second without names", nullptr, noNames.get(), nullptr, two.net.get(), true, true,
       {"Error: second search names object is NULL\n"}},
      {"second search beyond its names", nullptr, damaged.decoder.get(), nullptr, two.net.get(), true, false,
       {"damaged names structure (already pruned?)\n", "Error creating pruned search\n"}},
      {"second network of another inventory", nullptr, two.decoder.get(), nullptr, narrow.get(), true, false,
       {"Error pruning network\n"}},
      {"no second network", nullptr, two.decoder.get(), nullptr, nullptr, true, false, {"Error pruning network\n"}},
      {"networks of other inputs", one.decoder.get(), two.decoder.get(), otherInputs.get(), two.net.get(), true,
       true, {"internal error: concatCnnC failed"}},
      {"networks of other hidden sizes", one.decoder.get(), two.decoder.get(), otherHidden.get(), two.net.get(),
       true, true, {"internal error: concatCnnC failed"}},
      {"names that cannot be joined", &badNames, two.decoder.get(), one.net.get(), two.net.get(), true, true,
       {"Error: can't find phone 'lost' mapped to '' in combinedNames\n"}},
      {"searches of other frame periods", slow.decoder.get(), two.decoder.get(), one.net.get(), two.net.get(), true,
       true, {"internal error: concatSearch() failed"}},
  };
  for (const Joiner& j : kJoiners) {
    for (const Case& c : cases) {
      if (!(&j == &kJoiners[0] ? c.pruned : c.plain)) continue;
      SCOPED_TRACE(std::string(j.name) + ": " + c.what);
      auto* const sentinelDecoder = reinterpret_cast<FastSearch*>(0x10);
      auto* const sentinelNet = reinterpret_cast<nn_cnnC*>(0x20);
      FastSearch* d = sentinelDecoder;
      nn_cnnC* net = sentinelNet;
      kvrtest::LogCapture log;
      EXPECT_EQ(j.join(c.first, c.second, c.firstNet, c.secondNet, nullptr, nullptr, &d, &net, 0, 0), 0);
      EXPECT_EQ(d, sentinelDecoder);
      EXPECT_EQ(net, sentinelNet);
      // Lines other than the joiner's own (the pruning's) go to their own stream.
      std::vector<std::string> texts;
      for (const auto& line : log.lines())
        if (line.priority == 4 && line.tag == "ZUZER") texts.push_back(line.text);
      std::vector<std::string> want = c.lines;
      if (want.size() == 2) want.erase(want.begin());
      EXPECT_EQ(texts, want);
    }
  }
}

// ---- the combined adaptation decoder -------------------------------------

// A recogniser with just what the build reads: per phrase a names object, a
// network, an optional speaker network and an adaptation search (borrowed
// from `searches`), the spotting flags, the delay and spot parameter.
class AdaptationBuild : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override {
    kvrRecogDestroy(r);
    kvrSessionDestroy(s);
  }
  void makeRecog(std::uint16_t phrases, bool speakerNets = false) {
    r = kvrRecogCreateStub(s, 16000);
    RecogModelInfo* m = r->modelInfo;
    m->numPhrases = phrases;
    m->earlyLeave = 0.5f;
    m->phraseNets = DBAllocArray<nn_cnnC*>(phrases);
    m->phraseNames = DBAllocArray<nn_descript3*>(phrases);
    r->phraseSearches = DBAllocArray<searchfC*>(phrases);
    r->phraseSpeakerNets = DBAllocArray<nn_cnnC*>(phrases);
    r->phraseSpotFlags = DBAllocArray<std::uint8_t>(phrases);
    r->delayMs = 200;
    r->spotParam = 0.75f;
    const std::vector<std::uint16_t> orders[3] = {{1, 2, 3, 0}, {3, 0, 1, 2}, {2, 3, 0, 1}};
    for (std::uint16_t i = 0; i < phrases; ++i) {
      m->phraseNames[i] = phraseNames().release();
      searches.push_back(phraseSearch(orders[i % 3], "w" + std::to_string(i), Descript3_crc(m->phraseNames[i])));
      r->phraseSearches[i] = searches.back().get();
      m->phraseNets[i] = kvrtest::makeTestNet(40, 8, kBase, 30 + i);
      if (speakerNets) r->phraseSpeakerNets[i] = kvrtest::makeTestNet(40, 8, kBase, 50 + i);
      r->phraseSpotFlags[i] = 1;
    }
  }
  std::string error() const { return kvrGetLastError(s); }

  kvrSession_t* s = nullptr;
  RecogObject* r = nullptr;
  std::vector<SearchPtr> searches;
};

TEST_F(AdaptationBuild, NothingEnabledGivesNoDecoderAndNoText) {
  makeRecog(3);
  std::memset(r->phraseSpotFlags, 0, 3);
  for (std::uint8_t mode : {0, 1}) {
    kvrResetLastError(s);
    kvrtest::LogCapture log;
    EXPECT_EQ(searchInit(s, r, mode, "SearchCreateFromFile"), nullptr);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(r->rtaScratchNet, nullptr);
  }
  RecogObject* plain = kvrRecogCreateStub(s, 16000);  // no adaptation phrases at all
  EXPECT_EQ(searchInit(s, plain, 1, "SearchCreateFromFile"), nullptr);
  EXPECT_EQ(error(), "");
  kvrRecogDestroy(plain);
}

TEST_F(AdaptationBuild, OneEnabledPhraseSpotsExactlyThatPhrase) {
  makeRecog(3);
  r->phraseSpotFlags[0] = r->phraseSpotFlags[2] = 0;
  JoinedPtr d(searchInit(s, r, 0, "SearchCreateFromFile"));
  ASSERT_NE(d, nullptr) << error();
  EXPECT_EQ(wordsOf(d->search), std::vector<std::string>{"w1"});
  EXPECT_EQ(d->search->stateCount, searches[1]->stateCount);
  EXPECT_EQ(d->frame, 0);  // reset
  EXPECT_EQ(d->delay, 20);
  ASSERT_NE(r->rtaScratchNet, nullptr);
  // Pruning a search that uses every model keeps the network as it is.
  EXPECT_EQ(std::memcmp(r->rtaScratchNet->weights, r->modelInfo->phraseNets[1]->weights,
                        r->modelInfo->phraseNets[1]->numWeightBytes),
            0);
}

TEST_F(AdaptationBuild, TheSearchModeScoresWithTheSpeakerNetworks) {
  makeRecog(1, true);
  struct Case {
    std::uint8_t mode;
    bool speaker;
  };
  for (const Case c : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(int{c.mode});
    JoinedPtr d(searchInit(s, r, c.mode, "SearchCreateFromFile"));
    ASSERT_NE(d, nullptr) << error();
    const nn_cnnC* want = c.speaker ? r->phraseSpeakerNets[0] : r->modelInfo->phraseNets[0];
    ASSERT_NE(r->rtaScratchNet, nullptr);
    EXPECT_EQ(std::memcmp(r->rtaScratchNet->weights, want->weights, want->numWeightBytes), 0);
  }
}

TEST_F(AdaptationBuild, DisablingTheSecondOfThreeJoinsTheFirstAndThirdInOrder) {
  makeRecog(3);
  JoinedPtr all(searchInit(s, r, 0, "SearchCreateFromFile"));
  ASSERT_NE(all, nullptr) << error();
  EXPECT_EQ(wordsOf(all->search), (std::vector<std::string>{"w0", "w1", "w2"}));
  EXPECT_EQ(r->rtaScratchNet->dims[2], 3 * kBase);
  r->phraseSpotFlags[1] = 0;
  JoinedPtr some(searchInit(s, r, 0, "SearchCreateFromFile"));
  ASSERT_NE(some, nullptr) << error();
  EXPECT_EQ(wordsOf(some->search), (std::vector<std::string>{"w0", "w2"}));
  EXPECT_EQ(some->search->stateCount, searches[0]->stateCount + searches[2]->stateCount);
  EXPECT_EQ(r->rtaScratchNet->dims[2], 2 * kBase);
}

TEST_F(AdaptationBuild, AFailedJoinWritesTheCallersTextAndLeavesNothing) {
  makeRecog(2);
  // The second phrase's network has outputs for another inventory.
  Nnet_destroyConstants(r->modelInfo->phraseNets[1]);
  r->modelInfo->phraseNets[1] = kvrtest::makeTestNet(40, 8, kBase + 1, 9);
  kvrtest::LogCapture log;
  EXPECT_EQ(searchInit(s, r, 0, "SearchCreateFromFile"), nullptr);
  EXPECT_EQ(error(), "kvrSearchCreateFromFile failed: Unable to initialize search");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error pruning network\n"});
  EXPECT_EQ(r->rtaScratchNet, nullptr);
}

// ---- an adaptation model from a file ---------------------------------------

// A run-time-adaptation model of two phrases over the phrase names above (a
// names object in boundary form with full tables cannot be pruned),
// each with its network (and, optionally, a speaker network of the same shape)
// and speaker object.
kvrtest::ModelFile adaptationModel(bool speakerNets) {
  kvrtest::ModelFile m;
  for (std::uint16_t i = 0; i < 2; ++i) {
    m.net(kvrtest::makeTestNet(40, 8, kBase, 10 + i));
    m.names(phraseNames().release());
  }
  if (speakerNets)
    for (std::uint16_t i = 0; i < 2; ++i) m.net(kvrtest::makeTestNet(40, 8, kBase, 20 + i));
  for (std::uint16_t i = 0; i < 2; ++i) m.speaker(kvrtest::makeTestSpeaker(i));
  m.antiData(kvrtest::makeTestAntiData());
  m.constants(kvrtest::makeTestConstants());
  std::vector<std::uint8_t> values = kvrtest::modelValueBytes();
  const auto count = kvrtest::floatBytes({2.0f});
  values.insert(values.end(), count.begin(), count.end());
  m.raw(values);
  m.raw(kvrtest::u16Bytes(0));
  m.raw(kvrtest::textBytes(""));
  m.raw(kvrtest::textBytes(""));
  m.raw(kvrtest::floatBytes({2.0f, 5.0f, 5.0f, 0.0f, 0.0f}));
  m.raw(kvrtest::textBytes("u1\nu2\n"));
  return m;
}

TEST(AdaptationModel, ItsSearchLoadsBindsAndRuns) {
  for (bool speakerNets : {false, true}) {
    SCOPED_TRACE(speakerNets ? "with speaker networks" : "without speaker networks");
    kvrSession_t* s = kvrSessionCreate();
    const auto modelBytes = adaptationModel(speakerNets).bytes();
    kvrtest::MemoryStream model{modelBytes.data(), modelBytes.size()};
    RecogObject* r = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &model, 8000, 0, 0);
    ASSERT_NE(r, nullptr) << kvrGetLastError(s);
    ASSERT_EQ(r->modelInfo->numPhrases, 2);

    // Two tagged spotting searches over the a and b models.
    const std::uint32_t crc = Descript3_crc(r->modelInfo->phraseNames[0]);
    kvrtest::ModelFile searchFile;
    for (const char* word : {"hello", "there"}) {
      SearchBuilder b;
      b.setModelCount(kModels);
      b.setSpotting(true);
      b.setNets({0}, {crc});
      const auto w = b.word(word);
      const auto p = b.state(1, 1, 5), q = b.state(2, 1, 5);
      b.link(p, q);
      b.toWord(q, w);
      b.entry(p, -100);
      b.exit(q, 3);
      searchFile.add("usearch/searchfC14", b.build());
    }
    searchFile.raw(kvrtest::floatBytes({0.25f, 300.0f}));
    searchFile.raw(kvrtest::textBytes("u1\nu2\n", false));
    const auto searchBytes = searchFile.bytes();
    kvrtest::MemoryStream stream{searchBytes.data(), searchBytes.size()};
    SearchObject* o = kvrSearchCreateFromFunc(s, r, kvrtest::memoryRead, &stream, 1);
    ASSERT_NE(o, nullptr) << kvrGetLastError(s);
    ASSERT_NE(o->fast, nullptr) << kvrGetLastError(s);
    ASSERT_NE(r->rtaDecoder, nullptr);
    EXPECT_EQ(wordsOf(o->fast->search), (std::vector<std::string>{"hello", "there"}));
    EXPECT_EQ(wordsOf(r->rtaDecoder->search), (std::vector<std::string>{"hello", "there"}));
    ASSERT_NE(r->rtaSearchNet, nullptr);
    ASSERT_NE(r->rtaOwnNet, nullptr);
    EXPECT_NE(r->rtaOwnRuntime, nullptr);
    EXPECT_EQ(r->rtaScratchNet, nullptr);
    // Pruned to the units the phrases use: a's and b's models and the pause.
    EXPECT_EQ(r->rtaOwnNet->dims[2], 2 * 3);
    EXPECT_EQ(r->rtaOwnNet->dims[2] + 3u, r->rtaDecoder->search->modelCount);
    EXPECT_EQ(r->rtaSearchNet->dims[2], 2 * 3);
    if (speakerNets) {
      EXPECT_EQ(std::memcmp(r->rtaSearchNet->weights, r->phraseSpeakerNets[0]->weights,
                            std::size_t{r->rtaSearchNet->dims[1]} * r->rtaSearchNet->dims[0]),
                0);
    }

    ASSERT_EQ(kvrRecogInit(s, r, o, 3), 1) << kvrGetLastError(s);
    EXPECT_EQ(r->boundFast, o->fast);
    // Half a second of low noise runs through both adaptation decoders.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-300, 300);
    std::vector<std::int16_t> audio(8000);
    for (auto& v : audio) v = static_cast<std::int16_t>(noise(rng));
    std::uint16_t state = 0;
    EXPECT_EQ(kvrRecogPipe(s, r, audio.size(), audio.data(), 2, &state), 1) << kvrGetLastError(s);
    EXPECT_NE(r->rtaSearchRuntime, nullptr);
    EXPECT_GT(o->fast->frame, 0);

    kvrRecogDestroy(r);
    kvrSearchDestroy(o);
    kvrSessionDestroy(s);
  }
}

}  // namespace
}  // namespace kvr
