#include "support/phoneme_support.h"

#include "acoustic/nnet.h"
#include "support/model_builder.h"
#include "support/names_builder.h"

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
  b.phone(".garbage", 3, 10, 100);
  b.phone(".any", 4, 10, 100);
  b.phone(".nota", 5, 10, 100);
  b.setDefaultPhone(0);
  return b.build();
}

ConstNet::ConstNet() : net(makeTestNet(1, 0, 3)), rt(kvr::Nnet_createRuntime(net)) {}

ConstNet::~ConstNet() {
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
  return tone::renderScene(scene, seed + 1);
}

}  // namespace kvrtest
