// Shared pieces of the phoneme recogniser tests: a names object of three
// phones, a network that scores every base model alike, phone results as
// comparable values, version 1 and 2 models held in vectors, the phone loops
// over the tone model, recognisers of both versions on the committed tone
// model, and phoneme-search files made of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "recog/align.h"
#include "recog/phonemerec1.h"
#include "recog/phonemerec2.h"
#include "support/model_builder.h"
#include "support/search_builder.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace kvrtest {

// Base models a, b, c (phones 0..2) and the three standard extras (models
// 3..5, phones 3..5). Free with kvr::Descript3_destroy.
kvr::nn_descript3* abcPhoneNames();

// A network of 3 base outputs that ignores its input: every output is the
// same constant, so base models score alike.
struct ConstNet {
  ConstNet();
  ~ConstNet();
  ConstNet(const ConstNet&) = delete;
  ConstNet& operator=(const ConstNet&) = delete;
  kvr::nn_cnnC* net;
  kvr::nn_cnn* rt;
};

// One entry of a phone result.
struct Phone {
  std::string name;
  std::uint16_t start, end;
  std::int32_t score;
  bool operator==(const Phone&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Phone& p);

// The entries of a result level ("(null)" for an entry without text); none for NULL.
std::vector<Phone> phones(const kvr::alignTrace* r);

// Two seconds of pink noise at -50 dBFS with the phrase "abc" of the tone
// task half a second in.
tone::Stream abcToneRecording(std::uint32_t seed);

// A version 1 unit loop (`phonerec/const`) held in vectors; model() lays it out as the record does: units
// in segment order, each unit's predecessor transitions, then its successors.
struct UnitLoop {
  std::uint16_t labels = 3;
  std::uint32_t nSegments = 9;
  struct Unit {
    std::uint32_t segment;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> states;  // (model, stay)
    std::vector<std::uint32_t> succ;
    std::uint16_t exitWeight = 65535;
    std::uint16_t entryWeight = 65535;
  };
  std::vector<Unit> units;
  std::vector<std::uint32_t> segmentEnd, unitStateEnd, predStart, succStart, transUnit;
  std::vector<std::uint16_t> exitWeight, entryWeight, unitModel, stateModel, stateStay;
  kvr::phonerec_const rec{};

  std::uint32_t unit(std::uint32_t segment, std::vector<std::pair<std::uint16_t, std::uint16_t>> states) {
    units.push_back({segment, std::move(states), {}});
    return static_cast<std::uint32_t>(units.size() - 1);
  }
  void link(std::uint32_t from, std::uint32_t to) { units[from].succ.push_back(to); }

  const kvr::phonerec_const* model() {
    segmentEnd.assign(nSegments, 0);
    for (const Unit& u : units)
      for (std::uint32_t k = u.segment; k < nSegments; ++k) ++segmentEnd[k];
    unitStateEnd.clear();
    predStart.clear();
    succStart.clear();
    transUnit.clear();
    exitWeight.clear();
    entryWeight.clear();
    unitModel.clear();
    stateModel.clear();
    stateStay.clear();
    for (std::uint32_t u = 0; u < units.size(); ++u) {
      predStart.push_back(static_cast<std::uint32_t>(transUnit.size()));
      for (std::uint32_t v = 0; v < units.size(); ++v)
        for (std::uint32_t s : units[v].succ)
          if (s == u) transUnit.push_back(v);
      succStart.push_back(static_cast<std::uint32_t>(transUnit.size()));
      for (std::uint32_t s : units[u].succ) transUnit.push_back(s);
      for (auto [m, stay] : units[u].states) {
        stateModel.push_back(m);
        stateStay.push_back(stay);
      }
      unitStateEnd.push_back(static_cast<std::uint32_t>(stateModel.size()));
      exitWeight.push_back(units[u].exitWeight);
      entryWeight.push_back(units[u].entryWeight);
      unitModel.push_back(units[u].states.front().first);
    }
    rec = {};
    rec.phoneLabelCount = labels;
    rec.nSegments = nSegments;
    rec.nUnits = static_cast<std::uint32_t>(units.size());
    rec.nStates = static_cast<std::uint32_t>(stateModel.size());
    rec.nTrans = static_cast<std::uint32_t>(transUnit.size());
    rec.segmentEnd = segmentEnd.data();
    rec.exitWeight = exitWeight.data();
    rec.entryWeight = entryWeight.data();
    rec.unitModel = unitModel.data();
    rec.unitStateEnd = unitStateEnd.data();
    rec.predStart = predStart.data();
    rec.succStart = succStart.data();
    rec.transUnit = transUnit.empty() ? nullptr : transUnit.data();
    rec.stateModel = stateModel.data();
    rec.stateStay = stateStay.data();
    return &rec;
  }
};

// A version 2 state network (`phonerec/const2`) held in vectors; model() points into them.
struct StateNet {
  std::uint16_t phoneLabelCount = 100;
  std::uint32_t nStates = 0, nNodes = 0;
  std::vector<std::uint32_t> entryState, finalState, transStart, transTarget, linkState, linkNode, exitState,
      exitNode;
  std::vector<float> entryProb, finalProb, transProb, linkProb, exitProb;
  std::vector<std::uint8_t> exitWeighted;
  std::vector<std::int16_t> statePhone;
  std::vector<std::uint16_t> stateModel;
  kvr::phonerec_const2 rec{};

  // States in order; transitions of a state are added right after it.
  std::uint32_t state(std::int16_t phone, std::uint16_t model) {
    statePhone.push_back(phone);
    stateModel.push_back(model);
    transStart.push_back(static_cast<std::uint32_t>(transTarget.size()));
    return nStates++;
  }
  void trans(std::uint32_t target, float p) {
    transTarget.push_back(target);
    transProb.push_back(p);
  }
  void entry(std::uint32_t s, float p) {
    entryState.push_back(s);
    entryProb.push_back(p);
  }
  void final(std::uint32_t s, float p) {
    finalState.push_back(s);
    finalProb.push_back(p);
  }
  void exit(std::uint32_t s, std::uint32_t node, float p, bool weighted) {
    exitState.push_back(s);
    exitNode.push_back(node);
    exitProb.push_back(p);
    exitWeighted.push_back(weighted ? 1 : 0);
  }
  void link(std::uint32_t node, std::uint32_t s, float p) {
    linkNode.push_back(node);
    linkState.push_back(s);
    linkProb.push_back(p);
  }
  template <class T>
  static T* ptr(std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
  }
  const kvr::phonerec_const2* model() {
    rec = {};
    rec.phoneLabelCount = phoneLabelCount;
    rec.nStates = nStates;
    rec.nNodes = nNodes;
    rec.nTrans = static_cast<std::uint32_t>(transTarget.size());
    rec.nLinks = static_cast<std::uint32_t>(linkState.size());
    rec.nExits = static_cast<std::uint32_t>(exitState.size());
    rec.nEntry = static_cast<std::uint32_t>(entryState.size());
    rec.nFinal = static_cast<std::uint32_t>(finalState.size());
    rec.entryState = ptr(entryState);
    rec.finalState = ptr(finalState);
    rec.entryProb = ptr(entryProb);
    rec.finalProb = ptr(finalProb);
    rec.transStart = ptr(transStart);
    rec.transTarget = ptr(transTarget);
    rec.transProb = ptr(transProb);
    rec.linkState = ptr(linkState);
    rec.linkNode = ptr(linkNode);
    rec.exitState = ptr(exitState);
    rec.exitNode = ptr(exitNode);
    rec.exitProb = ptr(exitProb);
    rec.exitWeighted = ptr(exitWeighted);
    rec.linkProb = ptr(linkProb);
    rec.statePhone = ptr(statePhone);
    rec.stateModel = ptr(stateModel);
    return &rec;
  }
};

// The tone model's phones a, b, c, .pau (models and phones 0..3, as its names
// object numbers them) as loops that both versions decode a synthesised "abc"
// recording with:
// version 1: left-context units (q, p) in segment 5q + p for phones 0..4
// (phone 4 an unnamed boundary emitting .pau), two states staying with 0.8,
// each going on to every (p, r);
UnitLoop toneUnitLoop();
// version 2: one state per phone, staying with 0.9 or moving to another with
// 0.1/3, every state final, entry at .pau.
StateNet toneStateLoop();

// The committed tone model with a phoneme recogniser over it, made from
// `loop` by `create` and freed with the fixture by `destroy`. SetUp() fails
// the test when the model cannot be read or the recogniser made.
template <class Rec, class Loop, Loop (*makeLoop)(), Rec* (*create)(Loop&, const kvr::nn_descript3*),
          void (*destroy)(Rec*)>
struct TonePhonemeRec {
  tone::ModelFile model;
  Loop loop = makeLoop();
  Rec* rec = nullptr;
  TonePhonemeRec() = default;
  ~TonePhonemeRec() { destroy(rec); }
  TonePhonemeRec(const TonePhonemeRec&) = delete;
  TonePhonemeRec& operator=(const TonePhonemeRec&) = delete;
  void SetUp() {
    std::string why;
    ASSERT_TRUE(model.read(tone::committedModelPath(), &why)) << why;
    rec = create(loop, model.names());
    ASSERT_NE(rec, nullptr);
  }
};
// Version 1 on toneUnitLoop, version 2 on toneStateLoop, both at 5000.
kvr::PhonemeRec1* tonePhonemeRec1(UnitLoop& loop, const kvr::nn_descript3* names);
kvr::PhonemeRec2* tonePhonemeRec2(StateNet& loop, const kvr::nn_descript3* names);
using TonePhonemeRec1 =
    TonePhonemeRec<kvr::PhonemeRec1, UnitLoop, toneUnitLoop, tonePhonemeRec1, kvr::PhonemeRec1_destroy>;
using TonePhonemeRec2 =
    TonePhonemeRec<kvr::PhonemeRec2, StateNet, toneStateLoop, tonePhonemeRec2, kvr::PhonemeRec2_destroy>;

// Phoneme-search files. Records in this order: the compiled search (in
// `layout`), the version 1 model (toneUnitLoop), the version 2 model
// (toneStateLoop), a copy of `names`, then a `raw` record of the parameter's
// two bytes, little-endian. Each part can be left out.
struct PhonemeFileParts {
  bool search = true;
  bool version1 = true;
  bool version2 = false;
  bool names = true;
  int param = -1;  // -1: no raw record
  SearchLayout layout = SearchLayout::kC14;
};
ModelFile phonemeSearchFile(const kvr::nn_descript3* names, const PhonemeFileParts& parts = {});
// The compiled search these files carry: one state of model 0 leading to the word "phones".
SearchTables phonemeFileSearch();
// Heap copies of models (records a file owns), freed by whoever takes them.
kvr::phonerec_const* copyModel(const kvr::phonerec_const* model);
kvr::phonerec_const2* copyModel(const kvr::phonerec_const2* model);
// A new record of the type parsed from its serialised body (Obj_read), NULL
// when it does not parse; for records of stored layouts.
void* parseRecord(const char* typeName, const ByteVec& body);

}  // namespace kvrtest
