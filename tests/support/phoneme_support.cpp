/*
 * Builds the inputs the phoneme recogniser tests share: names, audio, models, recognisers and
 * search files. The two loop functions fill vector-backed models whose records point into those
 * vectors. The recogniser helpers pass such a record on directly, while phonemeSearchFile() clones
 * it, because its loops are local.
 */
#include "support/phoneme_support.h"

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/tone_task.h"

namespace kvrtest {

kvr::nn_descript3* abcPhoneNames() {
  NamesBuilder b;
  const auto a = b.base("a");
  const auto bb = b.base("b");
  const auto c = b.base("c");
  b.standardExtras();
  b.phone("a", a, 10, 100);
  b.phone("b", bb, 10, 100);
  b.phone("c", c, 10, 100);
  // standardExtras() returns no indices; the extras follow the three base models, hence 3, 4 and
  // 5.
  b.phone(".garbage", 3, 10, 100);
  b.phone(".any", 4, 10, 100);
  b.phone(".nota", 5, 10, 100);
  // No phone is called ".pau", the builder's usual default, so one is named here.
  b.setDefaultPhone(0);
  return b.build();
}

ConstNet::ConstNet() : net(makeTestNet(1, 0, 3)), rt(kvr::Nnet_createRuntime(net)) {}

ConstNet::~ConstNet() {
  // The runtime was created from the constants, so it goes first.
  kvr::Nnet_destroyRuntime(rt);
  kvr::Nnet_destroyConstants(net);
}

std::ostream& operator<<(std::ostream& os, const Phone& p) {
  return os << p.name << "[" << p.start << "," << p.end << "]" << p.score;
}

std::vector<Phone> phones(const kvr::alignTrace* r) {
  std::vector<Phone> out;
  if (!r) return out;
  for (std::uint32_t i = 0; i < r->count; ++i)
    out.push_back({r->labelText[i] ? r->labelText[i] : "(null)", r->startFrame[i], r->endFrame[i], r->scores[i]});
  return out;
}

tone::Stream abcToneRecording(std::uint32_t seed) {
  tone::Random rng(seed);
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 2, tone::Background::kPink, -50.0);
  tone::addItem(scene, rng, "abc", tone::kSampleRate / 2);
  // The rendering gets its own seed, apart from the one that drives the phrase, and both repeat
  // for a given `seed`.
  return tone::renderScene(scene, seed + 1);
}

UnitLoop toneUnitLoop() {
  UnitLoop l;
  l.labels = 5;
  l.nSegments = 25;
  // Units are added in segment order, so unit index and segment are both 5q + p, which link()
  // below relies on. The unit for q = 1, p = 2 is 7 and leads to units 10 to 14, those whose left
  // context is 2.
  for (std::uint32_t q = 0; q < 5; ++q)
    for (std::uint32_t p = 0; p < 5; ++p) {
      const auto m = static_cast<std::uint16_t>(p == 4 ? tone::kPau : p);
      // Weights are fractions of 65535: 52428 is 0.8, and five times 13107 is exactly 65535.
      l.unit(5 * q + p, {{m, 52428}, {m, 52428}});
      l.units.back().exitWeight = 13107;  // 1/5 per successor
      l.units.back().entryWeight = 13107;
    }
  for (std::uint32_t q = 0; q < 5; ++q)
    for (std::uint32_t p = 0; p < 5; ++p)
      for (std::uint32_t r = 0; r < 5; ++r) l.link(5 * q + p, 5 * p + r);
  return l;
}

StateNet toneStateLoop() {
  StateNet n;
  // State numbers follow this order, not the phone numbers, so the entry at state 0 is .pau.
  const std::int16_t order[4] = {tone::kPau, tone::kA, tone::kB, tone::kC};
  for (std::uint32_t s = 0; s < 4; ++s) {
    n.state(order[s], order[s]);
    // Must directly follow state(), which records where the state's transitions begin. Each row
    // sums to 1: 0.9 + 3 * 0.1/3.
    for (std::uint32_t t = 0; t < 4; ++t) n.trans(t, t == s ? 0.9f : 0.1f / 3.0f);
    n.final(s, 1.0f);
  }
  n.entry(0, 1.0f);
  return n;
}

SearchTables phonemeFileSearch() {
  SearchBuilder b;
  const auto w = b.word("phones");
  const auto s = b.state(0);
  b.toWord(s, w);
  b.entry(s);
  b.exit(s);
  return b.tables();
}

kvr::phonerec_const* copyModel(const kvr::phonerec_const* model) {
  return static_cast<kvr::phonerec_const*>(kvr::Obj_clone(nullptr, &kvr::typeEntryOf<kvr::phonerec_const>(), model));
}

kvr::phonerec_const2* copyModel(const kvr::phonerec_const2* model) {
  return static_cast<kvr::phonerec_const2*>(
      kvr::Obj_clone(nullptr, &kvr::typeEntryOf<kvr::phonerec_const2>(), model));
}

void* parseRecord(const char* typeName, const ByteVec& body) {
  kvr::ByteReader in{body.data(), body.size(), 0};
  return kvr::Obj_read(nullptr, &kvr::Obj_typeOf(typeName), nullptr, in);
}

ModelFile phonemeSearchFile(const kvr::nn_descript3* names, const PhonemeFileParts& parts) {
  ModelFile f;
  if (parts.search) {
    const SearchTables t = phonemeFileSearch();
    if (parts.layout == SearchLayout::kC14)
      f.add("usearch/searchfC14", makeSearch(t));
    else
      f.add(searchLayoutName(parts.layout), parseRecord(searchLayoutName(parts.layout), writeSearchBody(t, parts.layout)));
  }
  if (parts.version1) {
    UnitLoop l = toneUnitLoop();
    // `l` ends with this block and its record points into its vectors, so the file needs a copy of
    // its own.
    f.add("phonerec/const", copyModel(l.model()));
  }
  if (parts.version2) {
    StateNet n = toneStateLoop();
    f.add("phonerec/const2", copyModel(n.model()));
  }
  if (parts.names) f.names(kvr::Descript3_clone(names));
  // 0 is a real parameter and gets a record; only negative values leave it out.
  if (parts.param >= 0) f.raw(u16Bytes(static_cast<std::uint16_t>(parts.param)));
  return f;
}

// The record lives inside `loop`, and another loop.model() call rewrites it in place.
kvr::PhonemeRec1* tonePhonemeRec1(UnitLoop& loop, const kvr::nn_descript3* names) {
  return kvr::PhonemeRec1_create(loop.model(), names, 5000, nullptr, nullptr, 0, 0, 0, 0);
}

kvr::PhonemeRec2* tonePhonemeRec2(StateNet& loop, const kvr::nn_descript3* names) {
  return kvr::PhonemeRec2_create(loop.model(), names, 5000.0f);
}

}  // namespace kvrtest
