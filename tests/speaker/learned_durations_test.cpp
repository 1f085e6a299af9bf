#include "speaker/learned_durations.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "platform/platform.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/names_builder.h"

namespace kvr {
namespace {

constexpr std::uint16_t kFeatDim = 2;

struct Speaker {
  speaker_speaker6* s = Speaker_create(7, 16, 500, 15, kFeatDim);
  ~Speaker() { Speaker_destroy(s); }
  // A recording of one frame per category (features all 0).
  void record(std::uint16_t id, const std::vector<std::uint16_t>& categories) {
    std::vector<std::int16_t> block(categories.size() * kFeatDim);
    std::vector<const std::int16_t*> rows(categories.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = block.data() + i * kFeatDim;
    ASSERT_EQ(Speaker_saveLastRecording(s, id, static_cast<std::uint32_t>(categories.size()), kFeatDim, rows.data(),
                                        categories.data(), 0, 1),
              1);
  }
};

// Models: a_l a_m b_l b_r sil (base), a_m2 (tied to a_m), .garbage (extra).
// Units: "a" with three states (left a_l, centre a_m2, right a_l), "b" with
// two (left b_l, right b_r, no centre), ".pau" with one model as centre.
struct Inventory {
  std::uint16_t al, am, bl, br, sil, am2, garbage;
  nn_descript3* names;
  Inventory() {
    kvrtest::NamesBuilder b;
    al = b.base("a_l");
    am = b.base("a_m");
    bl = b.base("b_l");
    br = b.base("b_r");
    sil = b.base("sil");
    am2 = b.tied("a_m2", am);
    garbage = b.extra(".garbage");
    const std::uint16_t a = b.phone("a", am2, 10, 200);
    const std::uint16_t bp = b.phone("b", 0xFFFF, 10, 200);
    b.phone(".pau", sil, 10, 900);
    b.setLeft(a, {al, al, al});
    b.setRight(a, {al, al, al});
    b.setLeft(bp, {bl, bl, bl});
    b.setRight(bp, {br, br, br});
    names = b.build();
  }
  ~Inventory() { Descript3_destroy(names); }
};

// The target: the same unit names in another order, plus one the recordings
// never show.
nn_descript3* targetNames() {
  kvrtest::NamesBuilder b;
  const std::uint16_t m = b.base("x");
  b.phone("zz", m, 11, 22);
  b.phone(".pau", m, 33, 44);
  b.phone("b", m, 55, 66);
  b.phone("a", m, 77, 88);
  return b.build();
}

struct Durations {
  std::uint16_t minDur, maxDur;
  bool operator==(const Durations&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Durations& d) { return os << d.minDur << "/" << d.maxDur; }

Durations unitDurations(const nn_descript3* names, const char* unit) {
  for (std::uint32_t u = 0; u < names->nPhones; ++u)
    if (std::string(Descript3_unitName(names, names->phones[u].nameOffset)) == unit)
      return {names->phones[u].minDur, names->phones[u].maxDur};
  return {0, 0};
}

// Runs of categories become unit occurrences; durations in ms are length x
// frame period x factor.
TEST(NamesDurations, OccurrencesOfUnitsGiveShortestAndLongest) {
  Inventory inv;
  Speaker spk;
  ASSERT_TRUE(spk.s);
  // a: a_l a_l a_m a_m a_m a_l (6 frames, 3 states: one occurrence); the
  // recording holds the base category a_m, found through the tied a_m2.
  // b: 3 frames; .pau: 4 frames.
  spk.record(7, {inv.al, inv.al, inv.am, inv.am, inv.am, inv.al, inv.bl, inv.bl, inv.br, inv.sil, inv.sil, inv.sil,
                 inv.sil});
  // A second recording: b for 5 frames, .pau for 2.
  spk.record(7, {inv.bl, inv.bl, inv.bl, inv.br, inv.br, inv.sil, inv.sil});
  nn_descript3* target = targetNames();
  const std::uint16_t ids[] = {7, 99};  // 99 is no subject: skipped
  ASSERT_EQ(modifyNamesDurations(spk.s, ids, 2, inv.names, target, 10.0f, 1.0f, 1.0f), 1);
  EXPECT_EQ(unitDurations(target, "a"), (Durations{60, 60}));
  EXPECT_EQ(unitDurations(target, "b"), (Durations{30, 50}));
  EXPECT_EQ(unitDurations(target, ".pau"), (Durations{20, 40}));
  EXPECT_EQ(unitDurations(target, "zz"), (Durations{11, 22}));  // never seen

  // Factors widen both ends: 20 x 10 x 0.5 and 40 x 10 x 1.5 (b: 3 and 5 frames).
  ASSERT_EQ(modifyNamesDurations(spk.s, ids, 1, inv.names, target, 10.0f, 0.5f, 1.5f), 1);
  EXPECT_EQ(unitDurations(target, "b"), (Durations{15, 75}));
  EXPECT_EQ(unitDurations(target, ".pau"), (Durations{10, 60}));
  Descript3_destroy(target);
}

TEST(NamesDurations, AUnitSeenFourFramesAtTenMillisecondsGetsFortyAndForty) {
  Inventory inv;
  Speaker spk;
  spk.record(7, {inv.sil, inv.sil, inv.sil, inv.sil});
  spk.record(7, {});  // a recording without values changes nothing
  nn_descript3* target = targetNames();
  const std::uint16_t id = 7;
  ASSERT_EQ(modifyNamesDurations(spk.s, &id, 1, inv.names, target, 10.0f, 1.0f, 1.0f), 1);
  EXPECT_EQ(unitDurations(target, ".pau"), (Durations{40, 40}));
  EXPECT_EQ(unitDurations(target, "a"), (Durations{77, 88}));
  Descript3_destroy(target);
}

// A run of one unit that passes through more states than the unit has is two
// occurrences back to back, split at the first frame past half the states.
TEST(NamesDurations, ARunThroughTooManyStatesIsTwoOccurrences) {
  Inventory inv;
  const struct {
    std::vector<std::uint16_t> a;  // categories of unit a (3 states)
    Durations want;                // ms at 10 ms frames
  } cases[] = {
      // States 1 1 2 3 | 4 4 5 6: the first frame past 6 / 2 states is frame 4: 4 + 4 frames.
      {{0, 0, 1, 0, 1, 1, 0, 1}, {40, 40}},
      // 1 2 | 3 3 3 4 5 5: past 5 / 2 = 2 states at frame 2: 2 + 6 frames.
      {{0, 1, 0, 0, 0, 1, 0, 0}, {20, 60}},
      // 1 2 | 3 3 4: 2 + 3 frames.
      {{0, 1, 0, 0, 1}, {20, 30}},
  };
  for (const auto& c : cases) {
    Speaker spk;
    std::vector<std::uint16_t> cats;
    for (std::uint16_t k : c.a) cats.push_back(k ? inv.am : inv.al);
    cats.push_back(inv.sil);
    spk.record(7, cats);
    nn_descript3* target = targetNames();
    const std::uint16_t id = 7;
    ASSERT_EQ(modifyNamesDurations(spk.s, &id, 1, inv.names, target, 10.0f, 1.0f, 1.0f), 1);
    EXPECT_EQ(unitDurations(target, "a"), c.want) << testing::PrintToString(c.a);
    Descript3_destroy(target);
  }
}

TEST(NamesDurations, ACategoryOfNoUnitFailsWithoutWriting) {
  Inventory inv;
  Speaker spk;
  spk.record(7, {inv.sil, inv.sil, inv.garbage});
  nn_descript3* target = targetNames();
  const std::uint16_t id = 7;
  kvrtest::LogCapture log;
  EXPECT_EQ(modifyNamesDurations(spk.s, &id, 1, inv.names, target, 10.0f, 1.0f, 1.0f), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Error in modifyNamesDurations(): can't find phn for model ",
                                                    "'.garbage' or \n", "'.garbage'\n"}));
  EXPECT_EQ(unitDurations(target, ".pau"), (Durations{33, 44}));
  Descript3_destroy(target);
}

// Every refusal, in the order the arguments are checked.
TEST(LearnedDurations, RefusalsAreLoggedAndChangeNothing) {
  Inventory inv;
  Speaker spk;
  spk.record(7, {inv.sil, inv.sil});
  nn_descript3* target = targetNames();
  usearch_amodel entries[1] = {{3, 9, inv.sil, 0}};
  searchfC search{};
  search.amodelCount = 1;
  search.amodels = entries;
  const std::uint16_t id = 7;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const speaker_speaker6* speaker;
    const std::uint16_t* ids;
    std::uint32_t count;
    const nn_descript3* n1;
    bool noTarget;
    float period, fmin, fmax;
    const char* search;  // message of modifySearchDurations
    const char* names;   // message of modifyNamesDurations
  } cases[] = {
      {nullptr, &id, 1, inv.names, false, 10, 1, 1, "Error: null spkr object\n", "Error: null spkr object\n"},
      {spk.s, nullptr, 1, inv.names, false, 10, 1, 1, "Error: ID list is NULL or zero length\n",
       "Error: ID list is NULL or zero length\n"},
      {spk.s, &id, 0, inv.names, false, 10, 1, 1, "Error: ID list is NULL or zero length\n",
       "Error: ID list is NULL or zero length\n"},
      {spk.s, &id, 1, nullptr, false, 10, 1, 1, "Error: null orig names object\n",
       "Error: null model names object\n"},
      {spk.s, &id, 1, inv.names, true, 10, 1, 1, "Error: null search names object\n",
       "Error: null duration names object\n"},
      {spk.s, &id, 1, inv.names, false, 0, 1, 1, nullptr, "Error: frame size must be positive\n"},
      {spk.s, &id, 1, inv.names, false, nan, 1, 1, nullptr, "Error: frame size must be positive\n"},
      {spk.s, &id, 1, inv.names, false, 10, -0.1f, 1, "Error: invalid duration multiplication factor\n",
       "Error: invalid duration multiplication factor\n"},
      {spk.s, &id, 1, inv.names, false, 10, 0, 0, "Error: invalid duration multiplication factor\n",
       "Error: invalid duration multiplication factor\n"},
      {spk.s, &id, 1, inv.names, false, 10, 2, 1, "Error: invalid duration multiplication factor\n",
       "Error: invalid duration multiplication factor\n"},
      {spk.s, &id, 1, inv.names, false, 10, nan, 1, "Error: invalid duration multiplication factor\n",
       "Error: invalid duration multiplication factor\n"},
  };
  for (const auto& c : cases) {
    kvrtest::LogCapture log;
    const nn_descript3* n2 = c.noTarget ? nullptr : inv.names;
    if (c.search) {
      EXPECT_EQ(modifySearchDurations(c.speaker, c.ids, c.count, c.n1, n2, &search, c.fmin, c.fmax), 0);
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.search});
      log.clear();
    }
    EXPECT_EQ(modifyNamesDurations(c.speaker, c.ids, c.count, c.n1, c.noTarget ? nullptr : target, c.period,
                                   c.fmin, c.fmax),
              0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.names});
  }
  kvrtest::LogCapture log;
  EXPECT_EQ(modifySearchDurations(spk.s, &id, 1, inv.names, inv.names, nullptr, 1, 1), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: null searchfC object\n"});
  EXPECT_EQ(entries[0].minDur, 3);
  EXPECT_EQ(entries[0].maxDur, 9);
  EXPECT_EQ(unitDurations(target, ".pau"), (Durations{33, 44}));
  Descript3_destroy(target);
}

// State entries take the runs of the recordings' model of the same name,
// whatever its index in the search's names object; frames, saturated to 8 bits.
TEST(SearchDurations, EntriesTakeTheRunsOfTheSameNamedModel) {
  Inventory inv;
  kvrtest::NamesBuilder b;
  const std::uint16_t sil = b.base("sil");
  const std::uint16_t am = b.base("a_m");
  const std::uint16_t al = b.base("a_l");
  const std::uint16_t other = b.base("zz");
  nn_descript3* searchNames = b.build();

  Speaker spk;
  // a_l: runs of 2 and 5 frames; a_m: 3; b_l: 300 (no entry of that name).
  spk.record(7, {inv.al, inv.al, inv.am, inv.am, inv.am, inv.al, inv.al, inv.al, inv.al, inv.al});
  std::vector<std::uint16_t> long_(300, inv.bl);
  long_.push_back(inv.sil);
  ASSERT_EQ(Speaker_addSubject(spk.s, 8), 1);
  spk.record(8, long_);

  usearch_amodel entries[] = {{1, 50, sil, -3}, {1, 50, am, 0}, {1, 50, al, 5}, {1, 50, am, 0}, {4, 4, other, 0}};
  searchfC search{};
  search.amodelCount = 5;
  search.amodels = entries;
  const std::uint16_t ids[] = {7};
  ASSERT_EQ(modifySearchDurations(spk.s, ids, 1, inv.names, searchNames, &search, 0.5f, 1.5f), 1);
  // sil is not in subject 7's recordings; a_m: round(3 x 0.5) = 2, trunc(3 x 1.5) = 4;
  // a_l: round(2 x 0.5) = 1, trunc(5 x 1.5) = 7.
  const std::pair<int, int> want[] = {{1, 50}, {2, 4}, {1, 7}, {2, 4}, {4, 4}};
  for (std::size_t e = 0; e < 5; ++e) {
    EXPECT_EQ(entries[e].minDur, want[e].first) << e;
    EXPECT_EQ(entries[e].maxDur, want[e].second) << e;
  }
  EXPECT_EQ(entries[0].score, -3);

  // 300 frames of b_l saturate an entry named b_l.
  kvrtest::NamesBuilder b2;
  const std::uint16_t bl = b2.base("b_l");
  nn_descript3* n2 = b2.build();
  usearch_amodel one[] = {{1, 1, bl, 0}};
  searchfC s2{};
  s2.amodelCount = 1;
  s2.amodels = one;
  const std::uint16_t id8 = 8;
  ASSERT_EQ(modifySearchDurations(spk.s, &id8, 1, inv.names, n2, &s2, 1.0f, 1.0f), 1);
  EXPECT_EQ(one[0].minDur, 255);
  EXPECT_EQ(one[0].maxDur, 255);
  Descript3_destroy(n2);
  Descript3_destroy(searchNames);
}

}  // namespace
}  // namespace kvr
