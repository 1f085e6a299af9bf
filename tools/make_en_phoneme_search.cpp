// Makes the English phoneme search (models/en/phoneme-search.raw) for the
// English acoustic model: the phone loop of en_phoneloop.h as a version 2
// phoneme-recogniser model, with its companions in a phoneme-search file.
//
//   make-en-phoneme-search [--quick] [--seed N] [--model PATH] [--pronun PATH] --out PATH
//
// Steps:
//  1. Phone strings: espeak-ng's phonemes of every corpus line in every
//     training base voice of tools/en/voices.txt, and of random texts of
//     dictionary words (drawn from the seed, the base voices in turn), mapped
//     onto the inventory; their class bigrams are counted, each string
//     framed by pauses.
//  2. The loop over the model's names object (--model, by default the
//     committed models/en/acoustic.raw) with the settings below.
//  3. The file: a word-list search of the inventory's phones (each word one
//     phone between boundaries) made by the engine for the model (with the
//     pronunciation model --pronun, by default models/en/pronun.raw), the loop
//     (`phonerec/const2`), the model's names object and the parameter record
//     (5000, the engine's default, which version 2 keeps and does not use).
//     It is read back with kvrPhonemeSearchCreateFromFile and attached.
//
// The committed file is the full run with seed 1:
//   build/tools/make-en-phoneme-search --out models/en/phoneme-search.raw
// --quick counts a few texts, for CI to see that a seed gives the same bytes
// twice (and another seed other bytes).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/objects.h"
#include "core/registry.h"
#include "en_corpus.h"
#include "en_phoneloop.h"
#include "en_phones.h"
#include "kvr.h"
#include "recog/recog.h"
#include "support/model_builder.h"
#include "support/temp_dir.h"

using namespace entrain;

namespace {

// Chosen by decoding held-out voices outside the eval list (not the gate
// test's) with other values: around these the bigram weight and the penalty
// change the errors little; much smaller penalties delete phones, larger
// ones insert them.
constexpr PhoneLoopSettings kSettings{1.0, 0.01, 5.0};
constexpr std::uint16_t kParameter = 5000;

int usage() {
  std::fprintf(stderr,
               "usage: make-en-phoneme-search [--quick] [--seed N] [--model PATH] [--pronun PATH] --out PATH\n");
  return 2;
}

// The compiled search of the file: one of the inventory's phones.
bool phoneListSearch(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun, const std::string& dir,
                     kvrtest::ModelFile* file) {
  std::vector<std::string> words, prons;
  for (std::uint32_t c = 0; c + 1 < kEnPhoneCount; ++c) {
    words.emplace_back(kEnPhones[c].name);
    prons.push_back(std::string(". ") + kEnPhones[c].name + " .");
  }
  std::vector<const char*> w, p;
  for (std::size_t i = 0; i < words.size(); ++i) {
    w.push_back(words[i].c_str());
    p.push_back(prons[i].c_str());
  }
  kvrSearch_t* search =
      kvrSearchCreateFromList(session, recog, pronun, w.data(), p.data(), static_cast<std::uint16_t>(w.size()), 1);
  const std::string path = dir + "/phones.raw";
  const bool saved = search && kvrSearchSaveToFile(session, search, path.c_str());
  kvrSearchDestroy(search);
  ObjListNode* list = saved ? kvrObjRead(session, path.c_str()) : nullptr;
  if (!list) return false;
  bool found = false;
  for (ObjListNode* n = list; n; n = n->next)
    if (!found && std::strcmp(n->handle->type->name, "usearch/searchfC14") == 0) {
      file->add("usearch/searchfC14", kvr::ObjHandle_take(n->handle));
      found = true;
    }
  kvr::objListDestroy(session, list);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  MakerOptions o;
  o.paths = {{"--pronun", std::string(KVR_SOURCE_DIR) + "/models/en/pronun.raw"}};
  if (!parseMakerOptions(argc, argv, &o)) return usage();
  const bool quick = o.quick;
  const std::uint32_t seed = o.seed;
  const char* out = o.out.c_str();

  MakerStart start;
  if (!startMaker(o, &start)) return 1;
  const VoiceList& voices = start.voices;
  std::vector<std::string>& lines = start.lines;
  const std::vector<std::string>& words = start.words;
  kvrSession_t* session = start.session;
  kvrRecog_t* recog = start.recog;
  std::string why;
  if (quick) lines.resize(std::min<std::size_t>(lines.size(), 20));
  const std::uint32_t randomTexts = quick ? 20 : 5000;

  PhoneBigram bigram;
  std::vector<std::uint32_t> classes;
  std::uint64_t strings = 0, phones = 0;
  const auto count = [&](const std::string& text, const std::string& voice) {
    if (!textClasses(text, voice, &classes)) {
      std::fprintf(stderr, "a phoneme of \"%s\" (%s) has no mapping\n", text.c_str(), voice.c_str());
      return false;
    }
    bigram.add(classes);
    ++strings;
    phones += classes.size();
    return true;
  };
  // Every line in every base voice, and the random texts in the base voices
  // in turn, counted voice by voice: espeak-ng keeps some memory of every
  // change of voice until it stops.
  const std::vector<std::string>& bases = voices.trainBases;
  kvrtest::tone::Random rng(seed);
  std::vector<std::string> texts(randomTexts);
  for (std::string& t : texts) t = randomText(rng, {}, words);
  bool counted = true;
  for (std::size_t b = 0; b < bases.size() && counted; ++b) {
    for (const std::string& line : lines) counted = counted && count(line, bases[b]);
    for (std::size_t i = b; i < texts.size() && counted; i += bases.size()) counted = count(texts[i], bases[b]);
  }
  stopSynth();
  if (counted)
    std::printf("seed %u: %llu phone strings, %llu phones\n", seed, static_cast<unsigned long long>(strings),
                static_cast<unsigned long long>(phones));

  pronuns_t* pronun = counted ? kvrPronunCreateFromFile(session, o.paths[0].second.c_str(), 0) : nullptr;
  if (!pronun) {
    if (counted) std::fprintf(stderr, "%s\n", kvrGetLastError(session));
    kvrRecogDestroy(recog);
    kvrSessionDestroy(session);
    return 1;
  }
  int rc = 1;
  kvrtest::StateNet loop;
  kvrtest::TempDir dir;
  kvrtest::ModelFile file;
  if (!makePhoneLoop(recog->modelInfo->names, bigram, kSettings, &loop, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
  } else if (!phoneListSearch(session, recog, pronun, dir.path(), &file)) {
    std::fprintf(stderr, "the phone list search: %s\n", kvrGetLastError(session));
  } else {
    file.add("phonerec/const2", kvrtest::copyModel(loop.model()));
    file.names(kvr::Descript3_clone(recog->modelInfo->names));
    file.raw(kvrtest::u16Bytes(kParameter));
    if (!file.write(out)) {
      std::fprintf(stderr, "cannot write %s: %s\n", out, kvrGetLastError(session));
    } else if (kvrPhonemeSearch_t* ps = kvrPhonemeSearchCreateFromFile(session, recog, out, 1)) {
      if (kvrPhonemeRecogInit(session, recog, ps)) {
        std::printf("wrote %s: %u states, %u transitions\n", out, loop.nStates,
                    static_cast<unsigned>(loop.transTarget.size()));
        rc = 0;
      } else {
        std::fprintf(stderr, "%s does not attach: %s\n", out, kvrGetLastError(session));
      }
      kvrRecogDestroy(recog);
      recog = nullptr;
      kvrPhonemeSearchDestroy(ps);
    } else {
      std::fprintf(stderr, "%s does not load: %s\n", out, kvrGetLastError(session));
    }
  }
  kvrRecogDestroy(recog);
  kvrPronunDestroy(pronun);
  kvrSessionDestroy(session);
  return rc;
}
