// Makes the English speaker file (models/en/speaker.raw) for
// kvrSpeakerCreateFromFile: anti-speaker data and a feature database for the
// English acoustic model, from speech synthesised in the `anti` voices of
// tools/en/voices.txt, which are never enrolled or tested.
//
//   make-en-speaker [--quick] [--seed N] [--model PATH] --out PATH
//
// Steps:
//  1. Random streams of corpus lines and dictionary words (en_corpus.h),
//     drawn from the seed, the anti voices in turn, each at a random level
//     and without noise. Their frames are the features a recogniser of the
//     model (--model, by default the committed models/en/acoustic.raw)
//     computes; each frame is labelled with the network output of the phone
//     part under its centre (espeak-ng's phone timings).
//  2. Anti-speaker data: every run of frames of one output is an occurrence
//     of that category between the outputs of the runs before and after it
//     (the first part of a phone matched by its left neighbour, the last by
//     its right one). Up to `perVoice` occurrences of each category are
//     kept from each voice; they are added category by category
//     (Speaker_addToAntiDataModel) and compressed to their middle frames
//     (compressAntiData). The garbage, any and nota categories, which no
//     speech is labelled with, are listed as ignored, so that a search that
//     uses them finds nothing for them rather than failing.
//  3. The feature database: shorter streams of the same voices, one file
//     each, cut into runs of one output (Speaker_addFileToFeatsDB), at least
//     `dbFiles` of them (tuning reads the database in 20 chunks by default)
//     and more until every output has segments.
//  4. The file holds the two records; it is read back with
//     kvrSpeakerCreateFromFile into a recogniser of the model.
//
// The committed file is the full run with seed 1:
//   build/tools/make-en-speaker --out models/en/speaker.raw
// --quick synthesises a few short streams, for CI to see that a seed gives
// the same bytes twice (and another seed other bytes).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "en_corpus.h"
#include "en_phones.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_free.h"
#include "speaker/featdb.h"
#include "speaker/speaker_object.h"
#include "support/model_builder.h"

using namespace entrain;

namespace {

struct Settings {
  std::uint32_t antiStreams;  // streams of 4 utterances for the anti-speaker data
  std::uint32_t perVoice;     // occurrences of a category kept from each voice
  std::uint32_t dbFiles;      // feature-database files at least (streams of 2 utterances)
  std::uint32_t dbMaxFiles;   // and at most, while outputs lack segments
};
constexpr Settings kFull{200, 12, 30, 60};
constexpr Settings kQuick{2, 2, 2, 2};

int usage() {
  std::fprintf(stderr, "usage: make-en-speaker [--quick] [--seed N] [--model PATH] --out PATH\n");
  return 2;
}

// One stream's frames and per-frame outputs.
struct Labelled {
  Frames frames;
  std::uint32_t voice = 0;
};

bool makeStream(std::uint32_t seed, std::uint32_t index, std::uint32_t items, const VoiceList& voices,
                const std::vector<std::string>& lines, const std::vector<std::string>& words,
                const kvr::mfccdd_iconstant5* constants, Labelled* out, std::string* why) {
  kvrtest::tone::Random rng(kvrtest::tone::streamSeed(seed, index));
  out->voice = index % static_cast<std::uint32_t>(voices.anti.size());
  Utterance u;
  if (!randomStream(rng, voices.anti[out->voice], items, lines, words, &u, why)) return false;
  Condition c;
  c.levelDb = rng.uniform(-35.0, -20.0);
  if (!applyCondition(u, c, {}, rng.next(), why)) return false;
  out->frames = Frames{};
  addFrames(out->frames, constants, u, 0);
  return true;
}

// Runs of one output: [start, end) frames and the output.
struct Run {
  std::uint32_t start, end;
  std::uint16_t output;
};
std::vector<Run> runsOf(const Frames& f) {
  std::vector<Run> runs;
  for (std::uint32_t k = 0; k < f.count(); ++k) {
    if (runs.empty() || runs.back().output != f.outputs[k])
      runs.push_back({k, k + 1, f.outputs[k]});
    else
      runs.back().end = k + 1;
  }
  return runs;
}

struct Occurrence {
  std::uint16_t side, left, right;
  std::vector<std::int16_t> values;  // frames x dim
};

std::vector<const std::int16_t*> rowsOf(const std::int16_t* values, std::size_t frames, std::uint32_t dim) {
  std::vector<const std::int16_t*> rows(frames);
  for (std::size_t k = 0; k < frames; ++k) rows[k] = values + k * dim;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  MakerOptions o;
  if (!parseMakerOptions(argc, argv, &o)) return usage();
  const std::uint32_t seed = o.seed;
  const char* out = o.out.c_str();
  const Settings st = o.quick ? kQuick : kFull;

  MakerStart start;
  if (!startMaker(o, &start)) return 1;
  const VoiceList& voices = start.voices;
  const std::vector<std::string>& lines = start.lines;
  const std::vector<std::string>& words = start.words;
  kvrSession_t* session = start.session;
  kvrRecog_t* recog = start.recog;
  std::string why;
  if (voices.anti.empty()) {
    std::fprintf(stderr, "no anti voices\n");
    kvrRecogDestroy(recog);
    kvrSessionDestroy(session);
    return 1;
  }
  const kvr::nn_descript3* names = recog->modelInfo->names;
  const kvr::mfccdd_iconstant5* constants = recog->modelInfo->featConst;
  const std::uint32_t dim = 3u * constants->numCep;
  const std::uint32_t outputs = names->nBase;
  int rc = 1;

  // Anti-speaker occurrences, per category in order of their outputs.
  std::vector<std::vector<Occurrence>> occurrences(outputs);
  std::vector<std::uint32_t> kept(std::size_t{outputs} * voices.anti.size(), 0);
  std::uint64_t antiFrames = 0;
  Labelled s;
  bool synthesised = true;
  for (std::uint32_t i = 0; i < st.antiStreams && synthesised; ++i) {
    if (!makeStream(seed, i, 4, voices, lines, words, constants, &s, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      synthesised = false;
      break;
    }
    antiFrames += s.frames.count();
    const std::vector<Run> runs = runsOf(s.frames);
    // The first and last runs (the stream's silence) have no neighbour on one side.
    for (std::size_t r = 1; r + 1 < runs.size(); ++r) {
      const std::uint16_t cat = runs[r].output;
      if (cat >= outputs) continue;
      std::uint32_t& n = kept[std::size_t{cat} * voices.anti.size() + s.voice];
      if (n >= st.perVoice) continue;
      ++n;
      const std::uint32_t cls = enClassOfOutput(cat);
      const std::uint32_t part = cat - enOutputOf(cls, 0);
      Occurrence o;
      // Side: -1 the left neighbour decides a one-sided match, 1 the right one.
      o.side = kEnPhones[cls].parts == 3 && part == 0 ? 0xFFFF : kEnPhones[cls].parts == 3 && part == 2 ? 1 : 0;
      o.left = runs[r - 1].output;
      o.right = runs[r + 1].output;
      o.values.assign(s.frames.features.begin() + std::ptrdiff_t{runs[r].start} * dim,
                      s.frames.features.begin() + std::ptrdiff_t{runs[r].end} * dim);
      occurrences[cat].push_back(std::move(o));
    }
    if ((i + 1) % 20 == 0 || i + 1 == st.antiStreams) {
      std::printf("  anti-speaker streams: %u/%u\n", i + 1, st.antiStreams);
      std::fflush(stdout);
    }
  }
  kvr::speaker_speaker6* holder = kvr::Speaker_create(kvr::kAntiSubject, 1, 500, 15, static_cast<std::int16_t>(dim));
  std::uint32_t entries = 0, empty = 0;
  bool added = synthesised && holder != nullptr;
  for (std::uint32_t cat = 0; cat < outputs && added; ++cat) {
    if (occurrences[cat].empty()) ++empty;
    for (const Occurrence& o : occurrences[cat]) {
      const std::size_t frames = o.values.size() / dim;
      const std::vector<const std::int16_t*> rows = rowsOf(o.values.data(), frames, dim);
      added = kvr::Speaker_addToAntiDataModel(holder, names, static_cast<std::uint16_t>(cat), o.side, o.left, o.right,
                                              nullptr, 0, rows.data(), static_cast<std::uint16_t>(frames),
                                              static_cast<std::uint16_t>(dim)) == 1;
      ++entries;
      if (!added) break;
    }
  }
  kvr::speaker_speakerAntiData2* anti = added ? kvr::compressAntiData(holder->antiData, names) : nullptr;
  kvr::Speaker_destroy(holder);
  if (anti) {
    // The extra categories: ignored.
    anti->ignoredCats = kvr::DBAllocArray<std::uint16_t>(names->nExtra);
    for (std::uint16_t k = 0; k < names->nExtra; ++k) anti->ignoredCats[k] = static_cast<std::uint16_t>(outputs + k);
    anti->numIgnored = names->nExtra;
  }
  std::printf("anti-speaker data: %u occurrences of %u categories (%u without any) from %llu frames\n", entries,
              outputs - empty, empty, static_cast<unsigned long long>(antiFrames));

  // The feature database.
  kvr::speaker_speakerFeatsDB1* db = anti ? kvr::featsDB_create(names) : nullptr;
  std::vector<std::uint32_t> segments(outputs, 0);
  std::uint64_t dbFrames = 0;
  bool filled = db != nullptr;
  for (std::uint32_t f = 0; filled && f < st.dbMaxFiles; ++f) {
    const bool covered = std::all_of(segments.begin(), segments.end(), [](std::uint32_t n) { return n > 0; });
    if (f >= st.dbFiles && covered) break;
    // Stream indices far above the anti-speaker ones.
    if (!makeStream(seed, 1000000 + f, 2, voices, lines, words, constants, &s, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      filled = false;
      break;
    }
    const std::vector<Run> runs = runsOf(s.frames);
    std::vector<std::int16_t> cats;
    std::vector<std::uint32_t> starts;
    for (const Run& r : runs) {
      cats.push_back(static_cast<std::int16_t>(r.output));
      starts.push_back(r.start);
      ++segments[r.output];
    }
    const std::vector<const std::int16_t*> rows = rowsOf(s.frames.features.data(), s.frames.count(), dim);
    filled = kvr::Speaker_addFileToFeatsDB(db, rows.data(), static_cast<std::uint32_t>(s.frames.count()),
                                           static_cast<std::int16_t>(dim), cats.data(), starts.data(),
                                           static_cast<std::int16_t>(cats.size())) == 1;
    dbFrames += s.frames.count();
  }
  const auto missing = static_cast<std::uint32_t>(std::count(segments.begin(), segments.end(), 0u));
  if (db) {
    std::printf("feature database: %u files, %llu frames, %u of %u outputs with segments\n", db->numFiles,
                static_cast<unsigned long long>(dbFrames), outputs - missing, outputs);
  }
  stopSynth();

  if (!anti || !filled) {
    std::fprintf(stderr, "building the speaker data failed\n");
  } else if (!o.quick && (empty > 0 || missing > 0)) {
    std::fprintf(stderr, "some outputs have no anti-speaker occurrences or database segments\n");
  } else {
    kvrtest::ModelFile file;
    file.antiData(anti);
    file.add("speaker/speakerFeatsDB1", db);
    anti = nullptr;
    db = nullptr;
    if (!file.write(out)) {
      std::fprintf(stderr, "cannot write %s: %s\n", out, kvrGetLastError(session));
    } else if (!kvrRecogInit(session, recog, nullptr, RECOG_KEEP_WAVE_WORD_PHONEME) ||
               !kvrSpeakerCreateFromFile(session, recog, 3, out)) {
      std::fprintf(stderr, "%s does not load: %s\n", out, kvrGetLastError(session));
    } else {
      std::printf("wrote %s\n", out);
      rc = 0;
    }
  }
  kvr::antiData_destroy(anti);
  if (db) kvr::Speaker_destroyFeatDB(db);
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  return rc;
}
