#include "en_phoneloop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "acoustic/names.h"
#include "en_corpus.h"
#include "en_phones.h"

namespace entrain {

PhoneBigram::PhoneBigram() : counts(std::size_t{kEnPhoneCount} * kEnPhoneCount, 0.0) {}

void PhoneBigram::add(const std::vector<std::uint32_t>& classes) {
  std::uint32_t prev = enPauIndex();
  for (std::uint32_t c : classes) {
    counts[std::size_t{prev} * kEnPhoneCount + c] += 1.0;
    prev = c;
  }
  counts[std::size_t{prev} * kEnPhoneCount + enPauIndex()] += 1.0;
}

double PhoneBigram::probability(std::uint32_t a, std::uint32_t b, double smoothing) const {
  double row = 0.0, followers = 0.0, all = 0.0;
  for (std::uint32_t x = 0; x < kEnPhoneCount; ++x) {
    row += counts[std::size_t{a} * kEnPhoneCount + x];
    for (std::uint32_t y = 0; y < kEnPhoneCount; ++y) all += counts[std::size_t{y} * kEnPhoneCount + x];
  }
  for (std::uint32_t y = 0; y < kEnPhoneCount; ++y) followers += counts[std::size_t{y} * kEnPhoneCount + b];
  // Every class is a possible follower, however rare: half a count each.
  const double unigram = (followers + 0.5) / (all + 0.5 * kEnPhoneCount);
  return (counts[std::size_t{a} * kEnPhoneCount + b] + smoothing * unigram) / (row + smoothing);
}

namespace {

// The classes of a token: one mnemonic, or (where espeak-ng joins the last
// phoneme of a word to the next word's first) mnemonics back to back, split
// longest first.
bool mapClasses(const std::string& token, std::vector<std::uint32_t>* out) {
  for (std::size_t n = token.size(); n > 0; --n) {
    const char* mapped = enMapMnemonic(token.substr(0, n));
    if (!mapped) continue;
    const std::size_t had = out->size();
    std::istringstream in(mapped);
    for (std::string p; in >> p;) out->push_back(enPhoneIndex(p));
    if (n == token.size() || mapClasses(token.substr(n), out)) return true;
    out->resize(had);
  }
  return false;
}

}  // namespace

bool textClasses(const std::string& text, const std::string& voice, std::vector<std::uint32_t>* out) {
  out->clear();
  // Mnemonics with '_' between the phonemes of a word and blanks between
  // words.
  std::string token;
  const std::string phonemes = textPhonemes(text, voice) + " ";
  for (char ch : phonemes) {
    if (ch != '_' && ch != ' ') {
      token += ch;
      continue;
    }
    // A pause ("_:", "_!") leaves its tail at the start of a token; stress
    // marks lead their phoneme.
    std::size_t at = 0;
    while (at < token.size() && std::strchr(":!',%=", token[at])) ++at;
    const std::string mnemonic = token.substr(at);
    token.clear();
    if (mnemonic.empty()) continue;
    if (!mapClasses(mnemonic, out)) return false;
  }
  return true;
}

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::uint32_t findPhone(const kvr::nn_descript3* names, const char* name) {
  for (std::uint32_t p = 0; p < names->nPhones; ++p)
    if (std::strcmp(kvr::Descript3_unitName(names, names->phones[p].nameOffset), name) == 0) return p;
  return kNone;
}

std::uint32_t findModel(const kvr::nn_descript3* names, const std::string& name) {
  for (std::uint32_t m = 0; m < names->nBase; ++m)
    if (name == kvr::Descript3_modelName(names, m)) return m;
  return kNone;
}

}  // namespace

bool makePhoneLoop(const kvr::nn_descript3* names, const PhoneBigram& bigram, const PhoneLoopSettings& s,
                   kvrtest::StateNet* out, std::string* why) {
  *out = kvrtest::StateNet{};
  out->phoneLabelCount = names->nPhones;
  // Per class: its states (one per part, in order), the phone its last state
  // names, and the self-loop of each state.
  struct Chain {
    std::vector<std::uint16_t> models;
    std::int16_t phone = -1;
    double stay = 0.5;
    std::uint32_t first = 0;
  };
  std::vector<Chain> chains(kEnPhoneCount);
  std::uint32_t states = 0;
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c) {
    const EnPhone& ph = kEnPhones[c];
    Chain& ch = chains[c];
    const std::uint32_t phone = findPhone(names, ph.name);
    if (phone == kNone) {
      *why = std::string("no phone ") + ph.name + " in the names object";
      return false;
    }
    ch.phone = static_cast<std::int16_t>(phone);
    // The mean of the names' span (5th to 95th percentile, ms) in 10 ms
    // frames, shared by the parts: a state stays for 1 / (1 - stay) frames.
    const kvr::nn_triphone& t = names->phones[phone];
    const double meanFrames = (t.minDur + t.maxDur) / 20.0;
    ch.stay = std::clamp(1.0 - ph.parts / meanFrames, 0.05, 0.95);
    for (std::uint32_t part = 0; part < ph.parts; ++part) {
      std::string model = ph.name;
      if (ph.parts == 3 && part == 0) model += "-L:";
      if (ph.parts == 3 && part == 2) model += "-R:";
      const std::uint32_t m = findModel(names, model);
      if (m == kNone) {
        *why = "no model " + model + " in the names object";
        return false;
      }
      ch.models.push_back(static_cast<std::uint16_t>(m));
    }
    ch.first = states;
    states += ph.parts;
  }
  const auto weight = [&](std::uint32_t a, std::uint32_t b) {
    return std::pow(bigram.probability(a, b, s.smoothing), s.lmWeight) * s.phonePenalty;
  };
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c) {
    const Chain& ch = chains[c];
    const std::uint32_t last = ch.first + static_cast<std::uint32_t>(ch.models.size()) - 1;
    for (std::uint32_t k = 0; k < ch.models.size(); ++k) {
      const std::uint32_t st = ch.first + k;
      // Only leaving the last state ends the phone.
      out->state(st == last ? ch.phone : static_cast<std::int16_t>(-1), ch.models[k]);
      out->trans(st, static_cast<float>(ch.stay));
      if (st < last) {
        out->trans(st + 1, static_cast<float>(1.0 - ch.stay));
        continue;
      }
      for (std::uint32_t d = 0; d < kEnPhoneCount; ++d) {
        // A class of one state cannot follow itself: that is its self-loop.
        if (chains[d].first == st) continue;
        out->trans(chains[d].first, static_cast<float>((1.0 - ch.stay) * weight(c, d)));
      }
    }
  }
  for (std::uint32_t d = 0; d < kEnPhoneCount; ++d) {
    out->entry(chains[d].first,
               static_cast<float>(std::pow(bigram.probability(enPauIndex(), d, s.smoothing), s.lmWeight)));
    out->final(chains[d].first + static_cast<std::uint32_t>(chains[d].models.size()) - 1, 1.0f);
  }
  return true;
}

}  // namespace entrain
