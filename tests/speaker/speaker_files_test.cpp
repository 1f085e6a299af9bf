// Gender-model and anti-speaker files through the public calls on the tone
// recogniser: what is installed writes back the file's bytes, and every
// refused file leaves the documented state with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/objects.h"
#include "core/registry.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/base/speaker_free.h"
#include "support/model_builder.h"
#include "support/speaker_support.h"
#include "support/temp_dir.h"
#include "support/tone_run.h"

namespace {

using kvrtest::ModelFile;

struct SpeakerFiles : testing::Test {
  kvrtest::tone::ToneRun run;
  kvrtest::TempDir dir;
  kvrSession_t* s = nullptr;
  kvrRecog_t* r = nullptr;
  void SetUp() override {
    ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
    s = run.session();
    r = run.recog();
    ASSERT_EQ(kvrRecogInit(s, r, run.search(), RECOG_KEEP_WAVE_WORD_PHONEME), 1) << kvrGetLastError(s);
    ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << kvrGetLastError(s);
  }
  std::string error() const { return kvrGetLastError(s); }
  std::uint32_t namesCrc() const { return kvr::Descript3_speakerCrc(r->modelInfo->names); }
  std::string save(const std::string& name, const ModelFile& file) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(file.write(path));
    return path;
  }
  kvr::speaker_speakerAntiData2* antiFor(std::uint32_t crc) {
    kvr::speaker_speakerAntiData2* a = kvrtest::makeTestAntiData();
    a->namesCrc = crc;
    return a;
  }
};

// Bytes of a one-record file holding a copy of the record.
std::vector<unsigned char> bytesOf(const char* typeName, void* record) {
  ModelFile f;
  f.add(typeName, kvr::Obj_clone(nullptr, &kvr::Obj_typeOf(typeName), record));
  return f.bytes();
}

TEST_F(SpeakerFiles, GenderModelReadWritesBackTheSameBytesAndReplacesTheOldOne) {
  ModelFile first;
  first.add("speaker/sfa1", kvrtest::makeGenderModel(1.0f));
  ModelFile second;
  second.add("speaker/sfa1", kvrtest::makeGenderModel(9.25f)).antiData(antiFor(0));  // later records ignored
  ASSERT_EQ(kvrSpeakerReadGenderModel(s, r, save("g1", first).c_str()), 1) << error();
  ASSERT_EQ(kvrSpeakerReadGenderModel(s, r, save("g2", second).c_str()), 1) << error();
  EXPECT_EQ(r->speaker->numGender, 1);
  EXPECT_EQ(r->speaker->numAnti, 0);
  ModelFile expected;
  expected.add("speaker/sfa1", kvrtest::makeGenderModel(9.25f));
  EXPECT_EQ(bytesOf("speaker/sfa1", r->speaker->genderModel), expected.bytes());
}

TEST_F(SpeakerFiles, AntiSpeakerDataReadWritesBackTheSameBytes) {
  ModelFile f;
  f.antiData(antiFor(namesCrc()));
  ASSERT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, save("a", f).c_str()), 1) << error();
  EXPECT_EQ(r->speaker->numAnti, 1);
  EXPECT_EQ(bytesOf("speaker/speakerAntiData2", r->speaker->antiData), f.bytes());
}

// Each case starts from a speaker object holding a gender model and
// anti-speaker data; a refused gender file keeps the model, a refused
// anti-speaker file drops the data.
TEST_F(SpeakerFiles, RefusedFilesReportTheirReason) {
  ModelFile good;
  good.add("speaker/sfa1", kvrtest::makeGenderModel());
  const std::string goodGender = save("good-gender", good);
  ModelFile goodAnti;
  goodAnti.antiData(antiFor(namesCrc()));
  const std::string goodAntiPath = save("good-anti", goodAnti);

  ModelFile wrongFirst;
  wrongFirst.antiData(antiFor(namesCrc())).add("speaker/sfa1", kvrtest::makeGenderModel());
  const std::string wrongFirstPath = save("wrong-first", wrongFirst);
  ModelFile wrongAntiFirst;
  wrongAntiFirst.add("speaker/sfa1", kvrtest::makeGenderModel()).antiData(antiFor(namesCrc()));
  const std::string wrongAntiFirstPath = save("wrong-anti-first", wrongAntiFirst);
  ModelFile badGender;
  badGender.add("speaker/sfa1", kvrtest::makeGenderModel());
  badGender.recordAs<kvr::speaker_sfa1>(0)->baseDim = 40;  // more than a frame holds
  const std::string badGenderPath = save("bad-gender", badGender);
  ModelFile badAnti;
  badAnti.antiData(antiFor(namesCrc()));
  badAnti.recordAs<kvr::speaker_speakerAntiData2>(0)->entryLastVec[0] = 99;  // past the vectors
  const std::string badAntiPath = save("bad-anti", badAnti);
  ModelFile foreign;
  foreign.antiData(antiFor(namesCrc() + 1));
  const std::string foreignPath = save("foreign", foreign);
  std::vector<unsigned char> cut = kvrtest::readFile(goodGender);
  cut.resize(cut.size() - 3);
  const std::string cutGender = dir.file("cut-gender");
  kvrtest::writeFile(cutGender, cut);
  cut = kvrtest::readFile(goodAntiPath);
  cut.resize(cut.size() / 2);
  const std::string cutAnti = dir.file("cut-anti");
  kvrtest::writeFile(cutAnti, cut);

  enum Call { kGender, kAnti };
  struct Case {
    Call call;
    const char* path;  // NULL: no file name
    const char* message;
  };
  const Case cases[] = {
      {kGender, nullptr,
       "kvrSpeakerReadGenderModel failed: filename passed to kvrSpeakerReadGenderModel() is NULL\n"},
      {kGender, "missing", "kvrSpeakerReadGenderModel failed: unable to open gender-model file\n"},
      {kGender, cutGender.c_str(), "kvrSpeakerReadGenderModel failed: unable to open gender-model file\n"},
      {kGender, wrongFirstPath.c_str(), "kvrSpeakerReadGenderModel failed: unable to find correct object"},
      {kGender, badGenderPath.c_str(), "kvrSpeakerReadGenderModel failed: gender model is corrupt: "},
      {kAnti, nullptr, "kvrSpeakerReadAntiSpeakerData failed: filename passed to kvrSpeakerReadAntiData is NULL\n"},
      {kAnti, "missing", "kvrSpeakerReadAntiSpeakerData failed: unable to open anti-speaker data file"},
      {kAnti, cutAnti.c_str(), "kvrSpeakerReadAntiSpeakerData failed: unable to open anti-speaker data file"},
      {kAnti, wrongAntiFirstPath.c_str(), "kvrSpeakerReadAntiSpeakerData failed: unable to find correct object"},
      {kAnti, badAntiPath.c_str(), "kvrSpeakerReadAntiSpeakerData failed: anti-speaker data is corrupt: "},
      {kAnti, foreignPath.c_str(),
       "kvrSpeakerReadAntiSpeakerData failed: mismatch between recognizer acoustic model and anti-data model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(kvrSpeakerReadGenderModel(s, r, goodGender.c_str()), 1) << error();
    ASSERT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, goodAntiPath.c_str()), 1) << error();
    const std::string path = c.path && std::string(c.path) == "missing" ? dir.file("none") : (c.path ? c.path : "");
    const char* p = c.path ? path.c_str() : nullptr;
    const int rc = c.call == kGender ? kvrSpeakerReadGenderModel(s, r, p) : kvrSpeakerReadAntiSpeakerData(s, r, p);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error().rfind(c.message, 0), 0u) << error();
    if (c.call == kGender) {
      EXPECT_EQ(r->speaker->numGender, 1);
      EXPECT_EQ(bytesOf("speaker/sfa1", r->speaker->genderModel), good.bytes());
      EXPECT_EQ(r->speaker->numAnti, 1);
    } else {
      EXPECT_EQ(r->speaker->numAnti, 0);
      EXPECT_EQ(r->speaker->antiData, nullptr);
    }
  }
}

TEST_F(SpeakerFiles, CallsWithoutSpeakerObjectOrRecogniserAreRefused) {
  ModelFile g;
  g.add("speaker/sfa1", kvrtest::makeGenderModel());
  const std::string gp = save("g", g);
  ModelFile a;
  a.antiData(antiFor(namesCrc()));
  const std::string ap = save("a", a);
  EXPECT_EQ(kvrSpeakerReadGenderModel(nullptr, r, gp.c_str()), 0);
  EXPECT_EQ(kvrSpeakerReadGenderModel(s, nullptr, gp.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadGenderModel failed: recog object not found");
  EXPECT_EQ(kvrSpeakerReadAntiSpeakerData(s, nullptr, ap.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadAntiSpeakerData failed: recog object not found");
  kvr::Speaker_destroy(r->speaker);
  r->speaker = nullptr;
  EXPECT_EQ(kvrSpeakerReadGenderModel(s, r, gp.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadGenderModel failed: speaker object not yet initialized");
  EXPECT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, ap.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadAntiSpeakerData failed: speaker object not yet initialized");
}

}  // namespace
