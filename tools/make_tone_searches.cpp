// Writes the tone task's two search files, made for the committed acoustic
// model (models/tone/acoustic.raw, tools/train_tone_model.cpp):
//
//   make-tone-searches --model models/tone/acoustic.raw --out models/tone
//
//   spot-abc.raw  a phrase-spotting search for "abc", then the `raw` pair of
//                 spot parameter and decision delay
//   list-abc.raw  a word-list search for "abc", "cba" and "bac"
//
// Both are laid out by the test search builder (tests/support/search_builder.h)
// from graphs written out here, as the search compiler would lay out the same
// graphs: states in the builder's node order, one acoustic state per phone
// with the phone's durations from the names object (ms rounded to frames),
// markup names after each phone's state, the model's names signature, the
// compiler's flags. Nothing depends on time or randomness: the same model
// gives the same bytes, which CI checks against the committed files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/bytes.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "kvr.h"
#include "recog/csearch.h"
#include "support/search_builder.h"
#include "support/tone_model.h"

using namespace kvr;
using kvrtest::SearchBuilder;

namespace {

// The flags every search builder of the engine passes: an exit reached before
// its state's minimum duration pays the early-leave penalty at the phrase
// decision, so a phrase is not reported on the first frames of its last phone.
constexpr std::uint16_t kBuilderFlags = 8;

// Entry score of the phrase (1/32 natural-log units). Each frame that the
// network gives to the path's phone with certainty gains 8 against the
// garbage reference (garbage penalty -256 >> 5, tools/train_tone_model.cpp),
// so a path must gain 16 such frames net before its score passes the
// threshold 0. A real "abc" has at least 36 phone frames; a path that forces
// a wrong phone through its minimum duration loses at least 8 x 140.
constexpr std::int16_t kFramesNeeded = 16;
constexpr std::int16_t kMatchedFrameGain = 8;
constexpr std::int16_t kEntryScore = -kFramesNeeded * kMatchedFrameGain;

// The optional pause between two phones of an item covers the task's
// in-phrase gaps (0 to 40 ms) with the ramps at both sides; longer pauses
// separate items, and a path must not bridge them.
constexpr float kGapMaxMs = 60.0f;

// The second `raw` values of the spotting file: the overstay factor the
// engine's spotting searches get, and the decision delay: a phrase is reported
// 200 ms after its best end, unless a better end of it comes first.
constexpr float kSpotParameter = 0.05f;
constexpr float kDelayMs = 200.0f;

constexpr const char* kPause = ".pau";

// One phone of the names object as a search state: its middle model and its
// durations in frames, by the compiler's rounding.
struct PhoneState {
  std::uint16_t model;
  std::uint8_t minFrames, maxFrames;
  std::uint16_t markup;  // the phone's markup name in the search
};

std::uint8_t toFrames(float ms, float framePeriod) {
  const long f = std::lround(std::floor(ms / framePeriod + 0.5f));
  return static_cast<std::uint8_t>(f < 1 ? 1 : f > 255 ? 255 : f);
}

class Inventory {
 public:
  Inventory(const nn_descript3* names, float framePeriod) : names_(names), framePeriod_(framePeriod) {}

  // The phone of that name, or false when the names object lacks it or its
  // middle model is not a network output.
  bool find(const char* name, PhoneState* out) const {
    for (std::uint16_t p = 0; p < names_->nPhones; ++p) {
      const nn_triphone& ph = names_->phones[p];
      if (std::strcmp(names_->unitPool + ph.nameOffset, name) != 0) continue;
      if (ph.midModel >= names_->nBase) return false;
      out->model = ph.midModel;
      out->minFrames = toFrames(ph.minDur, framePeriod_);
      out->maxFrames = std::max(out->minFrames, toFrames(ph.maxDur, framePeriod_));
      out->markup = 0;
      return true;
    }
    return false;
  }

 private:
  const nn_descript3* names_;
  float framePeriod_;
};

// The acoustic states of the task: the phones "a", "b", "c", the pause
// between items (".pau" with its own durations) and the short in-phrase gap.
struct TonePhones {
  PhoneState phone[3];
  PhoneState pause;
  PhoneState gap;
};

bool findTonePhones(const Inventory& inv, float framePeriod, TonePhones* out, std::string* why) {
  const char* names[3] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i)
    if (!inv.find(names[i], &out->phone[i])) {
      *why = std::string("the names object has no phone ") + names[i] + " on a network output";
      return false;
    }
  if (!inv.find(kPause, &out->pause)) {
    *why = "the names object has no phone .pau on a network output";
    return false;
  }
  out->gap = out->pause;
  out->gap.minFrames = 1;
  out->gap.maxFrames = toFrames(kGapMaxMs, framePeriod);
  return true;
}

// Every search of the task starts alike: the model's models (its network
// outputs, then garbage, any and nota), frame period and signature.
SearchBuilder newBuilder(const nn_descript3* names, float framePeriod, TonePhones* phones) {
  SearchBuilder b;
  b.setModelCount(static_cast<std::uint16_t>(names->nBase + names->nExtra));
  b.setFramePeriod(framePeriod);
  b.setNets({0}, {Descript3_crc(names)});
  b.setFlags(kBuilderFlags);
  const char* markups[3] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) phones->phone[i].markup = b.markup(markups[i]);
  phones->pause.markup = b.markup(kPause);
  phones->gap.markup = phones->pause.markup;
  return b;
}

SearchBuilder::Node addState(SearchBuilder& b, const PhoneState& s) {
  const SearchBuilder::Node n = b.state(s.model, s.minFrames, s.maxFrames, 0);
  b.toMarkup(n, s.markup);
  return n;
}

struct WordBody {
  SearchBuilder::Node first, last;
};

// The phones of a word (letters a, b, c) in node order, with an optional gap
// state between each two.
WordBody addWordBody(SearchBuilder& b, const TonePhones& phones, const char* text) {
  WordBody w{};
  SearchBuilder::Node prev = -1;
  for (const char* c = text; *c; ++c) {
    if (prev >= 0) {
      const SearchBuilder::Node gap = addState(b, phones.gap);
      b.link(prev, gap);
      const SearchBuilder::Node cur = addState(b, phones.phone[*c - 'a']);
      b.link(prev, cur);
      b.link(gap, cur);
      prev = cur;
    } else {
      prev = w.first = addState(b, phones.phone[*c - 'a']);
    }
  }
  w.last = prev;
  return w;
}

// Spotting "abc": a token enters the first phone with the entry score on any
// frame and the phrase ends in the last phone.
SearchBuilder spotSearch(const nn_descript3* names, float framePeriod, TonePhones phones) {
  SearchBuilder b = newBuilder(names, framePeriod, &phones);
  const std::uint16_t word = b.word("abc");
  const WordBody body = addWordBody(b, phones, "abc");
  b.entry(body.first, kEntryScore);
  b.exit(body.last);
  b.toWord(body.last, word);
  b.setSpotting(true);
  return b;
}

// The word list "abc", "cba", "bac" between an optional leading and an
// optional trailing pause. The trailing pause leads to a word without a name,
// so that a path ending there is labelled, and its text is the list word alone.
SearchBuilder listSearch(const nn_descript3* names, float framePeriod, TonePhones phones) {
  SearchBuilder b = newBuilder(names, framePeriod, &phones);
  const char* words[3] = {"abc", "cba", "bac"};
  const SearchBuilder::Node lead = addState(b, phones.pause);
  b.entry(lead);
  std::vector<WordBody> bodies;
  for (const char* w : words) {
    const std::uint16_t word = b.word(w);
    const WordBody body = addWordBody(b, phones, w);
    b.link(lead, body.first);
    b.entry(body.first);
    b.toWord(body.last, word);
    b.exit(body.last);
    bodies.push_back(body);
  }
  const std::uint16_t silence = b.word("");
  const SearchBuilder::Node tail = addState(b, phones.pause);
  for (const WordBody& body : bodies) b.link(body.last, tail);
  b.toWord(tail, silence);
  b.exit(tail);
  return b;
}

// Appends a copy of the record behind the tail (the first node when the list
// has no record yet); the new tail, or NULL.
ObjListNode* append(kvrSession_t* s, ObjListNode* head, ObjListNode* tail, const char* type, const void* rec) {
  if (!head->handle) return objListStart(s, &head->handle, type, rec) ? head : nullptr;
  return objListAppend(s, tail, type, rec);
}

// Writes the search, then (when given) the `raw` pair of spot parameter and
// delay, two single-precision values in little-endian order, the target's
// byte order, which the search loader reads without conversion. 0 or 1.
int writeSearchFile(kvrSession_t* s, const SearchBuilder& b, const char* path, const float* spotPair) {
  searchfC* search = b.build();
  char reason[128] = "";
  if (!validateCompiledSearch(search, reason, sizeof reason)) {
    std::fprintf(stderr, "%s: the search is not valid: %s\n", path, reason);
    destroyCompiledSearch(search);
    return 1;
  }
  auto* head = DBNew<ObjListNode>();
  ObjListNode* tail = append(s, head, head, "usearch/searchfC14", search);
  destroyCompiledSearch(search);
  if (tail && spotPair) {
    raw pair{};
    pair.length = 8;
    Obj_alloc(s, &typeEntryOf<raw>(), &pair, 1);
    putLEf32(pair.data, spotPair[0]);
    putLEf32(pair.data + 4, spotPair[1]);
    tail = append(s, head, tail, "raw", &pair);
    Obj_freeFields(s, &typeEntryOf<raw>(), &pair);
  }
  const int rc = tail ? kvrObjWrite(s, head, path) : -1;
  objListDestroy(s, head);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", path, kvrGetLastError(s));
    return 1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: make-tone-searches --model ACOUSTIC.raw --out DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* modelPath = nullptr;
  const char* outDir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc)
      modelPath = argv[++i];
    else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
      outDir = argv[++i];
    else
      return usage();
  }
  if (!modelPath || !outDir) return usage();

  kvrtest::tone::ModelFile model;
  std::string why;
  if (!model.read(modelPath, &why)) {
    std::fprintf(stderr, "%s: %s\n", modelPath, why.c_str());
    return 1;
  }
  const nn_descript3* names = model.names();
  const float framePeriod = model.constants()->frameShiftMs;
  TonePhones phones{};
  if (!findTonePhones(Inventory(names, framePeriod), framePeriod, &phones, &why)) {
    std::fprintf(stderr, "%s: %s\n", modelPath, why.c_str());
    return 1;
  }

  kvrSession_t* session = kvrSessionCreate();
  const std::string dir = outDir;
  const float spotPair[2] = {kSpotParameter, kDelayMs};
  int rc = writeSearchFile(session, spotSearch(names, framePeriod, phones), (dir + "/spot-abc.raw").c_str(),
                           spotPair);
  if (rc == 0)
    rc = writeSearchFile(session, listSearch(names, framePeriod, phones), (dir + "/list-abc.raw").c_str(), nullptr);
  kvrSessionDestroy(session);
  return rc;
}
