// The public calls used as a careless caller uses them: handles destroyed in
// any order, one search shared by two recognisers, a double free, values no
// field can hold, NaN and infinities, NULL paths, oversized buffers, a
// utterance past the general decoder's last frame and an empty rule set.
// Each call sequence ends in the refusal text or in the right result, never
// in freed memory (the sanitizer build runs every sequence).
#include <gtest/gtest.h>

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

namespace {

using namespace kvrtest::tone;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kPiece = 160;  // samples per pipe call: one 10 ms frame

// Handles that destroy themselves; release() hands one over to a test that
// destroys it at a chosen moment.
struct Recog {
  kvrRecog_t* p = nullptr;
  ~Recog() { kvrRecogDestroy(p); }
  kvrRecog_t* release() { return std::exchange(p, nullptr); }
};
struct Search {
  kvrSearch_t* p = nullptr;
  ~Search() { kvrSearchDestroy(p); }
  kvrSearch_t* release() { return std::exchange(p, nullptr); }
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

  // Pipes [from, to) of the samples in mode 2 and counts the spots; false
  // when a call fails.
  bool spot(kvrRecog_t* r, const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, int* spots) {
    for (std::size_t at = from; at < to; at += kPiece) {
      std::uint16_t state = 0;
      const std::size_t n = std::min<std::size_t>(kPiece, to - at);
      if (kvrRecogPipe(s, r, n, samples.data() + at, 2, &state) != 1) return false;
      if (state != KVR_PIPE_RESULT) continue;
      float score = 0.0f;
      char* text = nullptr;
      if (kvrRecogResult(s, r, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1) return false;
      if (text && std::strcmp(text, "abc") == 0) ++*spots;
    }
    return true;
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
    EXPECT_TRUE(spot(r, samples, 0, samples.size(), &spots)) << error();
    std::uint16_t state = 0;
    EXPECT_EQ(kvrRecogPipeFlush(s, r, 2, &state), 1) << error();
    if (state == KVR_PIPE_RESULT) ++spots;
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
  // Binding a again, or to nothing and back, is no second binding.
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
    if (state == KVR_PIPE_RESULT) ++(r == a.p ? spotsA : spotsB);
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
      {"stub at 0 Hz",
       [&] {
         kvrRecog_t* stub = kvrRecogCreateStub(s, 0);
         kvrRecogDestroy(stub);
         return stub ? 1 : 0;
       },
       "kvrRecogCreateStub failed: sample rate must be 1..65535"},
      {"stub at 65536 Hz",
       [&] {
         kvrRecog_t* stub = kvrRecogCreateStub(s, 65536);
         kvrRecogDestroy(stub);
         return stub ? 1 : 0;
       },
       "kvrRecogCreateStub failed: sample rate must be 1..65535"},
      {"stub at 48000 Hz",
       [&] {
         kvrRecog_t* stub = kvrRecogCreateStub(s, 48000);
         const int rate = stub && kvrRecogGetSampleRate(s, stub) == 48000 ? 1 : 0;
         kvrRecogDestroy(stub);
         return rate;
       },
       nullptr},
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

}  // namespace
