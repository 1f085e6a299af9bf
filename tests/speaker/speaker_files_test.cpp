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
#include "speaker/featdb.h"
#include "speaker/netconvert.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/model_builder.h"
#include "support/speaker_support.h"
#include "support/temp_dir.h"
#include "support/tone_recog_test.h"

namespace {

using kvrtest::ModelFile;

struct SpeakerFiles : kvrtest::ToneRecogTest {
  kvrtest::TempDir dir;
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function, so the wrapper is
    // needed to stop here before s and r are used.
    ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
    ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << kvrGetLastError(s);
  }
  // Anti-speaker data is accepted only when its namesCrc equals this value for the recogniser's
  // names, so tests derive it at run time and add 1 to get a mismatch.
  std::uint32_t namesCrc() const { return kvr::Descript3_speakerCrc(r->modelInfo->names); }
  std::string save(const std::string& name, const ModelFile& file) {
    const std::string path = dir.file(name);
    // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
    // function that returns a string. The same holds for saved() below.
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
  // The file object gets a clone, so the installed record stays with the speaker object. The
  // result is a complete one-record file and can be compared directly with the bytes of the file
  // that was read.
  f.add(typeName, kvr::Obj_clone(nullptr, &kvr::Obj_typeOf(typeName), record));
  return f.bytes();
}

TEST_F(SpeakerFiles, GenderModelReadWritesBackTheSameBytesAndReplacesTheOldOne) {
  ModelFile first;
  first.add("speaker/sfa1", kvrtest::makeGenderModel(1.0f));
  ModelFile second;
  // The trailing anti-speaker record has a checksum of 0 and would be easy to notice if it were
  // installed; numAnti staying 0 shows that only the first record is used.
  second.add("speaker/sfa1", kvrtest::makeGenderModel(9.25f)).antiData(antiFor(0));  // later records ignored
  ASSERT_EQ(kvrSpeakerReadGenderModel(s, r, save("g1", first).c_str()), 1) << error();
  ASSERT_EQ(kvrSpeakerReadGenderModel(s, r, save("g2", second).c_str()), 1) << error();
  EXPECT_EQ(r->speaker->numGender, 1);
  EXPECT_EQ(r->speaker->numAnti, 0);
  // A new one-record file is built for the comparison because second also holds the anti-speaker
  // record, so its bytes could not match.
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
  // The right kind of record is present but comes second. The refusal shows that the reader looks
  // at the first record and does not search on.
  wrongFirst.antiData(antiFor(namesCrc())).add("speaker/sfa1", kvrtest::makeGenderModel());
  const std::string wrongFirstPath = save("wrong-first", wrongFirst);
  ModelFile wrongAntiFirst;
  wrongAntiFirst.add("speaker/sfa1", kvrtest::makeGenderModel()).antiData(antiFor(namesCrc()));
  const std::string wrongAntiFirstPath = save("wrong-anti-first", wrongAntiFirst);
  ModelFile badGender;
  badGender.add("speaker/sfa1", kvrtest::makeGenderModel());
  // The record is changed after it has been added, so the file itself is well formed and the
  // reader gets as far as checking the contents.
  badGender.recordAs<kvr::speaker_sfa1>(0)->baseDim = 40;  // more than a frame holds
  const std::string badGenderPath = save("bad-gender", badGender);
  ModelFile badAnti;
  badAnti.antiData(antiFor(namesCrc()));
  badAnti.recordAs<kvr::speaker_speakerAntiData2>(0)->entryLastVec[0] = 99;  // past the vectors
  const std::string badAntiPath = save("bad-anti", badAnti);
  ModelFile foreign;
  // Apart from the checksum this is the same data as the good file, so the refusal can only come
  // from the comparison with the recogniser's names.
  foreign.antiData(antiFor(namesCrc() + 1));
  const std::string foreignPath = save("foreign", foreign);
  std::vector<unsigned char> cut = kvrtest::readFile(goodGender);
  // Losing three bytes at the end is enough for the whole file to be refused, with the same
  // message as for a file that does not exist.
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
    // Both good files are installed again for each case, because a refused anti-speaker read drops
    // the data and would leave the next case with a different starting state.
    ASSERT_EQ(kvrSpeakerReadGenderModel(s, r, goodGender.c_str()), 1) << error();
    ASSERT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, goodAntiPath.c_str()), 1) << error();
    // The word "missing" stands for a path in the temporary directory that is never written. The
    // string is kept in a local variable because p points into it during the call.
    const std::string path = c.path && std::string(c.path) == "missing" ? dir.file("none") : (c.path ? c.path : "");
    const char* p = c.path ? path.c_str() : nullptr;
    const int rc = c.call == kGender ? kvrSpeakerReadGenderModel(s, r, p) : kvrSpeakerReadAntiSpeakerData(s, r, p);
    EXPECT_EQ(rc, 0);
    // With start position 0, rfind can match only at the beginning, so this is a prefix test. The
    // "corrupt" messages end in a colon and a space, and the reason that follows is not compared.
    EXPECT_EQ(error().rfind(c.message, 0), 0u) << error();
    if (c.call == kGender) {
      EXPECT_EQ(r->speaker->numGender, 1);
      EXPECT_EQ(bytesOf("speaker/sfa1", r->speaker->genderModel), good.bytes());
      // A refused gender file must leave the other part alone as well, so the anti-speaker data is
      // still installed.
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
  // Without a session there is nowhere to read an error text from, so only the return value is
  // checked.
  EXPECT_EQ(kvrSpeakerReadGenderModel(nullptr, r, gp.c_str()), 0);
  EXPECT_EQ(kvrSpeakerReadGenderModel(s, nullptr, gp.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadGenderModel failed: recog object not found");
  EXPECT_EQ(kvrSpeakerReadAntiSpeakerData(s, nullptr, ap.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadAntiSpeakerData failed: recog object not found");
  kvr::Speaker_destroy(r->speaker);
  // The pointer has to be cleared by hand after the destroy; the calls below then find no speaker
  // object instead of a freed one.
  r->speaker = nullptr;
  EXPECT_EQ(kvrSpeakerReadGenderModel(s, r, gp.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadGenderModel failed: speaker object not yet initialized");
  EXPECT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, ap.c_str()), 0);
  EXPECT_EQ(error(), "kvrSpeakerReadAntiSpeakerData failed: speaker object not yet initialized");
}

// A text record as the speaker file holds it (with its NUL).
kvrtest::ByteVec textBytes(const std::string& t) {
  kvrtest::ByteVec b(t.begin(), t.end());
  // The terminator is part of the record, so "0" becomes two bytes, the digit and a zero byte.
  b.push_back(0);
  return b;
}

struct SpeakerFile : SpeakerFiles {
  // A recording of `frames` rows of (category, 39 values), values from seed.
  static void addRecording(kvr::speaker_spkrSubject2& sub, std::uint32_t frames, std::int16_t seed) {
    // Each row takes 40 numbers, the category and 39 values, so three frames give 120 and the
    // length is a multiple of 40, as the reader demands.
    std::vector<std::int16_t> v(frames * 40);
    // The category column is filled by the same formula. For seed 1 the row starts with -169 and
    // -162. The sum is computed as std::size_t and wraps for negative results; the cast to 16 bits
    // brings the small number back.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(seed * 31 + i * 7 - 200);
    // Growing the array may move it, so references to earlier recordings must not be kept across
    // this call.
    sub.recordings = static_cast<kvr::speaker_speakerVecShort1*>(
        kvr::DBRealloc(sub.recordings, (sub.numFiles + 1) * sizeof(kvr::speaker_speakerVecShort1)));
    kvr::speaker_speakerVecShort1& rec = sub.recordings[sub.numFiles++];
    // The new slot comes from a reallocation, so it is cleared before the fields are set; a field
    // not assigned below then has a known value.
    rec = {};
    rec.numValues = static_cast<std::uint32_t>(v.size());
    rec.values = kvr::DBDupArray(v.data(), v.size());
    rec.timestamp = 1000 + seed;
    rec.score = static_cast<std::int16_t>(-seed);
  }
  // Finds the subject or adds it first. The index is looked up again after adding, since the
  // earlier search gave none. The reference points into the subjects array, so fetch it anew after
  // anything that may add a subject.
  kvr::speaker_spkrSubject2& subject(std::uint16_t id) {
    if (kvr::Speaker_findSubjectIdx(r->speaker, id) == kvr::kNoSubject) kvr::Speaker_addSubject(r->speaker, id);
    return r->speaker->subjects[kvr::Speaker_findSubjectIdx(r->speaker, id)];
  }
  // Subject 1 with everything a speaker file carries, and its partner.
  void fillSubject() {
    kvr::speaker_spkrSubject2& sub = subject(1);
    addRecording(sub, 3, 1);
    addRecording(sub, 1, 2);
    sub.net = kvr::Speaker_cloneCnn(r->modelInfo->net);
    // One changed weight tells the subject's network apart from the recogniser's, and from the
    // unchanged clone stored in ubm. The round-trip test checks for the 17.
    sub.net->weights[0] = 17;
    sub.numNets = 1;
    sub.adapted = 1;
    sub.ubm = kvr::Speaker_cloneCnn(r->modelInfo->net);
    sub.numUbm = 1;
    sub.useAdapted = 1;
    sub.storedValue = 2.5f;
    sub.numIgnoredCats = 2;
    sub.ignoredCats = kvr::DBAllocArray<std::uint16_t>(2);
    sub.ignoredCats[0] = 3;
    sub.ignoredCats[1] = 5;
    sub.featMaskLen = 39;
    sub.featMask = kvr::DBAllocArray<std::uint8_t>(39);
    // The mask begins 255, 1, 0, 255, 0, 1, so it mixes zero, one and the largest byte value, and
    // a reader that reduced entries to 0 or 1 would be noticed.
    for (int i = 0; i < 39; ++i) sub.featMask[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : i % 2);
    // A subject's partner has its id plus 32767, so subject 1 goes with 32768. This comes last
    // because adding the partner may move the array that sub refers to.
    addRecording(subject(32768), 2, 9);
  }
  std::vector<unsigned char> saved(std::uint16_t id, std::uint16_t flags, const std::string& name) {
    const std::string path = dir.file(name);
    EXPECT_EQ(kvrSpeakerSaveToFile(s, r, id, path.c_str(), flags), 1) << error();
    return kvrtest::readFile(path);
  }
};

TEST_F(SpeakerFile, SaveReadSaveGivesTheSameBytesForEveryFlagSet) {
  fillSubject();
  std::uint16_t next = 100;
  for (const std::uint16_t flags : {0, 2, 4, 8, 2 | 4, 4 | 8, 2 | 4 | 8}) {
    SCOPED_TRACE(flags);
    // The flag is part of the saved header. Left at 0 after the previous read, it would make the
    // first file differ from the second, which is saved from the subject just read and has the
    // flag set.
    subject(1).useAdapted = 1;  // the read before took it over
    const std::vector<unsigned char> first = saved(1, flags, "first");
    // Each round reads into a new id, because an id already in use is refused when the last
    // argument is 0. Seven flag sets use 100 to 106.
    const std::uint16_t id = next++;
    ASSERT_EQ(kvrSpeakerReadFromFile(s, r, id, dir.file("first").c_str(), flags, 0), 1) << error();
    EXPECT_EQ(saved(id, flags, "second"), first);
  }
  // The copy with every part matches the subject field for field.
  const kvr::speaker_spkrSubject2& copy = subject(next - 1);
  const kvr::speaker_spkrSubject2& orig = subject(1);
  EXPECT_EQ(copy.maxFiles, orig.maxFiles);
  EXPECT_EQ(copy.useAdapted, 1);
  EXPECT_EQ(copy.storedValue, 2.5f);
  ASSERT_EQ(copy.numFiles, 2u);
  EXPECT_EQ(copy.recordings[1].timestamp, 1002);
  EXPECT_EQ(copy.featMask[0], 255);
  EXPECT_EQ(copy.ignoredCats[1], 5);
  EXPECT_EQ(copy.net->weights[0], 17);
  EXPECT_EQ(copy.numUbm, 1);
  EXPECT_EQ(subject(static_cast<std::uint16_t>(next - 1 + 32767)).numFiles, 1u);
  // Only the subject read last scores with its own network.
  EXPECT_EQ(subject(1).useAdapted, 0);
  EXPECT_EQ(subject(next - 2).useAdapted, 0);
}

TEST_F(SpeakerFile, MissingPartnerIsWrittenAsEmptyWithAWarning) {
  subject(2).storedValue = 1.0f;
  // The capture has to exist before the save, or the warning would be missed.
  kvrtest::LogCapture log;
  const std::vector<unsigned char> got = saved(2, 4 | 8, "f");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Warning: no anti-speaker data found; ignoring\n"});
  ModelFile expected;
  // After the version, four texts describe the subject: recording count, limit, use flag and
  // stored value with six decimals. Four more describe the partner. The existing subject without
  // recordings is written with count 0, whereas the absent partner gets 32767 and a limit of 0.
  for (const char* t : {"Quorvel v3.0", "0", "3", "0", "1.000000", "32767", "0", "0", "0.000000"})
    expected.raw(textBytes(t));
  EXPECT_EQ(got, expected.bytes());
}

TEST_F(SpeakerFile, FiveRecordHeaderOfVersionTwoFilesIsReadAndSavedAsVersionThree) {
  ModelFile old;
  // This header has the version and the subject's four texts but none for a partner, so the
  // recording follows directly. The use flag 65535 is expected to come back as 127.
  for (const char* t : {"Quorvel v2.0", "1", "4", "65535", "1.500000"}) old.raw(textBytes(t));
  auto* rec = kvr::DBNew<kvr::speaker_speakerVecShort1>();
  rec->numValues = 40;
  rec->values = kvr::DBAllocArray<std::int16_t>(40);
  rec->values[1] = 99;
  rec->timestamp = 5;
  old.add("speaker/speakerVecShort1", rec);
  for (const char* t : {"0", "0"}) old.raw(textBytes(t));
  kvrtest::LogCapture log;
  ASSERT_EQ(kvrSpeakerReadFromFile(s, r, 4, save("old", old).c_str(), 4 | 8, 0), 1) << error();
  EXPECT_TRUE(log.texts().empty());
  const kvr::speaker_spkrSubject2& sub = subject(4);
  EXPECT_EQ(sub.maxFiles, 4u);
  EXPECT_EQ(sub.useAdapted, 127);
  EXPECT_EQ(sub.storedValue, 1.5f);
  ASSERT_EQ(sub.numFiles, 1u);
  EXPECT_EQ(sub.recordings[0].values[1], 99);
  ModelFile expected;
  // The partner is now written with count 0 and limit 3, not with the 32767 of an absent partner,
  // so the read is expected to have created an empty one.
  for (const char* t : {"Quorvel v3.0", "1", "4", "127", "1.500000", "0", "3", "0", "0.000000"})
    expected.raw(textBytes(t));
  auto* copy = kvr::DBNew<kvr::speaker_speakerVecShort1>();
  *copy = sub.recordings[0];
  // The struct assignment copied the pointer, so the values are duplicated to keep the file
  // object's record apart from the one in the speaker object.
  copy->values = kvr::DBDupArray(sub.recordings[0].values, 40);
  expected.add("speaker/speakerVecShort1", copy);
  EXPECT_EQ(saved(4, 4 | 8, "new"), expected.bytes());
}

TEST_F(SpeakerFile, FileWithoutRecordingsReadWithDataWarnsAndSucceeds) {
  subject(1);
  saved(1, 0, "f");
  kvrtest::LogCapture log;
  // The final argument 1 lets the read replace subject 1, which already exists; with 0 the same
  // situation is refused, as the next test shows. Finding no recordings is only a warning, so the
  // call still returns 1.
  ASSERT_EQ(kvrSpeakerReadFromFile(s, r, 1, dir.file("f").c_str(), 4, 1), 1) << error();
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Warning: file contains no data, but SPEAKER_READ_DATA is set.\n"});
}

TEST_F(SpeakerFile, RefusedSavesAndReadsReportTheirReason) {
  fillSubject();
  saved(1, 2 | 4, "good");
  const std::vector<unsigned char> good = kvrtest::readFile(dir.file("good"));
  std::vector<unsigned char> cut(good.begin(), good.end() - 5);
  kvrtest::writeFile(dir.file("cut"), cut);
  // A file whose header says "no recordings" but that holds one.
  ModelFile noCount;
  // A count of 32767 in the first header group means no recordings, which contradicts the
  // recording record added below.
  for (const char* t : {"Quorvel v3.0", "32767", "3", "0", "0.000000", "32767", "0", "0", "0.000000"})
    noCount.raw(textBytes(t));
  auto* rec = kvr::DBNew<kvr::speaker_speakerVecShort1>();
  rec->numValues = 40;
  rec->values = kvr::DBAllocArray<std::int16_t>(40);
  noCount.add("speaker/speakerVecShort1", rec);
  save("nocount", noCount);
  // A recording that is not whole rows.
  ModelFile ragged;
  for (const char* t : {"Quorvel v3.0", "1", "3", "0", "0.000000", "32767", "0", "0", "0.000000"})
    ragged.raw(textBytes(t));
  auto* bad = kvr::DBNew<kvr::speaker_speakerVecShort1>();
  // 41 numbers are one full row of 40 and one left over.
  bad->numValues = 41;
  bad->values = kvr::DBAllocArray<std::int16_t>(41);
  ragged.add("speaker/speakerVecShort1", bad);
  save("ragged", ragged);
  // Networks that do not fit the recogniser's: other hidden units, more weights.
  const kvr::nn_cnnC* own = r->modelInfo->net;
  // Only the middle dimension differs, so a check of the input and output sizes alone would accept
  // this network.
  kvr::nn_cnnC* otherShape = kvrtest::makeTestNet(own->dims[0], own->dims[1] + 1, own->dims[2]);
  {
    ModelFile f;
    for (const char* t : {"Quorvel v3.0", "32767", "3", "0", "0.000000", "32767", "0", "0", "0.000000"})
      f.raw(textBytes(t));
    f.net(otherShape);
    save("shape", f);
  }
  {
    ModelFile f;
    for (const char* t : {"Quorvel v3.0", "32767", "3", "0", "0.000000", "32767", "0", "0", "0.000000"})
      f.raw(textBytes(t));
    // The first network fits, so reading goes on to the second one, the UBM, and the refusal names
    // that one.
    f.net(kvr::Speaker_cloneCnn(own));
    kvr::nn_cnnC* big = kvr::Speaker_cloneCnn(own);
    // The byte count is raised first because the next lines use it both as the new size and to
    // find the added byte. The dimensions stay as they were, so only the weight size gives the
    // misfit away.
    big->numWeightBytes += 1;
    big->weights = static_cast<std::int8_t*>(kvr::DBRealloc(big->weights, big->numWeightBytes));
    big->weights[big->numWeightBytes - 1] = 0;
    f.net(big);
    save("bigubm", f);
  }
  {
    ModelFile f;
    // The texts after the header describe a mask of length 2 with the entries 1 and 1, while a
    // frame has 39 values.
    for (const char* t : {"Quorvel v3.0", "32767", "3", "0", "0.000000", "32767", "0", "0", "0.000000", "0", "2",
                          "1", "1"})
      f.raw(textBytes(t));
    save("mask", f);
  }
  // Subject 3 gets a UBM but no network of its own, a combination that saving must refuse.
  kvr::speaker_spkrSubject2& ubmOnly = subject(3);
  ubmOnly.ubm = kvr::Speaker_cloneCnn(own);
  ubmOnly.numUbm = 1;

  struct Case {
    bool save;
    std::uint16_t id;
    const char* file;  // NULL: no file name
    std::uint16_t flags;
    const char* message;
  };
  const Case cases[] = {
      {true, 1, nullptr, 0, "kvrSpeakerSaveToFile failed: filename passed to kvrSpeakerSaveToFile is NULL\n"},
      {true, 77, "x", 0, "kvrSpeakerSaveToFile failed: can't find speaker ID"},
      {true, 3, "x", 0, "kvrSpeakerSaveToFile failed: internal error: found speaker UBM but not speaker acoustic model"},
      {true, 1, "no-dir/x", 0, "kvrSpeakerSaveToFile failed: failed to write data to file"},
      {false, 50, nullptr, 0, "kvrSpeakerReadFromFile failed: filename passed to kvrSpeakerReadFromFile is NULL\n"},
      {false, 50, "missing", 0, "kvrSpeakerReadFromFile failed: unable to open speaker file\n"},
      {false, 50, "cut", 0, "kvrSpeakerReadFromFile failed: unable to open speaker file\n"},
      {false, 1, "good", 0, "kvrSpeakerReadFromFile failed: speaker ID already exists in speaker object"},
      {false, 51, "nocount", 4,
       "kvrSpeakerReadFromFile failed: internal error: raw file contains data vector, but numRec=0"},
      {false, 52, "ragged", 4, "kvrSpeakerReadFromFile failed: recording does not fit the feature size"},
      {false, 53, "shape", 2,
       "kvrSpeakerReadFromFile failed: current acoustic model not compatible with speaker acoustic model"},
      {false, 54, "bigubm", 2,
       "kvrSpeakerReadFromFile failed: current acoustic model not compatible with speaker UBM model"},
      {false, 55, "mask", 2, "kvrSpeakerReadFromFile failed: feature mask does not fit the feature size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = c.file ? dir.file(c.file) : "";
    const char* p = c.file ? path.c_str() : nullptr;
    const int rc = c.save ? kvrSpeakerSaveToFile(s, r, c.id, p, c.flags) : kvrSpeakerReadFromFile(s, r, c.id, p, c.flags, 0);
    EXPECT_EQ(rc, 0);
    // Messages are compared in full here, including the line break that some of them end with.
    EXPECT_EQ(error(), c.message);
  }
  // Read without the nets bit, a misfit network is skipped.
  EXPECT_EQ(kvrSpeakerReadFromFile(s, r, 60, dir.file("shape").c_str(), 0, 0), 1) << error();
  // The same file was refused above with flag 2, so the bit decides whether the network is looked
  // at, and without it the subject ends up with none.
  EXPECT_EQ(subject(60).numNets, 0);
}


// kvrSpeakerCreateFromFile on the tone recogniser, which has no speaker object yet.
struct SpeakerFromFile : kvrtest::ToneRecogTest {
  kvrtest::TempDir dir;
  std::string save(const std::string& name, const ModelFile& file) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(file.write(path));
    return path;
  }
  kvr::speaker_speakerAntiData2* anti(bool matching) {
    kvr::speaker_speakerAntiData2* a = kvrtest::makeTestAntiData();
    // Adding 1 is enough to make the checksum differ from the recogniser's while the rest of the
    // record stays valid.
    a->namesCrc = kvr::Descript3_speakerCrc(r->modelInfo->names) + (matching ? 0 : 1);
    return a;
  }
};

TEST_F(SpeakerFromFile, InstallsTheFilesAntiDataAndFeatureDatabaseUnderTheBackgroundSubject) {
  ModelFile f;
  f.add("speaker/sfa1", kvrtest::makeGenderModel(1.0f));  // ignored
  f.antiData(anti(true));
  f.add("speaker/speakerFeatsDB1", kvr::featsDB_create(r->modelInfo->names));
  // The argument 4 becomes the recording limit of the new speaker object, checked through
  // maxRecordings below.
  ASSERT_EQ(kvrSpeakerCreateFromFile(s, r, 4, save("c", f).c_str()), 1) << error();
  ASSERT_NE(r->speaker, nullptr);
  EXPECT_EQ(r->speaker->maxRecordings, 4u);
  EXPECT_NE(kvr::Speaker_findSubjectIdx(r->speaker, 65534), kvr::kNoSubject);
  EXPECT_EQ(r->speaker->numAnti, 1);
  EXPECT_EQ(r->speaker->numFeatDB, 1);
  EXPECT_EQ(r->speaker->numGender, 0);
  ModelFile antiOnly;
  antiOnly.antiData(anti(true));
  EXPECT_EQ(bytesOf("speaker/speakerAntiData2", r->speaker->antiData), antiOnly.bytes());
  ModelFile dbOnly;
  // A database newly created from the same names must serialise like the installed one, which
  // shows that reading it from the file changed nothing.
  dbOnly.add("speaker/speakerFeatsDB1", kvr::featsDB_create(r->modelInfo->names));
  EXPECT_EQ(bytesOf("speaker/speakerFeatsDB1", r->speaker->featDB), dbOnly.bytes());
}

TEST_F(SpeakerFromFile, RefusalsGiveTheirMessage) {
  ModelFile mismatch;
  mismatch.antiData(anti(false));
  const std::string mismatchPath = save("m", mismatch);
  const std::string missing = dir.file("absent");
  struct Case {
    const char* name;
    bool noRecog;
    const char* path;
    const char* message;
  };
  // The order matters. The mismatch is found after the speaker object has been created, and that
  // object stays attached to the recogniser, so the same call repeated is refused for a different
  // reason. The three cases before must leave the recogniser without one, or the mismatch case
  // would already get the last message.
  const Case cases[] = {
      {"no recogniser", true, mismatchPath.c_str(), "kvrSpeakerCreateFromFile failed: recog object not found"},
      {"no file name", false, nullptr,
       "kvrSpeakerCreateFromFile failed: filename passed to kvrSpeakerCreateFromFile is NULL\n"},
      {"unreadable file", false, missing.c_str(), "kvrSpeakerCreateFromFile failed: unable to open data file\n"},
      {"signature mismatch", false, mismatchPath.c_str(),
       "kvrSpeakerReadAntiSpeakerData failed: mismatch between recognizer acoustic model and anti-data model"},
      {"repeated after a refusal", false, mismatchPath.c_str(),
       "kvrSpeakerCreateFromFile failed: recognizer is already associated with a speaker object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvrSpeakerCreateFromFile(s, c.noRecog ? nullptr : r, 2, c.path), 0);
    EXPECT_EQ(error(), c.message);
  }
  EXPECT_EQ(kvrSpeakerCreateFromFile(nullptr, r, 2, mismatchPath.c_str()), 0);
}

}  // namespace
