// Writes the seed corpora of the fuzz targets that read container files:
// small files of random valid records, made with the library's own writer,
//   make-fuzz-seeds OUTDIR
// the acoustic-model seeds: the test builder's models and a copy of the
// tone task's model,
//   make-fuzz-seeds --model OUTDIR TONE_MODEL
// the pronunciation-file seeds: the test builder's sample file and a
// variant with every record kind the reader skips,
//   make-fuzz-seeds --pronun OUTDIR
// the phoneme-search seeds over the tone task's names object,
//   make-fuzz-seeds --phoneme OUTDIR TONE_MODEL
// the tune-file seeds: a tune object over a small spotting search with
// fields and spots, and the sync objects made from it, with and without a store,
//   make-fuzz-seeds --tune OUTDIR
// the speaker-file seeds: a speaker file with every part, a version-2
// one, a gender-model file and an anti-speaker file,
//   make-fuzz-seeds --speaker OUTDIR
// and the trigger-cache seeds: caches of hand-made users (with searches and
// an empty slot, one user of one recording, and no user),
//   make-fuzz-seeds --udtcache OUTDIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "acoustic/durtrie.h"
#include "support/model_builder.h"
#include "support/phoneme_support.h"
#include "support/phonrules_builder.h"
#include "support/random_records.h"
#include "support/search_builder.h"
#include "support/speaker_support.h"
#include "support/tone_model.h"
#include "support/udt_support.h"
#include "udt/tune_merge.h"
#include "udt/tune_object.h"
#include "udt/udt_object.h"

using namespace kvr;

namespace {

using kvrtest::ModelFile;

// The builder's plain model with a part added or changed: every record type
// and `raw` record the recogniser reads appears in at least one seed.
ModelFile withKeyedSettings() {
  ModelFile m = kvrtest::standardModel();
  m.keyedFloat("epqMin", {-3.5f});
  m.keyedS32("epqEnabled", {1});
  m.keyedS32("SVadjustMethod", {2});
  m.keyedFloat("SVadjust1", {-1000.0f});
  m.keyedFloat("SVadjust2", {0.5f});
  m.keyedFloat("paramAadjust4", {1.0f});
  return m;
}

ModelFile withWordLists() {
  ModelFile m = kvrtest::standardModel();
  m.raw(kvrtest::u16Bytes(2));
  m.raw(kvrtest::textBytes("hello\nworld\n"));
  m.raw(kvrtest::textBytes("h ah l ow\nw er l d\n"));
  return m;
}

ModelFile withDurationModel() {
  ModelFile m = kvrtest::standardModel();
  nn_durmodel* trie = PhoneTrie_create(m.recordAs<nn_descript3>(m.find("nn/descript3")));
  const std::uint16_t ids[] = {0, 1};
  PhoneTrie_insert(0, ids, 2, 10, 20, trie);
  m.add("nn/durmodel", trie);
  return m;
}

ModelFile at8kHz() {
  ModelFile m = kvrtest::standardModel();
  m.remove(m.find("mfccdd/iconstant5"));
  m.constants(kvrtest::makeTestConstants(8000));
  return m;
}

ModelFile twoAdaptationPhrases() {
  kvrtest::RtaOptions o;
  o.phrases = 2;
  o.speakerNets = false;
  o.targets = {1, 2};
  o.recordings = {0, 3};
  o.tags = "one\ntwo\n";
  return kvrtest::rtaModel(o);
}

int writeModelSeeds(const std::string& out, const char* toneModel) {
  const struct {
    const char* name;
    ModelFile (*make)();
  } seeds[] = {
      {"plain", [] { return kvrtest::standardModel(); }},
      {"keyed-settings", withKeyedSettings},
      {"word-lists", withWordLists},
      {"duration-model", withDurationModel},
      {"rate-8k", at8kHz},
      {"adaptation-one", [] { return kvrtest::rtaModel({}); }},
      {"adaptation-two", twoAdaptationPhrases},
      {"descript2", kvrtest::descript2Model},
  };
  for (const auto& seed : seeds) {
    const std::string path = out + "/" + seed.name + ".raw";
    if (!seed.make().write(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::copy_file(toneModel, out + "/tone.raw", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", toneModel, ec.message().c_str());
    return 1;
  }
  return 0;
}

// The sample file without its letter-to-sound model, with a second text
// normaliser, a rule set of an unknown kind and the record types the reader
// ignores.
ModelFile pronunWithSkippedRecords() {
  ModelFile f = kvrtest::samplePronunFile();
  f.remove(f.find("pronunx/constant4"));
  kvrtest::addSelector(f, 1).add("textnorm/regexpC4", kvrtest::makeRules({{"a", "b"}}));
  kvrtest::addSelector(f, 9).add("textnorm/regexpC4", kvrtest::makeRules({{"b", "c"}}));
  f.add("utterance/word", Obj_new<utterance_word>(nullptr));
  f.add("hts3/db", Obj_new<hts3_db>(nullptr));
  f.add("hts2/phonrules1", Obj_new<hts2_phonrules1>(nullptr));
  return f;
}

int writePronunSeeds(const std::string& out) {
  if (!kvrtest::samplePronunFile().write(out + "/sample.raw") ||
      !pronunWithSkippedRecords().write(out + "/skipped-records.raw")) {
    std::fprintf(stderr, "cannot write to %s\n", out.c_str());
    return 1;
  }
  return 0;
}

// Writes one tune record as a tune file.
bool writeTune(kvrSession_t* s, const TuneRecord* r, const std::string& path) {
  ObjListNode* head = DBNew<ObjListNode>();
  const bool ok = objListStart(s, &head->handle, "usearch/tuneC3", r) != 0 && kvrObjWrite(s, head, path.c_str()) == 0;
  objListDestroy(s, head);
  return ok;
}

int writeTuneSeeds(const std::string& out) {
  searchfC* search = kvrtest::oneStateWords({"hello", "world", "nota"}).build();
  FastSearch* d = initFastSearch(search, nullptr, 0, 0, 0, 1.0f, 1020.0f, 1023.0f, 0.5f, 0.6f);
  const char* phrases[] = {"hello", "nota world"};
  const std::int16_t levels[] = {-40, -20, 0};
  const std::uint16_t garbage[] = {0, 50};
  ErrorStatus st{};
  TuneStore* store = Tune_createFromSearch(d, 10240, 0, 2, phrases, 3, levels, 2, garbage, 65536, 1024, 4096,
                                           kTuneFlagDurations, &st);
  destroyFastSearch(d);
  destroyCompiledSearch(search);
  if (!store) return 1;
  // Fields with spots at both garbage levels: the phrases in their own
  // fields, two delay-separated groups in background data.
  struct Spot {
    std::uint16_t phrase, garbage;
    std::int16_t score;
    std::uint32_t frame;
  };
  const struct {
    std::uint16_t phrase;
    std::uint32_t frames;
    const char* name;
    std::vector<Spot> spots;
  } fields[] = {
      {0, 120, "iv1", {{0, 0, -5, 40}, {0, 1, -15, 41}}},
      {kTuneOov, 300, "oov1", {{0, 0, -30, 20}, {1, 0, -25, 22}, {0, 0, -10, 90}, {0, 1, -35, 95}}},
      {1, 80, "iv2", {{1, 0, -8, 30}, {1, 1, -12, 30}}},
  };
  for (const auto& f : fields) {
    Tune_addField(store, f.phrase, f.frames, f.name);
    for (std::uint16_t g = 0; g < 2; ++g) {
      Tune_beginPass(store, g);
      for (const Spot& sp : f.spots)
        if (sp.garbage == g) Tune_recordSpot(store, sp.phrase, g, sp.score, sp.frame, 12, 3, 900, 5);
    }
  }
  auto* r = Obj_new<TuneRecord>(nullptr);
  r->nStores = 1;
  r->store = store;
  r->delay = 50;
  r->scoreOffset = tuneScoreOffset(-10.0f);
  const TuneNameList words{&r->nWords, &r->wordOffsets, &r->wordPoolSize, &r->wordPool};
  tuneListAppend(words, "hello");
  std::uint16_t n = 0;
  const TuneNameList prons{&n, &r->pronunOffsets, &r->pronunPoolSize, &r->pronunPool};
  tuneListAppend(prons, ". h e l o .");
  for (const char* name : {"oov1", "iv2"}) tuneListAppend(tuneAddedList(r), name);
  tuneListAppend(tuneDeletedList(r), "gone");
  kvrSession_t* s = kvrSessionCreate();
  bool ok = writeTune(s, r, out + "/tune.raw");
  TuneRecord* sync = Tune_synch(r, nullptr, 0, &st);
  ok = ok && sync && writeTune(s, sync, out + "/sync.raw");
  Tune_free(sync);
  sync = Tune_synch(r, nullptr, 0, &st);  // nothing added since: no store
  ok = ok && sync && writeTune(s, sync, out + "/sync-no-store.raw");
  Tune_free(sync);
  Tune_free(r);
  kvrSessionDestroy(s);
  if (!ok) std::fprintf(stderr, "cannot write to %s\n", out.c_str());
  return ok ? 0 : 1;
}

// Speaker files as the saving call lays them out, built record by record.
int writeSpeakerSeeds(const std::string& out) {
  kvrSession_t* s = kvrSessionCreate();
  const auto text = [](ObjListBuilder& b, const char* t) {
    b.addRaw(reinterpret_cast<std::uint8_t*>(const_cast<char*>(t)), static_cast<std::uint32_t>(std::strlen(t) + 1));
  };
  std::int16_t values[80];
  for (int i = 0; i < 80; ++i) values[i] = static_cast<std::int16_t>(i * 37 - 900);
  speaker_speakerVecShort1 rec{};
  rec.numValues = 80;
  rec.values = values;
  rec.timestamp = 7;
  rec.score = -3;
  nn_cnnC* net = kvrtest::makeTestNet(40, 8, 12);
  bool ok = true;
  const auto write = [&](ObjListBuilder& b, const char* name) {
    ObjListNode* list = b.finish();
    ok = ok && list && kvrObjWrite(s, list, (out + "/" + name).c_str()) == 0;
    objListDestroy(s, list);
  };
  {
    ObjListBuilder b{s};
    for (const char* t : {"Quorvel v3.0", "2", "3", "1", "0.500000", "1", "3", "0", "0.000000"}) text(b, t);
    for (int i = 0; i < 3; ++i) b.add("speaker/speakerVecShort1", &rec);
    b.add("nn/cnnC", net);
    b.add("nn/cnnC", net);
    for (const char* t : {"2", "3", "5", "39"}) text(b, t);
    for (int i = 0; i < 39; ++i) text(b, i % 3 ? "1" : "65535");
    write(b, "speaker.raw");
  }
  {
    ObjListBuilder b{s};
    for (const char* t : {"Quorvel v2.0", "1", "2", "0", "1.000000"}) text(b, t);
    b.add("speaker/speakerVecShort1", &rec);
    for (const char* t : {"1", "4", "0"}) text(b, t);
    write(b, "version2.raw");
  }
  speaker_sfa1* gender = kvrtest::makeGenderModel();
  speaker_speakerAntiData2* anti = kvrtest::makeTestAntiData();
  {
    ObjListBuilder b{s};
    b.add("speaker/sfa1", gender);
    write(b, "gender.raw");
  }
  {
    ObjListBuilder b{s};
    b.add("speaker/speakerAntiData2", anti);
    write(b, "anti.raw");
  }
  Obj_destroy(s, &typeEntryOf<speaker_sfa1>(), gender);
  Obj_destroy(s, &typeEntryOf<speaker_speakerAntiData2>(), anti);
  Obj_destroy(s, &typeEntryOf<nn_cnnC>(), net);
  if (!ok) std::fprintf(stderr, "cannot write to %s: %s\n", out.c_str(), kvrGetLastError(s));
  kvrSessionDestroy(s);
  return ok ? 0 : 1;
}

int writePhonemeSeeds(const std::string& out, const char* toneModel) {
  kvrtest::tone::ModelFile model;
  std::string why;
  if (!model.read(toneModel, &why)) {
    std::fprintf(stderr, "cannot read %s: %s\n", toneModel, why.c_str());
    return 1;
  }
  kvrtest::PhonemeFileParts v1, v2, both, c12;
  v2.version1 = false;
  v2.version2 = true;
  both.version2 = true;
  both.param = 2500;
  c12 = v2;
  c12.layout = kvrtest::SearchLayout::kC12;
  const struct {
    const char* name;
    const kvrtest::PhonemeFileParts& parts;
  } seeds[] = {{"version1", v1}, {"version2", v2}, {"both-param", both}, {"search-c12", c12}};
  for (const auto& seed : seeds) {
    const std::string path = out + "/" + seed.name + ".raw";
    if (!kvrtest::phonemeSearchFile(model.names(), seed.parts).write(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

int writeUdtCacheSeeds(const std::string& out) {
  kvrSession_t* s = kvrSessionCreate();
  bool ok = true;
  const auto write = [&](std::initializer_list<speaker_userCache1*> users, std::uint16_t slots, const char* name) {
    UdtObject udt{};
    udt.userCache = DBAllocArray<speaker_userCache1*>(slots ? slots : 1);
    std::uint16_t i = 0;
    for (speaker_userCache1* u : users) udt.userCache[i++] = u;
    udt.numCachedUsers = slots;
    ObjListNode* list = udtCacheToObjects(s, &udt);
    ok = ok && list && kvrObjWrite(s, list, (out + "/" + name).c_str()) == 0;
    udtCacheListRelease(s, &udt, list);
    udtCacheFreeAll(&udt);
  };
  write({kvrtest::handMadeUser(100, 2, true), nullptr, kvrtest::handMadeUser(200, 1)}, 3, "three.raw");
  write({kvrtest::handMadeUser(7, 1)}, 1, "one.raw");
  write({}, 0, "none.raw");
  if (!ok) std::fprintf(stderr, "%s\n", kvrGetLastError(s));
  kvrSessionDestroy(s);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--model") == 0) return writeModelSeeds(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--pronun") == 0) return writePronunSeeds(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--phoneme") == 0) return writePhonemeSeeds(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--tune") == 0) return writeTuneSeeds(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--speaker") == 0) return writeSpeakerSeeds(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--udtcache") == 0) return writeUdtCacheSeeds(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: make-fuzz-seeds OUTDIR | make-fuzz-seeds --model OUTDIR TONE_MODEL | "
                 "make-fuzz-seeds --pronun OUTDIR | make-fuzz-seeds --phoneme OUTDIR TONE_MODEL | "
                 "make-fuzz-seeds --tune OUTDIR | make-fuzz-seeds --speaker OUTDIR | "
                 "make-fuzz-seeds --udtcache OUTDIR\n");
    return 2;
  }
  const std::string out = argv[1];
  kvrSession_t* s = kvrSessionCreate();
  std::mt19937 rng(2026);
  const char* groups[][4] = {
      {"oneint", "raw", "keyed/float", "keyed/s32"},
      {"nn/cnnC", "nn/descript3", "mfccdd/iconstant5", "raw"},
      {"usearch/searchfC14", "raw", "raw", nullptr},
      {"speaker/speaker6", "speaker/userCache1", nullptr, nullptr},
      {"usearch/tuneC3", nullptr, nullptr, nullptr},
      {"usearch/graph5", "wave", "ezvdet1", nullptr},
  };
  int k = 0;
  for (const auto& g : groups) {
    ObjListNode* head = DBNew<ObjListNode>();
    ObjListNode* tail = head;
    for (int i = 0; i < 4 && g[i]; ++i) {
      const TypeEntry* t = nullptr;
      if (Obj_findType(s, g[i], &t) != 0) return 1;
      kvrtest::RandomRecordOptions opt;
      opt.maxCount = 2;
      void* rec = kvrtest::makeRandomRecord(s, t, rng, opt);
      if (i == 0)
        objListStart(s, &head->handle, g[i], rec);
      else
        tail = objListAppend(s, tail, g[i], rec);
      Obj_destroy(s, t, rec);
    }
    const std::string path = out + "/seed" + std::to_string(k++) + ".raw";
    if (kvrObjWrite(s, head, path.c_str()) != 0) {
      std::fprintf(stderr, "%s\n", kvrGetLastError(s));
      return 1;
    }
    objListDestroy(s, head);
  }
  kvrSessionDestroy(s);
  return 0;
}
