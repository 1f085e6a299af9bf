#include "en_phones.h"

#include <cstring>

#include "support/names_builder.h"

namespace entrain {

// Part counts: a class whose 5th-percentile duration in the corpus lies below
// three frames (30 ms: p, b, d, g, dZ, l, I, U, @, ix at 120 .. 220 words per
// minute) gets its middle part only, so that a search can still pass through
// it in the frames it really lasts; the rest get three. train-en-acoustic
// flags a three-part class that falls below.
const EnPhone kEnPhones[] = {
    // Consonants.
    {"p", false, 1},  {"b", false, 1},  {"t", false, 3},  {"d", false, 1},  {"k", false, 3},  {"g", false, 1},
    {"f", false, 3},  {"v", false, 3},  {"T", false, 3},  {"D", false, 3},  {"s", false, 3},  {"z", false, 3},
    {"S", false, 3},  {"Z", false, 3},  {"h", false, 3},  {"tS", false, 3}, {"dZ", false, 1}, {"m", false, 3},
    {"n", false, 3},  {"N", false, 3},  {"l", false, 1},  {"9", false, 3},  {"w", false, 3},  {"j", false, 3},
    // Vowels.
    {"i", true, 3},   {"I", true, 1},   {"E", true, 3},   {"ae", true, 3},  {"A", true, 3},   {">", true, 3},
    {"^", true, 3},   {"U", true, 1},   {"u", true, 3},   {"3r", true, 3},  {"@", true, 1},   {"ix", true, 1},
    {"eI", true, 3},  {"aI", true, 3},  {"oU", true, 3},  {"aU", true, 3},  {">I", true, 3},
    // The pause.
    {".pau", false, 3},
};
const std::uint32_t kEnPhoneCount = sizeof(kEnPhones) / sizeof(kEnPhones[0]);

namespace {

struct Mapping {
  const char* mnemonic;
  const char* phones;
};

// espeak-ng's English phoneme tables (en, en-us, en-029, en-sc, en-rp and the
// regional voices share their mnemonics). Rhotic vowels keep their r, as the
// American table pronounces them; the flap and the glottal stop are the t they
// stand for; syllabic consonants are the consonant alone.
const Mapping kMap[] = {
    {"p", "p"}, {"b", "b"}, {"t", "t"}, {"t#", "t"}, {"t2", "t"}, {"?", "t"}, {"d", "d"}, {"d#", "d"},
    {"k", "k"}, {"x", "k"}, {"g", "g"}, {"f", "f"}, {"v", "v"}, {"T", "T"}, {"t[", "T"}, {"D", "D"},
    {"d[", "D"}, {"s", "s"}, {"z", "z"}, {"S", "S"}, {"Z", "Z"}, {"h", "h"}, {"tS", "tS"}, {"dZ", "dZ"},
    {"m", "m"}, {"n", "n"}, {"n-", "n"}, {"N", "N"}, {"l", "l"}, {"@L", "l"}, {"l/", "l"}, {"l#", "l"}, {"r", "9"},
    {"r-", "9"}, {"w", "w"}, {"w#", "w"}, {"W", "w"}, {"j", "j"},
    {"i:", "i"}, {"i", "i"}, {"i@", "i @"}, {"i@3", "I 9"}, {"I", "I"}, {"I#", "ix"}, {"I2", "ix"},
    {"e", "E"}, {"E", "E"}, {"E2", "E"}, {"e@", "E 9"}, {"a", "ae"}, {"aa", "ae"}, {"a#", "@"}, {"a2", "@"},
    {"A:", "A"}, {"A@", "A"}, {"A~", "A"}, {"0", "A"}, {"O:", ">"}, {"O", ">"}, {"O2", ">"}, {"O~", ">"}, {"O@", "> 9"}, {"o@", "> 9"},
    {"V", "^"}, {"U", "U"}, {"u:", "u"}, {"U@", "U 9"}, {"3:", "3r"}, {"3", "3r"}, {"VR", "3r"}, {"IR", "3r"},
    {"@", "@"}, {"@2", "@"}, {"@5", "@"}, {"@-", "@"}, {"eI", "eI"}, {"aI", "aI"}, {"aI2", "aI"},
    {"aI@", "aI @"}, {"aI3", "aI 3r"}, {"OI", ">I"}, {"oU", "oU"}, {"o", "oU"}, {"oU#", "oU"}, {"aU", "aU"}, {"aU@", "aU @"},
};

}  // namespace

std::uint32_t enPhoneIndex(const std::string& name) {
  std::string base = name;
  if (base.size() > 1 && base.back() == '1' && base[0] != '.') base.pop_back();
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c)
    if (base == kEnPhones[c].name) {
      // Only vowels take a stress digit.
      if (base.size() != name.size() && !kEnPhones[c].vowel) return kNoPhone;
      return c;
    }
  return kNoPhone;
}

std::uint32_t enPauIndex() { return kEnPhoneCount - 1; }

std::uint32_t enOutputOf(std::uint32_t c, std::uint32_t part) {
  std::uint32_t o = 0;
  for (std::uint32_t i = 0; i < c; ++i) o += kEnPhones[i].parts;
  return o + part;
}

std::uint32_t enOutputCount() { return enOutputOf(kEnPhoneCount, 0); }

std::uint32_t enClassOfOutput(std::uint32_t output) {
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c) {
    if (output < kEnPhones[c].parts) return c;
    output -= kEnPhones[c].parts;
  }
  return kNoPhone;
}

std::vector<std::string> enPhoneNames() {
  std::vector<std::string> names;
  for (std::uint32_t c = 0; c + 1 < kEnPhoneCount; ++c) {
    names.emplace_back(kEnPhones[c].name);
    if (kEnPhones[c].vowel) names.push_back(std::string(kEnPhones[c].name) + "1");
  }
  names.emplace_back(".pau");
  names.emplace_back(".");
  return names;
}

const char* enMapMnemonic(const std::string& mnemonic) {
  // Pauses: "_", "_:", "_!", "_|", and ";", the short break between spelt letters.
  if (mnemonic == ";" || (!mnemonic.empty() && (mnemonic[0] == '_' || mnemonic[0] == '|'))) return "";
  for (const Mapping& m : kMap)
    if (mnemonic == m.mnemonic) return m.phones;
  return nullptr;
}

kvr::nn_descript3* makeEnNames(const std::vector<PhoneDurations>& durations) {
  kvrtest::NamesBuilder b;
  // Models: per class its parts in order; the last-part model "X-R:" and the
  // first-part model "X-L:" carry the tags the expansion orders states by.
  std::vector<std::uint16_t> first(kEnPhoneCount, 0xFFFF), mid(kEnPhoneCount), last(kEnPhoneCount, 0xFFFF);
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c) {
    const std::string name = kEnPhones[c].name;
    if (kEnPhones[c].parts == 3) first[c] = b.base(name + "-L:");
    mid[c] = b.base(name);
    if (kEnPhones[c].parts == 3) last[c] = b.base(name + "-R:");
  }
  b.standardExtras();
  const std::uint16_t garbage = static_cast<std::uint16_t>(b.modelCount() - 3);

  const std::vector<std::string> names = enPhoneNames();
  const std::uint16_t nPhones = static_cast<std::uint16_t>(names.size() + 3);
  const std::uint32_t pau = enPauIndex();
  std::uint16_t pauPhone = 0;
  for (const std::string& name : names) {
    if (name == ".") {
      b.phone(".", mid[pau], 10, 60);
      continue;
    }
    const std::uint32_t c = enPhoneIndex(name);
    const PhoneDurations& d = durations[c];
    std::vector<std::uint16_t> left, right;
    if (first[c] != 0xFFFF) left.assign(nPhones, first[c]);
    if (last[c] != 0xFFFF) right.assign(nPhones, last[c]);
    const std::uint16_t p = b.phone(name, mid[c], d.minMs, d.maxMs, left, right);
    if (c == pau) pauPhone = p;
  }
  // The extra phones stand for any stretch of audio: the span of ".pau".
  const PhoneDurations& dp = durations[pau];
  b.phone(".garbage", garbage, dp.minMs, dp.maxMs);
  b.phone(".any", static_cast<std::uint16_t>(garbage + 1), dp.minMs, dp.maxMs);
  b.phone(".nota", static_cast<std::uint16_t>(garbage + 2), dp.minMs, dp.maxMs);
  b.setDefaultPhone(pauPhone);
  return b.build();
}

}  // namespace entrain
