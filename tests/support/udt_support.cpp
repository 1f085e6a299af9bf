/*
 * Prepares what tests of the trigger object run on: its files in a temporary directory, user
 * records over given recordings, and a hand-filled cached user. The phoneme-search and speaker
 * files are both made from the names of the one tone model, so the three fit together. UdtTest
 * writes the files first, then opens a session and creates the object from their paths; teardown
 * destroys the object before its session.
 */
#include "support/udt_support.h"

#include <cstring>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/objects.h"
#include "core/registry.h"
#include "speaker/featdb.h"
#include "support/model_builder.h"
#include "core/heap.h"
#include "support/phoneme_support.h"
#include "support/search_builder.h"
#include "support/tone_model.h"

namespace kvrtest {

// Each step that fails puts its reason in *why and returns false at once, so why must point to a
// string.
bool UdtFiles::make(std::string* why) {
  model = tone::committedModelPath();
  phonemes = dir.file("phonemes.raw");
  speaker = dir.file("speaker.raw");
  model8k = dir.file("model8k.raw");
  // Only the path is formed; no step here creates the file.
  missing = dir.file("absent.raw");
  tone::ModelFile tone;
  if (!tone.read(model, why)) return false;
  if (!phonemeSearchFile(tone.names()).write(phonemes)) return *why = "phoneme-search file not written", false;
  ModelFile spk;
  kvr::speaker_speakerAntiData2* anti = makeTestAntiData();
  // The CRC comes from the same names object as the feature database below, which ties both
  // records to the tone model.
  anti->namesCrc = kvr::Descript3_speakerCrc(tone.names());
  spk.antiData(anti);
  spk.add("speaker/speakerFeatsDB1", kvr::featsDB_create(tone.names()));
  if (!spk.write(speaker)) return *why = "speaker file not written", false;

  // The tone model with its front-end constants swapped for 8 kHz ones.
  kvrSession_t* s = kvrSessionCreate();
  kvrObjList_t* list = kvrObjRead(s, model.c_str());
  bool swapped = false;
  for (ObjListNode* n = list; n; n = n->next) {
    if (std::strcmp(n->handle->type->name, "mfccdd/iconstant5") != 0) continue;
    // The old record is destroyed through its type before the handle is repointed, because the
    // handle is used here to reach it. The type stays, so the replacement must be a record of that
    // same type.
    kvr::Obj_destroy(s, n->handle->type, n->handle->record);
    n->handle->record = makeTestConstants(8000);
    swapped = true;
  }
  // Nothing is written unless a constants record was swapped. The result is kept in a flag so that
  // the list and session are released on success and failure alike.
  const bool written = swapped && kvrObjWrite(s, list, model8k.c_str()) == 0;
  kvrObjListDestroy(s, list);
  kvrSessionDestroy(s);
  if (!written) return *why = "8 kHz model not written", false;
  return true;
}

// Sample pointers refer to the audio member, not to the argument, so the recordings passed in may
// go away. Copying a UdtUsers would leave the copy pointing into the source's vectors.
UdtUsers::UdtUsers(const std::vector<std::vector<std::vector<std::int16_t>>>& recordings) : audio(recordings) {
  enrollments.resize(audio.size());
  users.resize(audio.size());
  for (std::size_t u = 0; u < audio.size(); ++u) {
    for (const auto& a : audio[u]) {
      udtEnrollment_t e{};
      e.samples = a.empty() ? nullptr : a.data();
      e.numSamples = a.size();
      enrollments[u].push_back(e);
    }
    users[u] = kvrUser_t{};
    users[u].userName = "user";
    users[u].numEnrollments = static_cast<std::uint16_t>(enrollments[u].size());
    // Taken only after the inner loop, since push_back can move the array while it grows.
    users[u].enrollments = enrollments[u].empty() ? nullptr : enrollments[u].data();
  }
}

kvr::speaker_userCache1* handMadeUser(std::uint32_t firstSignature, std::uint16_t enrollments, bool withSearch) {
  using namespace kvr;
  auto* u = DBNew<speaker_userCache1>();
  u->numEnrollments = enrollments;
  u->bestIdx = 0;
  u->enrollments = enrollments ? DBAllocArray<speaker_enrollCache1>(enrollments) : nullptr;
  u->settingsValid = 1;
  u->samplerate = 16000;
  u->paramE = 800.0f;
  u->paramF = 500.0f;
  u->paramG = 0.05f;
  u->phonemeRecSearchType = 1;
  u->sanitize = 5;
  u->popThresh = 10.0f;
  u->dbaFilter = 1;
  u->targetSNR = 20.0f;
  constexpr std::uint32_t kFrames = 10, kDim = 39;
  auto features = [](speaker_featCache1& f, bool info, std::uint16_t base) {
    f.numFrames = kFrames;
    f.featDim = kDim;
    f.numValues = kFrames * kDim;
    f.shape[0] = kFrames;
    f.shape[1] = kDim;
    f.values = DBAllocArray<std::uint16_t>(f.numValues);
    // A ramp that makes each position recognisable: with base 0, frame 0 starts at 0, frame 1 at
    // 273 and the last value is 2723. Clean and noisy features differ by 500 at every position.
    for (std::uint32_t i = 0; i < f.numValues; ++i) f.values[i] = static_cast<std::uint16_t>(base + 7 * i);
    f.rows = DBAllocArray<std::uint16_t*>(kFrames);
    // Rows point into the values block and own no memory themselves.
    for (std::uint32_t v = 0; v < kFrames; ++v) f.rows[v] = f.values + v * kDim;
    if (info) {
      f.numFrameInfo = kFrames;
      f.frameInfo = DBAllocArray<std::uint16_t>(kFrames);
      for (std::uint32_t v = 0; v < kFrames; ++v) f.frameInfo[v] = static_cast<std::uint16_t>(1000 + 100 * v);
    }
  };
  // The stored length counts the terminating zero, so "a b c" gives 6.
  auto text = [](const char* t, char** out, std::uint16_t* len) {
    *len = static_cast<std::uint16_t>(std::strlen(t) + 1);
    *out = DBDupArray(t, *len);
  };
  for (std::uint16_t k = 0; k < enrollments; ++k) {
    speaker_enrollCache1& e = u->enrollments[k];
    e.audioSignature = firstSignature + k;
    text("a b c", &e.pronun, &e.pronunLen);
    text(".pau a b c .pau", &e.sanitizedPronun, &e.sanitizedLen);
    e.vowelCount = 3;
    // Sample positions are frame numbers times 160: 320 is frame 2, 1280 is frame 8 and 1600 is 10
    // frames. Change them together.
    e.speechStart = 320;
    e.speechEnd = 1280;
    e.speechStartFrame = 2;
    e.speechEndFrame = 8;
    e.segmentLength = 1600;
    e.segmentFrames = kFrames;
    e.numFiltered = 4;
    e.filteredSamples = DBAllocArray<std::uint16_t>(4);
    // For the first enrollment these are 65535 down to 65532, values that a signed 16-bit read
    // would turn negative.
    for (std::uint16_t i = 0; i < 4; ++i) e.filteredSamples[i] = static_cast<std::uint16_t>(65535 - i - k);
    e.alignScore = static_cast<std::int16_t>(-40 - k);
    features(e.cleanFeats, true, static_cast<std::uint16_t>(k));
    features(e.noisyFeats, false, static_cast<std::uint16_t>(500 + k));
    e.clipRatio = 0.25f;
    e.clipMsec = 1.5f;
    speaker_segCache1& g = e.segments;
    g.numSegments = 3;
    g.segBegin = DBAllocArray<std::uint16_t>(3);
    g.segEnd = DBAllocArray<std::uint16_t>(3);
    g.segCat = DBAllocArray<std::uint16_t>(3);
    for (std::uint16_t i = 0; i < 3; ++i) {
      // Gives 2 to 4, 4 to 6 and 6 to 8: each segment begins where the previous one ends, and
      // together they span the speech frames.
      g.segBegin[i] = static_cast<std::uint16_t>(2 + 2 * i);
      g.segEnd[i] = static_cast<std::uint16_t>(4 + 2 * i);
      g.segCat[i] = i;
    }
    if (withSearch) {
      e.search = makeSearch(phonemeFileSearch());
      e.numSearches = 1;
    }
  }
  return u;
}

void UdtTest::SetUp() {
  std::string why;
  // A failed assertion leaves SetUp at once. TearDown still runs, and here it would get both
  // pointers as null.
  ASSERT_TRUE(files.make(&why)) << why;
  s = kvrSessionCreate();
  udt = kvrUdtCreate(s, files.model.c_str(), files.phonemes.c_str(), files.speaker.c_str(), 3, 16000);
  ASSERT_NE(udt, nullptr) << error();
}

void UdtTest::TearDown() {
  kvrUdtDestroy(udt);
  kvrSessionDestroy(s);
}

}  // namespace kvrtest
