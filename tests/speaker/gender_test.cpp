#include "speaker/gender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/objects.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/matrix.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/names_builder.h"
#include "support/random_records.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

constexpr std::uint16_t kDim = 3;  // frame values; the model reads the first two

// Categories of the hand-made names object.
constexpr std::uint16_t kPauCat = 0, kVowelCat = 1, kLeftCat = 2, kRightCat = 3, kTableCat = 4, kTiedSourceCat = 5;

// .pau (model 0), a vowel "a" (1), "s" (left list of 2, tied centre scored
// with 5, right list of a model tied to 3) and "n" (context table of 4).
nn_descript3* makeNames() {
  kvrtest::NamesBuilder b;
  for (const char* n : {"pau", "a", "s_l", "s_r", "n_t", "x"}) b.base(n);
  const std::uint16_t tiedX = b.tied("s_mid", kTiedSourceCat);
  const std::uint16_t tiedR = b.tied("s_r2", kRightCat);
  b.standardExtras();
  b.phone(".pau", kPauCat, 20, 500);
  b.phone("a", kVowelCat, 20, 500);
  const std::uint16_t s = b.phone("s", tiedX, 20, 500);
  b.tablePhone("n", 1, std::vector<std::uint16_t>(16, kTableCat), 20, 500);
  b.setLeft(s, {kLeftCat, kLeftCat, kLeftCat, kLeftCat});
  b.setRight(s, {tiedR, tiedR, tiedR, tiedR});
  return b.build();
}

struct Frame {
  std::int16_t f0, f1;
  std::uint16_t cat;
};

// A speaker object with the frames in its buffer and their segment list, a
// gender model and a decoder stand-in with the names object and a 10 ms
// search: all that the decision reads.
class Scene {
 public:
  explicit Scene(const std::vector<Frame>& frames, float c1 = 7.5f) {
    speaker_ = Speaker_create(1, 1, 500, 10, kDim);
    speaker_->genderModel = kvrtest::makeGenderModel(c1);
    speaker_->numGender = 1;
    names_ = makeNames();
    search_.framePeriod = 10.0f;
    decoder_.search = &search_;
    namesList_[0] = names_;
    decoder_.names = namesList_;
    load(frames);
  }
  ~Scene() {
    Speaker_destroy(speaker_);
    Descript3_destroy(names_);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  void load(const std::vector<Frame>& frames) {
    std::vector<std::int16_t> values;
    std::vector<std::uint16_t> begin, end, cat;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      values.insert(values.end(), {frames[i].f0, frames[i].f1, 0});
      if (cat.empty() || cat.back() != frames[i].cat) {
        begin.push_back(static_cast<std::uint16_t>(i));
        end.push_back(static_cast<std::uint16_t>(i));
        cat.push_back(frames[i].cat);
      }
      ++end.back();
    }
    std::vector<const std::int16_t*> rows;
    for (std::size_t i = 0; i < frames.size(); ++i) rows.push_back(values.data() + i * kDim);
    auto* list = Obj_new<speaker_modlist1>(nullptr);
    list->numSegments = static_cast<std::uint32_t>(cat.size());
    Obj_alloc(nullptr, &typeEntryOf<speaker_modlist1>(), list, 0);
    for (std::size_t i = 0; i < cat.size(); ++i) {
      list->segBegin[i] = begin[i];
      list->segEnd[i] = end[i];
      list->segCat[i] = cat[i];
    }
    featBuf_appendFrames(speaker_, list, rows.data(), static_cast<std::uint32_t>(frames.size()), kDim);
    modlist_destroy(list);
  }

  speaker_speaker6* speaker() { return speaker_; }
  FastSearch* decoder() { return &decoder_; }
  // The decision's result, or a note of its failure.
  std::string decide() {
    std::uint32_t result = 0xDEADBEEF;
    if (Speaker_gender(speaker_, &decoder_, &result) != 1) return "refused";
    if (result == kGenderFirstClass) return "first";
    if (result == kGenderOtherClass) return "other";
    return "garbage";
  }

 private:
  speaker_speaker6* speaker_ = nullptr;
  nn_descript3* names_ = nullptr;
  const nn_descript3* namesList_[1] = {nullptr};
  searchfC search_{};
  FastSearch decoder_{};
};

// Per-frame class terms (t0, t1) of the model with c1 = 7.5, by hand:
//   (100, 200): y = (100, 2):  t0 = -1,         t1 = 7.5 - 0.5 x 5212 = -2598.5
//   (20, 0):    y = (20, 0):   t0 = -1 - 3202,  t1 = 7.5 - 0.5 x 1800 = -892.5
//   (70, 0):    y = (70, 0):   t0 = -1 - 452,   t1 = 7.5 - 0.5 x 800  = -392.5
// so (100, 200) favours the first class by 2597.5, (20, 0) the other by 2310.5
// and (70, 0) the other by 60.5.
TEST(SpeakerGender, OneFrameWorkedBothWays) {
  // One vowel frame between pauses: t0 = -1, t1 = c1 - 2606.
  const std::vector<Frame> phrase = {{0, 0, kPauCat}, {100, 200, kVowelCat}, {0, 0, kPauCat}};
  EXPECT_EQ(Scene(phrase, 2603.0f).decide(), "first");  // t1 = -3
  EXPECT_EQ(Scene(phrase, 2606.0f).decide(), "other");  // t1 = 0
  EXPECT_EQ(Scene(phrase, 2605.0f).decide(), "other");  // t1 = -1: a tie goes to the other class
}

TEST(SpeakerGender, ALongLeadInKeepsOnlyItsLast90Ms) {
  // A 20-frame opening run of one category at 10 ms: frames 0-10 go, frames
  // 11-19 stay. Frame 11 alone outweighs frames 12-19 (+2597.5 - 8 x 60.5),
  // so dropping it turns the decision; frame 10 (-2310.5) would turn it back,
  // and so would the consonant frames after the run.
  std::vector<Frame> phrase(11, {20, 0, kVowelCat});
  phrase.push_back({100, 200, kVowelCat});
  for (int i = 0; i < 8; ++i) phrase.push_back({70, 0, kVowelCat});
  for (int i = 0; i < 3; ++i) phrase.push_back({20, 0, kLeftCat});
  EXPECT_EQ(Scene(phrase).decide(), "first");

  // A run that covers the whole phrase is not shortened.
  const std::vector<Frame> whole(phrase.begin(), phrase.begin() + 20);
  EXPECT_EQ(Scene(whole).decide(), "other");
}

TEST(SpeakerGender, PausesAndConsonantsAreLeftOut) {
  // Every excluded category is strongly of the other class; only the vowel
  // frame, of the first class, counts.
  const std::vector<Frame> excluded = {{20, 0, kPauCat}, {20, 0, kLeftCat}, {20, 0, kRightCat}, {20, 0, kTableCat}};
  std::vector<Frame> phrase = excluded;
  phrase.push_back({100, 200, kVowelCat});
  EXPECT_EQ(Scene(phrase).decide(), "first");

  // Only excluded frames: nothing is scored, the other class is reported.
  EXPECT_EQ(Scene(excluded).decide(), "other");

  // The tied centre of "s" is not below the base-model count, so its source
  // category stays scored.
  phrase.push_back({20, 0, kTiedSourceCat});
  phrase.push_back({20, 0, kTiedSourceCat});
  EXPECT_EQ(Scene(phrase).decide(), "other");
}

TEST(SpeakerGender, ACopiedModelDecidesAlike) {
  // t0 = -454 and t1 = 2 c1 - 3006: the first class wins below c1 = 1276.
  const std::vector<Frame> phrase = {{100, 200, kVowelCat}, {70, 0, kVowelCat}, {70, 0, kPauCat}};
  std::vector<std::string> seen;
  for (float c1 : {1275.0f, 1277.0f}) {
    Scene scene(phrase, c1);
    const std::string original = scene.decide();
    seen.push_back(original);
    speaker_sfa1* copy = sfa_copy(scene.speaker()->genderModel);
    sfa_destroy(scene.speaker()->genderModel);
    scene.speaker()->genderModel = copy;
    EXPECT_EQ(scene.decide(), original) << c1;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "other"}));
}

// Copies write the same bytes, share no block with their source, and a
// copied matrix's row table points into its own values.
TEST(GenderModelCopy, CopiesAreDeepAndWriteTheSameBytes) {
  speaker_sfa1* model = kvrtest::makeGenderModel();
  auto check = [](const auto* from, const auto* to) {
    using S = std::remove_cv_t<std::remove_pointer_t<decltype(from)>>;
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(kvrtest::serialise(nullptr, &typeEntryOf<S>(), to), kvrtest::serialise(nullptr, &typeEntryOf<S>(), from));
    std::vector<const void*> a{from}, b{to};
    kvrtest::collectBlocks(&typeEntryOf<S>(), from, a);
    kvrtest::collectBlocks(&typeEntryOf<S>(), to, b);
    for (const void* p : b) EXPECT_EQ(std::count(a.begin(), a.end(), p), 0);
  };
  speaker_sfa1* copy = sfa_copy(model);
  check(model, copy);
  speaker_sfaTrain1* cls = sfaTrain_copy(&model->classes[1]);
  check(&model->classes[1], cls);
  speaker_sfaMatrix1* prec = sfaMatrix_copy(&model->classes[1].classPrec[0]);
  check(&model->classes[1].classPrec[0], prec);
  EXPECT_EQ(prec->rows[1], prec->elems + 2);
  EXPECT_EQ(prec->rows[1][0], 1.0f);
  EXPECT_EQ(sfa_copy(nullptr), nullptr);
  EXPECT_EQ(sfaTrain_copy(nullptr), nullptr);
  EXPECT_EQ(sfaMatrix_copy(nullptr), nullptr);
  Obj_delete(nullptr, prec);
  Obj_delete(nullptr, cls);
  sfa_destroy(copy);
  sfa_destroy(model);
}

TEST(SpeakerGender, RefusalsAreLogged) {
  Scene scene({{100, 200, kVowelCat}});
  Scene noModel({{100, 200, kVowelCat}});
  sfa_destroy(noModel.speaker()->genderModel);
  noModel.speaker()->genderModel = nullptr;
  noModel.speaker()->numGender = 0;
  Scene noList({{100, 200, kVowelCat}});
  Speaker_resetBuffers(noList.speaker());
  Scene emptyList({{100, 200, kVowelCat}});
  emptyList.speaker()->modList[0].numSegments = 0;  // nothing to cut
  Scene wide({{100, 200, kVowelCat}});
  wide.speaker()->genderModel->baseDim = kDim + 1;
  wide.speaker()->genderModel->extDim = kDim + 2;
  Scene badPair({{100, 200, kVowelCat}});
  badPair.speaker()->genderModel->pairB[0] = 3;
  Scene oneClass({{100, 200, kVowelCat}});
  oneClass.speaker()->genderModel->numClasses = 1;
  std::uint32_t result = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no speaker", [&] { return Speaker_gender(nullptr, scene.decoder(), &result); },
       {"Error: called Speaker_gender with NULL spkr\n"}},
      {"no segment list", [&] { return Speaker_gender(noList.speaker(), noList.decoder(), &result); },
       {"Error: called Speaker_gender with no results to evaluate\n"}},
      {"no gender model", [&] { return Speaker_gender(noModel.speaker(), noModel.decoder(), &result); }, {}},
      {"no decoder", [&] { return Speaker_gender(scene.speaker(), nullptr, &result); },
       {"Error: called Speaker_gender with NULL search\n"}},
      {"phrase cannot be cut", [&] { return Speaker_gender(emptyList.speaker(), emptyList.decoder(), &result); },
       {"Speaker_assignCategories return NULL\n"}},
      {"model wider than the frames", [&] { return Speaker_gender(wide.speaker(), wide.decoder(), &result); },
       {"Error: Speaker_gender: unusable gender model: baseDim 4 above the frame dimension 3\n"}},
      {"pair beyond the vector", [&] { return Speaker_gender(badPair.speaker(), badPair.decoder(), &result); },
       {"Error: Speaker_gender: unusable gender model: pair 0 names a value beyond extDim\n"}},
      {"one class", [&] { return Speaker_gender(oneClass.speaker(), oneClass.decoder(), &result); },
       {"Error: Speaker_gender: unusable gender model: 1 classes, two needed\n"}},
  };
  for (const Case& c : cases) {
    kvrtest::LogCapture log;
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(log.texts(), c.lines) << c.what;
  }
  oneClass.speaker()->genderModel->numClasses = 2;  // so that both classes are freed
}

}  // namespace
}  // namespace kvr
