// The public calls used as a careless caller uses them: handles destroyed in
// any order, one search shared by two recognisers, a double free, values no
// field can hold, NaN and infinities, NULL paths, oversized buffers, an
// utterance past the general decoder's last frame and an empty rule set.
// Each call sequence ends in the refusal text or in the right result, never
// in freed memory (the sanitizer build runs every sequence).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/container.h"
#include "core/objects.h"
#include "core/records.h"
#include "kvr.h"
#include "support/model_builder.h"
#include "support/phonrules_builder.h"
#include "support/temp_dir.h"
#include "support/tone_model.h"
#include "support/tone_pronun.h"
#include "support/tone_run.h"
#include "support/tone_task.h"

// The sanitizer reports a read of freed memory before the heap can.
#if defined(__SANITIZE_ADDRESS__)
#define MISUSE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MISUSE_UNDER_ASAN 1
#endif
#endif

namespace {

using namespace kvrtest::tone;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kPiece = 160;  // samples per pipe call: one 10 ms frame

// Handles that destroy themselves; release() hands a recogniser over to a
// test that destroys it at a chosen moment.
struct Recog {
  kvrRecog_t* p = nullptr;
  ~Recog() { kvrRecogDestroy(p); }
  kvrRecog_t* release() { return std::exchange(p, nullptr); }
};
struct Search {
  kvrSearch_t* p = nullptr;
  ~Search() { kvrSearchDestroy(p); }
};

// Three "abc" phrases among other items, over pink noise.
const Stream& threePhrases() {
  static const Stream stream = [] {
    Random rng(31);
    Scene scene = emptyScene(16000 * 9, Background::kPink, -45.0);
    std::uint32_t t = 8000;
    for (const char* text : {"abc", "cba", "abc", "bc", "abc"}) t = addItem(scene, rng, text, t, -18.0) + 9000;
    return renderScene(scene, 32);
  }();
  return stream;
}

// The samples of the first phrase with 150 ms on either side.
std::vector<std::int16_t> firstPhrase() {
  const Stream& stream = threePhrases();
  const Item& item = stream.scene.items[0];
  return std::vector<std::int16_t>(stream.samples.begin() + (item.start - 2400),
                                   stream.samples.begin() + (item.end + 2400));
}

// The committed model with one phone's longest duration shortened: the same
// layout under another names signature, so that every check but the
// signature's lets its searches through.
std::string writeOtherModel(const std::string& path) {
  kvrSession_t* s = kvrSessionCreate();
  kvrObjList_t* list = kvrObjRead(s, committedModelPath().c_str());
  kvrtest::ModelFile out;
  for (ObjListNode* n = list; n && n->handle; n = n->next) {
    const char* type = kvr::Obj_typeName(n->handle->type);
    void* record = kvr::ObjHandle_take(n->handle);
    if (std::strcmp(type, "nn/descript3") == 0) {
      auto* names = static_cast<kvr::nn_descript3*>(record);
      for (std::uint32_t i = 0; i < names->nPhones; ++i)
        if (names->phones[i].maxDur > names->phones[i].minDur + 1) {
          --names->phones[i].maxDur;
          break;
        }
    }
    out.add(type, record);
  }
  kvr::objListDestroy(s, list);
  kvrSessionDestroy(s);
  EXPECT_TRUE(out.write(path));
  return path;
}

class Misuse : public testing::Test {
 protected:
  ~Misuse() override { kvrSessionDestroy(s); }

  std::string error() const { return kvrGetLastError(s); }

  // A recogniser on the tone model (or the model at path), made for pipe
  // calls of up to bufferSamples.
  kvrRecog_t* makeRecog(const std::string& path = committedModelPath(), std::uint64_t bufferSamples = 4000,
                        std::uint8_t detector = 0) {
    kvrRecog_t* r = kvrRecogCreateFromFile(s, path.c_str(), bufferSamples, 0, detector);
    EXPECT_NE(r, nullptr) << error();
    return r;
  }
  kvrSearch_t* makeSearch(kvrRecog_t* r, const char* name = "spot-abc.raw", std::uint16_t nbest = 0) {
    kvrSearch_t* x = kvrSearchCreateFromFile(s, r, committedSearchPath(name).c_str(), nbest);
    EXPECT_NE(x, nullptr) << error();
    return x;
  }

  // After a pipe call that gave `state`: one more spot when it reported
  // "abc". False when the result cannot be read.
  bool countSpot(kvrRecog_t* r, std::uint16_t state, int* spots) {
    if (state != KVR_PIPE_RESULT) return true;
    float score = 0.0f;
    char* text = nullptr;
    if (kvrRecogResult(s, r, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1) return false;
    if (text && std::strcmp(text, "abc") == 0) ++*spots;
    return true;
  }
  // Pipes [from, to) of the samples in mode 2 and counts the spots; false
  // when a call fails.
  bool spot(kvrRecog_t* r, const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, int* spots) {
    for (std::size_t at = from; at < to; at += kPiece) {
      std::uint16_t state = 0;
      const std::size_t n = std::min<std::size_t>(kPiece, to - at);
      if (kvrRecogPipe(s, r, n, samples.data() + at, 2, &state) != 1 || !countSpot(r, state, spots)) return false;
    }
    return true;
  }
  // Pipes [from, to) and then flushes; false when a call fails.
  bool spotAndFlush(kvrRecog_t* r, const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to,
                    int* spots) {
    std::uint16_t state = 0;
    return spot(r, samples, from, to, spots) && kvrRecogPipeFlush(s, r, 2, &state) == 1 &&
           countSpot(r, state, spots);
  }
  // The best hypothesis of a general search over the samples (piped in mode
  // 2, then flushed); "" without one, "failed" when a call fails.
  std::string recognise(kvrRecog_t* r, const std::vector<std::int16_t>& samples) {
    std::uint16_t state = 0;
    if (kvrRecogReset(s, r) != 1) return "failed";
    for (std::size_t at = 0; at < samples.size(); at += kPiece)
      if (kvrRecogPipe(s, r, std::min<std::size_t>(kPiece, samples.size() - at), samples.data() + at, 2, &state) != 1)
        return "failed";
    if (kvrRecogPipeFlush(s, r, 2, &state) != 1) return "failed";
    float score = 0.0f;
    char* text = nullptr;
    if (kvrRecogResult(s, r, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1) return "failed";
    return text ? text : "";
  }
  int spotAll(kvrRecog_t* r, const std::vector<std::int16_t>& samples) {
    int spots = 0;
    EXPECT_TRUE(spotAndFlush(r, samples, 0, samples.size(), &spots)) << error();
    return spots;
  }

  kvrSession_t* s = kvrSessionCreate();
  kvrtest::TempDir dir;
};

// ---------------------------------------------------------------- lifetimes

// A search outlives the recogniser it was made for and serves another
// recogniser of the same model; one made for another model is refused.
TEST_F(Misuse, ASearchOutlivesItsRecogniserAndBindsOnlyToItsModel) {
  const Stream& stream = threePhrases();
  Search x;
  {
    Recog a{makeRecog()};
    x.p = makeSearch(a.p);
    ASSERT_EQ(kvrRecogInit(s, a.p, x.p, 0), 1) << error();
  }  // a destroyed while bound
  Recog b{makeRecog()};
  ASSERT_EQ(kvrRecogInit(s, b.p, x.p, 0), 1) << error();
  EXPECT_EQ(spotAll(b.p, stream.samples), 3);

  // The same for a general search, which recognises from the names objects.
  Search list;
  {
    Recog a{makeRecog()};
    list.p = makeSearch(a.p, "list-abc.raw", 3);
  }
  ASSERT_EQ(kvrRecogInit(s, b.p, list.p, 2), 1) << error();
  EXPECT_EQ(recognise(b.p, firstPhrase()), "abc");

  Recog other{makeRecog(writeOtherModel(dir.file("other.raw")))};
  for (kvrSearch_t* made : {x.p, list.p}) {
    ASSERT_EQ(kvrRecogInit(s, b.p, nullptr, 0), 1);  // made free for binding
    EXPECT_EQ(kvrRecogInit(s, other.p, made, 0), 0);
    EXPECT_EQ(error(), "kvrRecogInit failed: search made for another acoustic model");
    EXPECT_EQ(kvrSearchConfigSet(s, other.p, made, SEARCH_BEAM, 10.0f), 0);
    EXPECT_EQ(error(), "kvrSearchConfigure failed: search made for another acoustic model");
  }
  EXPECT_EQ(kvrPhrasespotConfigSet(s, other.p, x.p, PS_DELAY, 100.0f), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigure failed: search made for another acoustic model");
  // The refused recogniser is left without a search, and x still works.
  std::uint16_t state = 0;
  EXPECT_EQ(kvrRecogPipe(s, other.p, kPiece, stream.samples.data(), 2, &state), 0);
  EXPECT_EQ(error(), "kvrRecogPipe failed: no search object, sdet only");
  ASSERT_EQ(kvrRecogInit(s, b.p, x.p, 0), 1) << error();
  EXPECT_EQ(spotAll(b.p, stream.samples), 3);
}

// The utterance lives in the search's decoders: a search serves one
// recogniser at a time, and binding it to a second one is refused.
TEST_F(Misuse, ASearchServesOneRecogniserAtATime) {
  const std::vector<std::int16_t>& samples = threePhrases().samples;
  Recog a{makeRecog()}, b{makeRecog()};
  Search x{makeSearch(a.p)}, y{makeSearch(b.p)};
  ASSERT_EQ(kvrRecogInit(s, a.p, x.p, 0), 1) << error();
  EXPECT_EQ(kvrRecogInit(s, b.p, x.p, 0), 0);
  EXPECT_EQ(error(), "kvrRecogInit failed: search is bound to another recognizer");
  // Binding a to x again is no second binding.
  EXPECT_EQ(kvrRecogInit(s, a.p, x.p, 0), 1) << error();
  ASSERT_EQ(kvrRecogInit(s, b.p, y.p, 0), 1) << error();
  // The same audio through both, piece by piece in turn: each finds every phrase.
  int spotsA = 0, spotsB = 0;
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    const std::size_t to = std::min(samples.size(), at + kPiece);
    ASSERT_TRUE(spot(a.p, samples, at, to, &spotsA)) << error();
    ASSERT_TRUE(spot(b.p, samples, at, to, &spotsB)) << error();
  }
  for (kvrRecog_t* r : {a.p, b.p}) {
    std::uint16_t state = 0;
    ASSERT_EQ(kvrRecogPipeFlush(s, r, 2, &state), 1) << error();
    ASSERT_TRUE(countSpot(r, state, r == a.p ? &spotsA : &spotsB)) << error();
  }
  EXPECT_EQ(spotsA, 3);
  EXPECT_EQ(spotsB, 3);
  // Once a lets go of x, b may take it.
  ASSERT_EQ(kvrRecogInit(s, a.p, nullptr, 0), 1) << error();
  EXPECT_EQ(kvrRecogInit(s, b.p, x.p, 0), 1) << error();
}

// Destroying the bound search leaves its recogniser without a search, safe to
// reset, pipe, query and bind again; destroying the recogniser first leaves
// the search safe to destroy.
TEST_F(Misuse, DestroyingEitherSideOfABindingLeavesTheOtherSafe) {
  const std::vector<std::int16_t>& samples = threePhrases().samples;
  struct Case {
    const char* search;
    std::uint8_t mode;
  };
  for (const Case c : {Case{"spot-abc.raw", 0}, Case{"list-abc.raw", 3}}) {
    SCOPED_TRACE(c.search);
    Recog a{makeRecog()};
    kvrSearch_t* x = makeSearch(a.p, c.search);
    ASSERT_EQ(kvrRecogInit(s, a.p, x, c.mode), 1) << error();
    std::uint16_t state = 0;
    ASSERT_EQ(kvrRecogPipe(s, a.p, 4000, samples.data(), 2, &state), 1) << error();
    kvrSearchDestroy(x);
    EXPECT_EQ(kvrRecogReset(s, a.p), 1);
    EXPECT_EQ(kvrRecogPipe(s, a.p, kPiece, samples.data(), 2, &state), 0);
    EXPECT_EQ(error(), "kvrRecogPipe failed: no search object, sdet only");
    float score = 1.0f;
    char* text = nullptr;
    EXPECT_EQ(kvrRecogResult(s, a.p, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(kvrRecogConfigSet(s, a.p, REC_EARLYSTOP_NBEST, 1.0f), 0);
    Search y{makeSearch(a.p, c.search)};
    ASSERT_EQ(kvrRecogInit(s, a.p, y.p, c.mode), 1) << error();

    kvrRecogDestroy(a.release());  // y bound to a, destroyed afterwards
  }
}

// The heap keeps no list of its blocks: a second free is caught only while
// the block's header can still be read, and then ends the process.
TEST(MisuseDeathTest, ASecondFreeEndsTheProcess) {
#ifdef MISUSE_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer stops at the read of the freed header first";
#else
  for (const std::uint64_t size : {std::uint64_t{16}, std::uint64_t{2000}}) {
    SCOPED_TRACE(size);
    void* block = kvrMalloc(size);
    kvrFree(block);
    EXPECT_DEATH(kvrFree(block),
                 "DBPanic:\n [0-9]{8} [0-9:]{8} (Attempt to free already free\\(\\)ed pointer|Unknown heap pointer)");
  }
#endif
}

// ---------------------------------------------------------------- refusals

// Arguments outside what a call can use: refused with a text, nothing made or
// changed.
TEST_F(Misuse, ValuesOutsideTheirRangeAreRefused) {
  Recog r{makeRecog()};
  Search x{makeSearch(r.p)};
  const std::vector<std::int16_t>& samples = threePhrases().samples;
  struct Case {
    const char* what;
    std::function<int()> call;  // the call's result: 1 success, 0 failure
    const char* text;           // the refusal; NULL: accepted
  };
  std::uint16_t state = 99;
  const std::string wave = dir.file("out.wav");
  // 1 when a stub is made at that rate and reports it.
  const auto stubAt = [this](std::uint64_t rate) {
    kvrRecog_t* stub = kvrRecogCreateStub(s, rate);
    const int made = stub && kvrRecogGetSampleRate(s, stub) == rate ? 1 : 0;
    kvrRecogDestroy(stub);
    return made;
  };
  const char* word[] = {"abc"};
  const char* pronun[] = {"a b c"};
  const Case cases[] = {
      {"init mode 4", [&] { return kvrRecogInit(s, r.p, x.p, 4); }, nullptr},
      {"init mode 5", [&] { return kvrRecogInit(s, r.p, x.p, 5); }, "kvrRecogInit failed: mode must be 0..4"},
      {"init mode 9", [&] { return kvrRecogInit(s, r.p, x.p, 9); }, "kvrRecogInit failed: mode must be 0..4"},
      {"init mode 255", [&] { return kvrRecogInit(s, r.p, x.p, 255); }, "kvrRecogInit failed: mode must be 0..4"},
      {"init mode 0", [&] { return kvrRecogInit(s, r.p, x.p, 0); }, nullptr},
      {"pipe mode 3", [&] { return kvrRecogPipe(s, r.p, kPiece, samples.data(), 3, &state); },
       "kvrRecogPipe failed: speech detector not found."},
      {"pipe mode 4", [&] { return kvrRecogPipe(s, r.p, kPiece, samples.data(), 4, &state); },
       "kvrRecogPipe failed: mode must be 0..3"},
      {"pipe mode 7", [&] { return kvrRecogPipe(s, r.p, kPiece, samples.data(), 7, &state); },
       "kvrRecogPipe failed: mode must be 0..3"},
      {"pipe mode 255", [&] { return kvrRecogPipe(s, r.p, kPiece, samples.data(), 255, &state); },
       "kvrRecogPipe failed: mode must be 0..3"},
      {"wave at 16000 Hz", [&] { return kvrWaveSaveToFile(s, wave.c_str(), samples.data(), 100, 16000); }, nullptr},
      {"wave at 0 Hz", [&] { return kvrWaveSaveToFile(s, wave.c_str(), samples.data(), 100, 0); },
       "kvrWaveSaveToFile failed: sample rate out of range"},
      // 2^32 Hz, as a caller's 64-bit rate arrives in the 32-bit argument.
      {"wave at 2^32 Hz",
       [&] { return kvrWaveSaveToFile(s, wave.c_str(), samples.data(), 100, static_cast<std::uint32_t>(1ull << 32)); },
       "kvrWaveSaveToFile failed: sample rate out of range"},
      {"wave at 2^31 Hz", [&] { return kvrWaveSaveToFile(s, wave.c_str(), samples.data(), 100, 1u << 31); },
       "kvrWaveSaveToFile failed: sample rate out of range"},
      {"stub at 0 Hz", [&] { return stubAt(0); }, "kvrRecogCreateStub failed: sample rate must be 1..65535"},
      {"stub at 65536 Hz", [&] { return stubAt(65536); }, "kvrRecogCreateStub failed: sample rate must be 1..65535"},
      {"stub at 48000 Hz", [&] { return stubAt(48000); }, nullptr},
      {"grammar spotting 7",
       [&] {
         kvrSearch_t* g = kvrSearchCreateFromGrammar(s, r.p, nullptr, "g = abc;", word, pronun, 1, 0, 7);
         kvrSearchDestroy(g);
         return g ? 1 : 0;
       },
       "kvrSearchCreateFromGrammar failed: spotting must be 0 or 1"},
      {"grammar spotting 1",
       [&] {
         kvrSearch_t* g = kvrSearchCreateFromGrammar(s, r.p, nullptr, "g = abc;", word, pronun, 1, 0, 1);
         kvrSearchDestroy(g);
         return g ? 1 : 0;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrResetLastError(s);
    state = 99;
    EXPECT_EQ(c.call(), c.text ? 0 : 1);
    EXPECT_EQ(error(), c.text ? c.text : "");
    if (c.text && std::strstr(c.text, "kvrRecogPipe")) {
      EXPECT_EQ(state, 99) << "a refused pipe writes no state";
    }
  }
  // A refused init mode leaves the recogniser unbound, as every refused binding does.
  ASSERT_EQ(kvrRecogInit(s, r.p, x.p, 12), 0);
  EXPECT_EQ(kvrRecogPipe(s, r.p, kPiece, samples.data(), 2, &state), 0);
  EXPECT_EQ(error(), "kvrRecogPipe failed: no search object, sdet only");
}

// Speaker settings go into 16-bit fields: a key that checks its range
// refuses what its field cannot hold; the others keep the low bits.
TEST_F(Misuse, SpeakerSettingsAreNeverCutIntoAnotherValue) {
  Recog r{makeRecog()};
  Search x{makeSearch(r.p)};
  ASSERT_EQ(kvrRecogInit(s, r.p, x.p, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  ASSERT_EQ(kvrSpeakerInit(s, r.p, 1, 5), 1) << error();
  struct Case {
    std::uint32_t key;
    float value;
    const char* text;  // NULL: accepted
    float readBack;
  };
  const Case cases[] = {
      {SPEAKER_EPOCHS, 1e30f, "kvrSpeakerConfigSet failed: value must be <= 32767", 1},
      {SPEAKER_EPOCHS, 65536, "kvrSpeakerConfigSet failed: value must be <= 32767", 1},
      {SPEAKER_EPOCHS, 32768, "kvrSpeakerConfigSet failed: value must be <= 32767", 1},
      {SPEAKER_EPOCHS, 32767, nullptr, 32767},
      {SPEAKER_CROSS_EPOCHS, 40000, "kvrSpeakerConfigSet failed: value must be <= 32767", 1},
      {SPEAKER_FLOAT_TRAINER, 32768, "kvrSpeakerConfigSet failed: value must be <= 32767", 0},
      {SPEAKER_TRIGGER_LEARN_AMOUNT, 65536, "kvrSpeakerConfigSet failed: value must be <= 65535", 256},
      {SPEAKER_TRIGGER_LEARN_AMOUNT, 65535, nullptr, 65535},
      // Keys without a range keep the low bits.
      {SPEAKER_MAX_RECORDINGS, 65536, nullptr, 0},
      {SPEAKER_MAX_RECORDINGS, 65541, nullptr, 5},
      {SPEAKER_CROSS_LEARN_AMOUNT, 65537, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " value " << c.value);
    kvrResetLastError(s);
    EXPECT_EQ(kvrSpeakerConfigSet(s, r.p, 1, c.key, c.value), c.text ? 0 : 1);
    EXPECT_EQ(error(), c.text ? c.text : "");
    float v = 0.0f;
    ASSERT_EQ(kvrSpeakerConfigGet(s, r.p, 1, c.key, &v), 1);
    EXPECT_EQ(v, c.readBack);
  }
}

// Every configuration call refuses NaN and infinities and keeps the value it had.
TEST_F(Misuse, ConfigurationRefusesNaNAndInfinity) {
  Recog r{makeRecog(committedModelPath(), 4000, 1)};
  Search spotting{makeSearch(r.p)};
  Search list{kvrSearchCreateFromFile(s, r.p, committedSearchPath("list-abc.raw").c_str(), 1)};
  ASSERT_NE(list.p, nullptr) << error();
  ASSERT_EQ(kvrRecogInit(s, r.p, spotting.p, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  ASSERT_EQ(kvrSpeakerInit(s, r.p, 1, 5), 1) << error();
  struct Case {
    const char* what;
    std::function<int(float)> set;
    std::function<float()> get;
    const char* text;
  };
  const auto recogKey = [&](std::uint32_t key) {
    return Case{"", [&r, this, key](float v) { return kvrRecogConfigSet(s, r.p, key, v); },
                [&r, this, key] {
                  float v = 0.0f;
                  kvrRecogConfigGet(s, r.p, key, &v);
                  return v;
                },
                "kvrRecogConfigSet failed: value must be a finite number"};
  };
  const auto searchKey = [&](kvrSearch_t* x, std::uint32_t key) {
    return Case{"", [&r, this, x, key](float v) { return kvrSearchConfigSet(s, r.p, x, key, v); },
                [&r, this, x, key] {
                  float v = 0.0f;
                  kvrSearchConfigGet(s, r.p, x, key, &v);
                  return v;
                },
                "kvrSearchConfigSet failed: value must be a finite number"};
  };
  const auto spotKey = [&](std::uint32_t key) {
    return Case{"", [&r, &spotting, this, key](float v) { return kvrPhrasespotConfigSet(s, r.p, spotting.p, key, v); },
                [&r, &spotting, this, key] {
                  float v = 0.0f;
                  kvrPhrasespotConfigGet(s, r.p, spotting.p, key, &v);
                  return v;
                },
                "kvrPhrasespotConfigSet failed: value must be a finite number"};
  };
  const auto speakerKey = [&](std::uint32_t key) {
    return Case{"", [&r, this, key](float v) { return kvrSpeakerConfigSet(s, r.p, 1, key, v); },
                [&r, this, key] {
                  float v = 0.0f;
                  kvrSpeakerConfigGet(s, r.p, 1, key, &v);
                  return v;
                },
                "kvrSpeakerConfigSet failed: value must be a finite number"};
  };
  std::vector<Case> cases;
  for (std::uint32_t key : {REC_NO_SPEECH_TIMEOUT, REC_START_THRESHOLD, REC_BACKOFF, REC_FAST_LEVEL, REC_EPQ_MIN,
                            REC_SV_ADJUST1, REC_PARAMA_ADJUST2, REC_CHECK_SNR, REC_CHECK_POOR_RECORDINGS})
    cases.push_back(recogKey(key));
  for (std::uint32_t key : {SEARCH_ACTIVE_TARGET, SEARCH_BEAM, SEARCH_GARBAGE_WEIGHT, SEARCH_OVERSTAY})
    cases.push_back(searchKey(list.p, key));
  cases.push_back(searchKey(spotting.p, SEARCH_BEAM));
  for (std::uint32_t key : {PS_PARAM_A, PS_PARAM_B, PS_ABSBEAM, PS_DELAY, PS_OVERSTAY, PS_SEQ_BUFFER})
    cases.push_back(spotKey(key));
  for (std::uint32_t key : {SPEAKER_SPEED_ACCURACY, SPEAKER_TRIGGER_LEARN_AMOUNT, SPEAKER_ENROLL_TARGET_SNR,
                            SPEAKER_EPOCHS, SPEAKER_LEARNING_RATE, SPEAKER_EXPORT_VALUE})
    cases.push_back(speakerKey(key));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const float before = c.get();
    for (const float bad : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE(testing::Message() << "case " << i << " (" << c.text << ") value " << bad);
      kvrResetLastError(s);
      EXPECT_EQ(c.set(bad), 0);
      EXPECT_EQ(error(), c.text);
      const float after = c.get();
      EXPECT_TRUE(after == before || (std::isnan(after) && std::isnan(before))) << before << " became " << after;
    }
  }

  // The configure calls refuse a bad value whose bit is set, and only that.
  float beam = kNaN, overstay = kInf;
  EXPECT_EQ(kvrSearchConfigure(s, r.p, list.p, 2, nullptr, &beam, nullptr, nullptr, nullptr, &overstay), 0);
  EXPECT_EQ(error(), "kvrSearchConfigure failed: value must be a finite number");
  beam = 300.0f;
  EXPECT_EQ(kvrSearchConfigure(s, r.p, list.p, 2, nullptr, &beam, nullptr, nullptr, nullptr, &overstay), 1) << error();
  float delay = -kInf;
  EXPECT_EQ(kvrPhrasespotConfigure(s, r.p, spotting.p, 8, nullptr, nullptr, nullptr, &delay, nullptr), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigure failed: value must be a finite number");
  float timeout = kNaN, silence = 500.0f;
  kvrResetLastError(s);
  kvrRecogConfigure(s, r.p, 2 | 4, &timeout, &silence, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(error(), "kvrRecogConfigure failed: value must be a finite number");
  float got = 0.0f;
  ASSERT_EQ(kvrRecogConfigGet(s, r.p, REC_TRAILING_SILENCE, &got), 1);
  EXPECT_NE(got, 500.0f) << "a refused configure call sets nothing";

  // A list search whose beam was refused still recognises.
  ASSERT_EQ(kvrRecogInit(s, r.p, list.p, 2), 1) << error();
  EXPECT_EQ(kvrSearchConfigSet(s, r.p, list.p, SEARCH_BEAM, kNaN), 0);
  EXPECT_EQ(recognise(r.p, firstPhrase()), "abc");
}

// Failures that said nothing now give their reason.
TEST_F(Misuse, NullPathsAndHandlesGiveTheirReason) {
  Recog r{makeRecog()};
  Search x{makeSearch(r.p)};
  char** tags = nullptr;
  std::uint16_t count = 0;
  struct Case {
    const char* what;
    std::function<bool()> failed;
    const char* text;
  };
  const Case cases[] = {
      {"save to NULL", [&] { return kvrSearchSaveToFile(s, x.p, nullptr) == 0; },
       "kvrSearchSaveToFile failed: path must not be NULL"},
      {"read NULL", [&] { return kvrObjRead(s, nullptr) == nullptr; }, "kvrObjRead failed: path must not be NULL"},
      {"write NULL", [&] { return kvrObjWrite(s, nullptr, nullptr) == -1; },
       "kvrObjWrite failed: path must not be NULL"},
      {"tags of NULL", [&] { return kvrSearchTags(s, nullptr, &tags, &count) == 0; },
       "kvrSearchTags failed: recognizer must not be NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrResetLastError(s);
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(error(), c.text);
  }
}

// ---------------------------------------------------------------- pipe limits

// A refused oversized buffer has already been counted for clipping.
TEST_F(Misuse, ARefusedBufferStillCountsForClipping) {
  Recog r{makeRecog(committedModelPath(), 320, 1)};
  Search x{makeSearch(r.p)};
  ASSERT_EQ(kvrRecogInit(s, r.p, x.p, 0), 1) << error();
  const std::vector<std::int16_t> loud(4000, 32767), quiet(160, 100);
  std::uint16_t state = 0;
  EXPECT_EQ(kvrRecogPipe(s, r.p, loud.size(), loud.data(), 2, &state), 0);
  EXPECT_EQ(error(), "kvrRecogPipe failed: buffer exceeds maxbuf size");
  ASSERT_EQ(kvrRecogPipe(s, r.p, quiet.size(), quiet.data(), 2, &state), 1) << error();
  float percent = -1.0f;
  ASSERT_EQ(kvrRecogGetClipping(s, r.p, &percent), 1) << error();
  EXPECT_FLOAT_EQ(percent, 4000.0f * 100.0f / 4160.0f);
  ASSERT_EQ(kvrRecogReset(s, r.p), 1);
  ASSERT_EQ(kvrRecogGetClipping(s, r.p, &percent), 1);
  EXPECT_EQ(percent, 0.0f);
}

// The general decoder stops at frame 65535: the pipe then reports the end of
// the utterance (state 3) until the next reset, and the result is there.
// Eleven minutes of audio: a long test.
using MisuseLong = Misuse;
TEST_F(MisuseLong, AGeneralSearchEndsTheUtteranceAtItsLastFrame) {
  Recog r{makeRecog(committedModelPath(), 16000)};
  Search list{makeSearch(r.p, "list-abc.raw", 1)};
  ASSERT_EQ(kvrRecogInit(s, r.p, list.p, 0), 1) << error();
  std::vector<std::int16_t> second = firstPhrase();
  second.resize(16000);
  // 65535 frames of 10 ms decode the first 655.35 s; the front end holds a
  // few frames back, so the state changes in the call that carries 655.4 s.
  const std::uint32_t seconds = 660;
  std::uint32_t endedAt = 0;
  for (std::uint32_t t = 0; t < seconds; ++t) {
    std::uint16_t state = 0;
    ASSERT_EQ(kvrRecogPipe(s, r.p, second.size(), second.data(), 2, &state), 1) << error();
    if (state == KVR_PIPE_RESULT && endedAt == 0) endedAt = t + 1;
    if (endedAt) EXPECT_EQ(state, KVR_PIPE_RESULT) << "second " << t + 1;
    else EXPECT_EQ(state, KVR_PIPE_SPEECH) << "second " << t + 1;
  }
  EXPECT_EQ(endedAt, 656u);
  std::uint16_t untouched = 99;
  ASSERT_EQ(kvrRecogPipe(s, r.p, second.size(), second.data(), 0, &untouched), 1) << error();
  EXPECT_EQ(untouched, 99) << "mode 0 leaves the state as passed";
  float score = 0.0f;
  char* text = nullptr;
  EXPECT_EQ(kvrRecogResult(s, r.p, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1) << error();
  ASSERT_EQ(kvrRecogReset(s, r.p), 1);
  std::uint16_t state = 0;
  ASSERT_EQ(kvrRecogPipe(s, r.p, second.size(), second.data(), 2, &state), 1) << error();
  EXPECT_EQ(state, KVR_PIPE_SPEECH);
}

// ---------------------------------------------------------------- search building

// A pronunciation model whose phonology rule set has no rules and no phones
// builds the searches that a set whose rules are all off builds.
TEST_F(Misuse, AnEmptyRuleSetBuildsSearches) {
  kvrtest::ModelFile file = tonePronunFile();
  file.remove(file.find("usearch/phonrules"));
  kvrtest::PhonRuleEntries none;
  none.groups = {{"tone", {}}};
  file.add("usearch/phonrules", kvrtest::makePhonRules(none));
  ASSERT_TRUE(file.write(dir.file("empty.raw")));
  ASSERT_TRUE(tonePronunFile().write(dir.file("off.raw")));  // dialect 0 runs none of its rules
  Recog r{makeRecog()};
  const char* words[] = {"abc", "cba"};
  const char* phrases[] = {"abc"};
  std::vector<unsigned char> built[2][2];
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "empty set" : "rules off");
    pronuns_t* pronun = kvrPronunCreateFromFile(s, dir.file(k == 0 ? "empty.raw" : "off.raw").c_str(), 0);
    ASSERT_NE(pronun, nullptr) << error();
    Search list{kvrSearchCreateFromList(s, r.p, pronun, words, nullptr, 2, 1)};
    Search spotting{kvrPhrasespotCreateFromList(s, r.p, pronun, phrases, 1, nullptr, nullptr, 0, 0)};
    kvrPronunDestroy(pronun);
    ASSERT_NE(list.p, nullptr) << error();
    ASSERT_NE(spotting.p, nullptr) << error();
    for (int j = 0; j < 2; ++j) {
      const std::string path = dir.file("built.raw");
      ASSERT_EQ(kvrSearchSaveToFile(s, j == 0 ? list.p : spotting.p, path.c_str()), 1) << error();
      built[k][j] = kvrtest::readFile(path);
    }
    ASSERT_EQ(kvrRecogInit(s, r.p, list.p, 2), 1) << error();
    EXPECT_EQ(recognise(r.p, firstPhrase()), "abc");
  }
  EXPECT_EQ(built[0][0], built[1][0]) << "list search";
  EXPECT_EQ(built[0][1], built[1][1]) << "spotting search";
}

}  // namespace
