// The committed English acoustic model (models/en/acoustic.raw): it loads,
// its names object holds the inventory the search builders and the demos
// need, and its network classifies the frames of synthesised speech in voices
// it was never trained on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/container.h"
#include "core/registry.h"
#include "en_corpus.h"
#include "en_phones.h"
#include "grammar/amexpand.h"
#include "grammar/autoparams.h"
#include "grammar/graph.h"
#include "grammar/word_phones.h"
#include "kvr.h"
#include "speaker/pronun_quality.h"
#include "support/expansion_support.h"
#include "support/graph_support.h"
#include "support/temp_dir.h"

namespace {

using namespace kvr;
using namespace entrain;

std::string modelPath() { return std::string(KVR_SOURCE_DIR) + "/models/en/acoustic.raw"; }

// The committed file's records.
class EnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = kvrSessionCreate();
    list_ = kvrObjRead(session_, modelPath().c_str());
    ASSERT_NE(list_, nullptr) << kvrGetLastError(session_);
    for (const ObjListNode* n = list_; n; n = n->next) {
      const char* type = Obj_typeName(n->handle->type);
      if (!std::strcmp(type, "nn/descript3")) names_ = static_cast<const nn_descript3*>(n->handle->record);
      if (!std::strcmp(type, "nn/cnnC")) net_ = static_cast<const nn_cnnC*>(n->handle->record);
      if (!std::strcmp(type, "mfccdd/iconstant5"))
        constants_ = static_cast<const mfccdd_iconstant5*>(n->handle->record);
    }
    ASSERT_NE(names_, nullptr);
    ASSERT_NE(net_, nullptr);
    ASSERT_NE(constants_, nullptr);
  }
  void TearDown() override {
    objListDestroy(session_, list_);
    kvrSessionDestroy(session_);
  }
  std::string phoneName(std::uint16_t p) const { return Descript3_unitName(names_, names_->phones[p].nameOffset); }
  std::string modelName(std::uint32_t m) const { return Descript3_modelName(names_, m); }

  kvrSession_t* session_ = nullptr;
  ObjListNode* list_ = nullptr;
  const nn_descript3* names_ = nullptr;
  const nn_cnnC* net_ = nullptr;
  const mfccdd_iconstant5* constants_ = nullptr;
};

TEST_F(EnModel, LoadsAsARecogniserWithTheInventory) {
  kvrRecog_t* recog = kvrRecogCreateFromFile(session_, modelPath().c_str(), 250, 65535, 1);
  ASSERT_NE(recog, nullptr) << kvrGetLastError(session_);
  kvrRecogDestroy(recog);

  char reason[256] = "";
  EXPECT_TRUE(Descript3_validate(names_, reason, sizeof reason)) << reason;
  EXPECT_EQ(net_->dims[0], 40);
  EXPECT_LE(net_->dims[1], 513);
  EXPECT_EQ(net_->dims[2], names_->nBase);
  EXPECT_EQ(names_->nBase, enOutputCount());
  EXPECT_EQ(names_->nTied, 0);
  ASSERT_EQ(names_->nExtra, 3);
  EXPECT_EQ(phoneName(names_->defaultPhone), ".pau");

  const std::vector<std::string> phones = enPhoneNames();
  ASSERT_EQ(names_->nPhones, phones.size() + 3);
  for (std::size_t p = 0; p < phones.size(); ++p) EXPECT_EQ(phoneName(static_cast<std::uint16_t>(p)), phones[p]);
  // The extra phones last, one per extra model, in this order.
  const char* extras[3] = {".garbage", ".any", ".nota"};
  for (std::uint16_t k = 0; k < 3; ++k) {
    const std::uint16_t p = static_cast<std::uint16_t>(names_->nPhones - 3 + k);
    const std::uint16_t m = static_cast<std::uint16_t>(names_->nBase + k);
    EXPECT_EQ(phoneName(p), extras[k]);
    EXPECT_EQ(names_->phones[p].midModel, m);
    EXPECT_EQ(modelName(m), extras[k]);
  }

  // Three-part phones: first parts "-L:" and last parts "-R:" in every
  // context; stressed vowels on their unstressed form's models; "." a short
  // stretch of the pause's middle model. Durations are percentiles, so the
  // minimum lies below the maximum.
  for (std::size_t p = 0; p < phones.size(); ++p) {
    const nn_triphone& t = names_->phones[p];
    SCOPED_TRACE(phones[p]);
    EXPECT_LT(t.minDur, t.maxDur);
    if (phones[p] == ".") {
      EXPECT_EQ(t.nLeft + t.nRight, 0);
      EXPECT_EQ(modelName(t.midModel), ".pau");
      EXPECT_EQ(t.minDur, 10);
      EXPECT_EQ(t.maxDur, 60);
      continue;
    }
    const EnPhone& c = kEnPhones[enPhoneIndex(phones[p])];
    EXPECT_EQ(modelName(t.midModel), c.name);
    if (c.parts == 3) {
      ASSERT_EQ(t.nLeft, names_->nPhones);
      ASSERT_EQ(t.nRight, names_->nPhones);
      for (std::uint16_t k = 0; k < t.nLeft; ++k) {
        EXPECT_EQ(modelName(t.leftModels[k]), std::string(c.name) + "-L:");
        EXPECT_EQ(modelName(t.rightModels[k]), std::string(c.name) + "-R:");
      }
    } else {
      EXPECT_EQ(t.nLeft + t.nRight, 0);
    }
  }
}

// The phone graph of a pronunciation, or a failure with the builder's text.
struct Built {
  usearch_graph5* graph = nullptr;
  ErrorStatus status{};
  ~Built() { graph_destroy(graph); }
};

TEST_F(EnModel, EveryPhoneIsAVowelExactlyWhereTheEngineListsSayIt) {
  for (const std::string& name : enPhoneNames()) {
    SCOPED_TRACE(name);
    Built b;
    b.graph = buildWord((". " + name + " .").c_str(), "w", names_, 0, &b.status);
    ASSERT_NE(b.graph, nullptr);
    ASSERT_EQ(b.status.code, 0) << b.status.text;
    const nn_descript3* list[1] = {names_};
    int vowels = 0;
    for (std::uint32_t i = 0; i < b.graph->nodeCount; ++i)
      if (b.graph->nodes[i].flags & kNodePhone) vowels += isVowelPhone(b.graph, list, 1, i);
    const std::uint32_t c = enPhoneIndex(name);
    const bool vowel = c != kNoPhone && kEnPhones[c].vowel;
    EXPECT_EQ(vowels, vowel ? 1 : 0);
    EXPECT_EQ(beginsWithVowelName(name.c_str()), vowel);
  }
  // The consonants that the plosive, speaker-ignore and trimming lists name.
  for (const char* c : {"b", "d", "g", "k", "p", "t", "f", "v", "s", "z", "h", "T", "D"})
    EXPECT_NE(enPhoneIndex(c), kNoPhone) << c;
  // No "2" forms: secondary stress is not modelled.
  for (const std::string& name : enPhoneNames()) EXPECT_NE(name.back(), '2') << name;
}

TEST_F(EnModel, EveryPhoneExpandsIntoItsParts) {
  const std::vector<std::string> phones = enPhoneNames();
  const auto boundary = static_cast<std::uint32_t>(phones.size() - 1);  // "."
  ASSERT_EQ(phones[boundary], ".");
  for (std::uint32_t p = 0; p < phones.size(); ++p) {
    SCOPED_TRACE(phones[p]);
    // ". X ." as a phone graph: X between two boundaries keeps all its parts.
    std::vector<kvrtest::NodeInit> nodes;
    for (std::uint32_t id : {boundary, p, boundary}) {
      kvrtest::NodeInit n = kvrtest::phoneNode(id);
      n.minDur = names_->phones[id].minDur;
      n.maxDur = names_->phones[id].maxDur;
      nodes.push_back(n);
    }
    Built b;
    b.graph = kvrtest::buildGraphFromArcs(nodes, {0}, {2}, {{0, 1}, {1, 2}});
    const std::set<std::string> expected = kvrtest::expectedStateSequences(b.graph, names_, 8);
    const nn_descript3* list[1] = {names_};
    applyAcousticModel(b.graph, list, 1, 0, &b.status);
    ASSERT_EQ(b.status.code, 0) << b.status.text;
    const std::set<std::string> got = kvrtest::stateSequences(b.graph, names_, 12);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), 1u);
    const std::uint32_t c = enPhoneIndex(phones[p]);
    const std::size_t parts = c == kNoPhone ? 1 : kEnPhones[c].parts;
    // One state per part, and one for each boundary.
    EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin()->begin(), got.begin()->end(), ' ')) + 1, parts + 2)
        << *got.begin();
  }
}

TEST_F(EnModel, DemoPronunciationsBuild) {
  // The time grammar's words and the special words.
  const char* prons[] = {
      ". oU . k l A1 k .", ". eI1 . E1 m .", ". p i1 . E1 m .", ". w ^1 n .",  ". t u1 .",
      ". T 9 i1 .",        ". f >1 9 .",     ". f aI1 v .",     ". s I1 k s .", ". s E1 . v ix n .",
      ". eI1 t .",         ". n aI1 n .",    ". t E1 n .",      ". I . l E1 . v ix n .",
      ". t w E1 l v .",    ". n u1 n .",     ". m I1 d . n aI t .", ". T 3r1 . t i .",
      ". .pau .",          ". .any .",       ". .nota .",
  };
  for (const char* p : prons) {
    SCOPED_TRACE(p);
    Built b;
    b.graph = buildWord(p, "w", names_, 0, &b.status);
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.status.code, 0) << b.status.text;
  }
}

TEST(EnCorpus, SynthesisTimesThePhonesOfTheText) {
  Utterance u;
  std::string why;
  ASSERT_TRUE(synthesise("hey computer", "en-us", 170, 50, &u, &why)) << why;
  ASSERT_FALSE(u.phones.empty());
  EXPECT_EQ(u.words, 2u);
  // The spans tile the samples in order.
  EXPECT_EQ(u.phones.front().start, 0u);
  EXPECT_EQ(u.phones.back().end, u.samples.size());
  std::string spoken;
  for (std::size_t i = 0; i < u.phones.size(); ++i) {
    EXPECT_LT(u.phones[i].start, u.phones[i].end);
    if (i) {
      EXPECT_EQ(u.phones[i].start, u.phones[i - 1].end);
    }
    if (u.phones[i].phone != enPauIndex()) spoken += std::string(spoken.empty() ? "" : " ") + kEnPhones[u.phones[i].phone].name;
  }
  EXPECT_EQ(spoken, "h eI k @ m p j u t 3r");
  // Speech where the phones are, silence around them.
  const PhoneSpan& eI = u.phones[2];
  ASSERT_EQ(std::string(kEnPhones[eI.phone].name), "eI");
  double loud = 0.0;
  for (std::uint64_t i = eI.start; i < eI.end; ++i) loud += std::abs(u.samples[i]);
  EXPECT_GT(loud / static_cast<double>(eI.end - eI.start), 300.0);
  EXPECT_FALSE(synthesise("hello", "no-such-voice", 170, 50, &u, &why));
}

// Zero crossings per sample over the phone spans of one class, which grow
// with the frequencies of the sound.
double crossings(const Utterance& u, const char* phone) {
  std::uint64_t n = 0, cross = 0;
  for (const PhoneSpan& p : u.phones) {
    if (std::string(kEnPhones[p.phone].name) != phone) continue;
    for (std::uint64_t i = p.start + 1; i < p.end; ++i) cross += (u.samples[i - 1] < 0) != (u.samples[i] < 0);
    n += p.end - p.start;
  }
  return n ? static_cast<double>(cross) / static_cast<double>(n) : 0.0;
}

// A frequency warp raises every frequency of the voice by its factor, and
// the tempo with them; the phones stay.
TEST(EnCorpus, WarpScalesFrequenciesAndTheTempoWithThem) {
  const auto phones = [](const Utterance& u) {
    std::string s;
    for (const PhoneSpan& p : u.phones) s += std::string(kEnPhones[p.phone].name) + " ";
    return s;
  };
  std::string why;
  Utterance plain, up, down;
  const char* text = "a day away in the rain";
  ASSERT_TRUE(synthesise(text, "en-us", 160, 50, &plain, &why)) << why;
  ASSERT_TRUE(synthesise(text, "en-us", 160, 50, &up, &why, 1.2)) << why;
  ASSERT_TRUE(synthesise(text, "en-us", 160, 50, &down, &why, 0.88)) << why;
  const double base = crossings(plain, "eI");
  ASSERT_GT(base, 0.0);
  for (const auto& [u, warp] : {std::pair{&up, 1.2}, std::pair{&down, 0.88}}) {
    SCOPED_TRACE(warp);
    EXPECT_EQ(phones(*u), phones(plain));
    EXPECT_EQ(u->phones.back().end, u->samples.size());
    EXPECT_NEAR(static_cast<double>(u->samples.size()) / static_cast<double>(plain.samples.size()), 1.0 / warp,
                0.01);
    EXPECT_NEAR(crossings(*u, "eI") / base, warp, 0.08);
  }
}

// Every variant of the voice list is spoken, espeak-ng's and our own
// (tools/en/variants); one that cannot be found is refused rather than
// spoken in the base voice.
TEST(EnCorpus, EveryListedVariantIsSpokenAndAMissingOneRefused) {
  VoiceList v;
  std::string why;
  ASSERT_TRUE(readVoiceList(voiceListPath(), &v, &why)) << why;
  Utterance u;
  for (const auto* set : {&v.trainVariants, &v.heldOutVariants, &v.whisperVariants})
    for (const std::string& x : *set) EXPECT_TRUE(synthesise("day", "en-us+" + x, 170, 50, &u, &why)) << x << ": " << why;
  EXPECT_FALSE(synthesise("day", "en-us+no-such-variant", 170, 50, &u, &why));
  EXPECT_NE(why.find("unknown voice"), std::string::npos) << why;
  // child2 raises every formant by half: its vowel crosses zero far more
  // often than the base voice's.
  Utterance adult, child;
  ASSERT_TRUE(synthesise("a day away in the rain", "en-us", 160, 50, &adult, &why)) << why;
  ASSERT_TRUE(synthesise("a day away in the rain", "en-us+child2", 160, 50, &child, &why)) << why;
  ASSERT_GT(crossings(adult, "eI"), 0.0);
  EXPECT_GT(crossings(child, "eI") / crossings(adult, "eI"), 1.3);
}

TEST(EnCorpus, FramesTakeThePartUnderTheirCentre) {
  // 1 s of silence labelled ".pau" [0, 3200), "s" [3200, 4800), ".pau" after.
  const std::uint32_t s = enPhoneIndex("s");
  Utterance u;
  u.samples.assign(16000, 0);
  u.phones = {{enPauIndex(), 0, 3200}, {s, 3200, 4800}, {enPauIndex(), 4800, 16000}};
  kvr::mfccdd_iconstant5* fe = makeFrontEnd();
  ASSERT_NE(fe, nullptr);
  Frames f;
  addFrames(f, fe, u, 2);
  kvr::Mfcc_destroyConstants(fe);
  ASSERT_GE(f.count(), 40u);
  EXPECT_EQ(f.features.size(), f.count() * 39);
  // Frame v is centred on sample 160 v + 200: frames 19 .. 28 lie in "s",
  // ten frames in thirds of 4, 3 and 3; frames whose centre is within 320
  // samples of a boundary are marked.
  for (std::uint32_t v = 15; v < 33; ++v) {
    SCOPED_TRACE(v);
    const bool inS = v >= 19 && v <= 28;
    EXPECT_EQ(f.classes[v], inS ? s : enPauIndex());
    if (inS) {
      EXPECT_EQ(f.outputs[v], enOutputOf(s, v <= 22 ? 0 : v <= 25 ? 1 : 2));
    }
    EXPECT_EQ(f.nearBoundary[v], (v >= 17 && v <= 20) || (v >= 27 && v <= 30) ? 1 : 0);
  }
}

TEST(EnVoiceList, CommittedListKeepsItsSetsApart) {
  VoiceList v;
  std::string why;
  ASSERT_TRUE(readVoiceList(voiceListPath(), &v, &why)) << why;
  EXPECT_FALSE(v.heldOutVariants.empty());
  EXPECT_GE(v.training().size(), 100u);
  for (const std::string& a : v.anti) EXPECT_EQ(std::count(v.eval.begin(), v.eval.end(), a), 0) << a;
  // Both genders have training variants and held-out eval voices.
  std::size_t evalGender[2] = {0, 0}, trainGender[2] = {0, 0};
  for (const std::string& e : v.eval)
    if (const char g = v.gender(e)) ++evalGender[g == 'm' ? 0 : 1];
  for (const std::string& t : v.training())
    if (const char g = v.gender(t)) ++trainGender[g == 'm' ? 0 : 1];
  EXPECT_GE(std::min(evalGender[0], evalGender[1]), 3u);
  EXPECT_GE(std::min(trainGender[0], trainGender[1]), 20u);
  EXPECT_EQ(v.gender("en-us+m3"), 'm');
  EXPECT_EQ(v.gender("en-us+f2"), 'f');
  EXPECT_EQ(v.gender("en-us+klatt2"), 0);
  EXPECT_EQ(v.gender("en-us"), 0);

  // Lists that break the rules are refused.
  kvrtest::TempDir dir;
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"train-base en-us\ntrain-variant m1\nheldout-variant m1\neval en-us+m1\n", "trained and held out"},
      {"train-base en-us\nheldout-base en-us\neval en-us\n", "trained and held out"},
      {"train-base en-us\ntrain-variant m1\nheldout-variant m3\neval en-us+m1\n", "eval voice"},
      {"train-base en-us\nheldout-variant m3\nwhisper-variant whisper\neval en-us+whisper\n", "eval voice"},
      {"train-base en-us\nheldout-variant m3\neval en-us+m3\nanti en-us+m3\n", "anti voice"},
      {"train-base en-us\nheldout-variant m3\neval en-us+m3\nfavourite en-us\n", "unknown set"},
      {"train-base en-us\nheldout-variant m3\neval en-us+m3\nmale-variant m9\n", "gendered variant"},
      {"train-base en-us\nheldout-variant m3\neval en-us+m3\nmale-variant m3\nfemale-variant m3\n", "gendered variant"},
  };
  for (const auto& c : bad) {
    const std::string path = dir.path() + "/voices.txt";
    std::ofstream(path) << c.text;
    EXPECT_FALSE(readVoiceList(path, &v, &why)) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// Frame classification of synthesised streams in the held-out eval voices:
// a class is the phone without stress (parts count as one), the arg-max runs
// over all outputs, ".pau" frames and frames within two frames of a phone
// boundary are not scored.
struct Score {
  std::size_t scored = 0, right = 0;
  double share() const { return scored ? static_cast<double>(right) / static_cast<double>(scored) : 0.0; }
};

Score classify(const nn_cnnC* net, const Frames& f) {
  Score s;
  nn_cnn* rt = Nnet_createRuntime(net);
  std::vector<std::int16_t> out(net->dims[2]);
  for (std::size_t k = 0; k < f.count(); ++k) {
    if (f.classes[k] == enPauIndex() || f.nearBoundary[k]) continue;
    Nnet_forward(rt, &f.features[k * f.dim], out.data(), nullptr);
    const auto best = static_cast<std::uint32_t>(std::max_element(out.begin(), out.end()) - out.begin());
    ++s.scored;
    s.right += enClassOfOutput(best) == f.classes[k];
  }
  Nnet_destroyRuntime(rt);
  return s;
}

class EnModelLong : public EnModel {};

TEST_F(EnModelLong, ClassifiesHeldOutVoices) {
  VoiceList voices;
  std::string why;
  ASSERT_TRUE(readVoiceList(voiceListPath(), &voices, &why)) << why;
  const std::vector<std::string> lines = readLines(corpusPath());
  const std::vector<std::string> words = dictionaryWords();
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(words.empty());

  struct Case {
    const char* what;
    double snr;  // 0: clean
  };
  // The noisy conditions take pink noise and babble in turn, stream by stream.
  const Case cases[] = {{"clean", 0}, {"15 dB SNR (pink noise or babble)", 15}, {"5 dB SNR (pink noise or babble)", 5}};
  constexpr std::size_t kCases = sizeof cases / sizeof cases[0];
  std::vector<Frames> frames(kCases);
  std::vector<std::vector<std::int16_t>> babble;
  // Streams of a seed the trainer does not use, until the clean set holds
  // 50 000 scored speech frames.
  std::size_t speech = 0, streams = 0;
  for (std::uint32_t s = 0; speech < 50000; ++s, ++streams) {
    ASSERT_LT(s, 2000u) << "too few speech frames";
    kvrtest::tone::Random rng(kvrtest::tone::streamSeed(7, 20000000 + s));
    const std::string& voice = voices.eval[s % voices.eval.size()];
    Utterance clean;
    ASSERT_TRUE(randomStream(rng, voice, 6, lines, words, &clean, &why)) << why;
    const double level = rng.uniform(-40.0, -15.0);
    for (std::size_t c = 0; c < kCases; ++c) {
      Utterance u = clean;
      Condition cond;
      cond.levelDb = level;
      cond.noise = cases[c].snr == 0 ? Noise::kNone : s % 2 ? Noise::kBabble : Noise::kPink;
      cond.snrDb = cases[c].snr;
      ASSERT_TRUE(applyCondition(u, cond, babble, rng.next(), &why)) << why;
      addFrames(frames[c], constants_, u, 2);
    }
    speech = 0;
    for (std::size_t k = 0; k < frames[0].count(); ++k)
      speech += frames[0].classes[k] != enPauIndex() && !frames[0].nearBoundary[k];
    babble.push_back(clean.samples);
  }
  Score clean;
  for (std::size_t c = 0; c < kCases; ++c) {
    const Score s = classify(net_, frames[c]);
    std::printf("held-out voices, %s: %.2f %% of %zu speech frames right (%zu streams)\n", cases[c].what,
                100.0 * s.share(), s.scored, streams);
    if (c == 0) clean = s;
  }
  EXPECT_GE(clean.scored, 50000u);
  EXPECT_GE(clean.share(), 0.60);
}

}  // namespace
