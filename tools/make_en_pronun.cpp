// Makes the English pronunciation model (models/en/pronun.raw).
//
//   make-en-pronun [--quick] [--words N] [--seed N] --out PATH
//
// Steps:
//  1. The dictionary: N words (default 30000), the corpus text's words by
//     frequency, then words of the system word list in a seeded order, each
//     pronounced by espeak-ng's American English phonemiser and mapped onto
//     the acoustic model's inventory with its table (en_phones.h).
//  2. A seeded 10 % of the dictionary is held out; letter-to-sound rules are
//     learnt from the rest (en_pronun.h) and measured alone on the held-out
//     words: phone error rate = edit distance over phone names ("." left
//     out, stress digits removed) / reference phones; stress errors (a vowel
//     right but its stress wrong) are counted apart. A dictionary of 10000
//     words or more whose rate exceeds 30 % writes no model.
//  3. The file, written with kvrObjWrite: the letter-to-sound model (every
//     dictionary word an exception, the learnt rules), the phonology rules
//     (one group "us", an optional rule that deletes the boundary "."), the
//     text normaliser (selector 1) and the orthographic normaliser; read back
//     by kvrPronunCreateFromFile (dialect 0).
//
// The committed file is the default run:
//   build/tools/make-en-pronun --out models/en/pronun.raw
// and the pronunciation loader's fuzz seed tests/fuzz/corpus/pronun/en-small.raw
// is --quick (--words 300). The same arguments give the same bytes; CI
// remakes the seed and a quick model twice to check that.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "en_corpus.h"
#include "en_phones.h"
#include "en_pronun.h"
#include "kvr.h"
#include "pronun/lts.h"
#include "support/model_builder.h"
#include "support/phonrules_builder.h"
#include "support/tone_task.h"

using namespace entrain;

namespace {

int usage() {
  std::fprintf(stderr, "usage: make-en-pronun [--quick] [--words N] [--seed N] --out PATH\n");
  return 2;
}

// Phone names of a pronunciation text, "." and alternatives' marks left out.
std::vector<std::string> phonesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string t; in >> t;)
    if (t != "." && t != "(" && t != ")" && t != "|") out.push_back(t);
  return out;
}

std::string unstressed(std::string p) {
  if (p.size() > 1 && p.back() == '1') p.pop_back();
  return p;
}

struct Errors {
  std::size_t reference = 0, edits = 0, vowels = 0, stress = 0;
};

// Edit distance over unstressed names; on the way back along one best path,
// vowels matched by name but not by stress count as stress errors.
void compare(const std::vector<std::string>& ref, const std::vector<std::string>& hyp, Errors* e) {
  const std::size_t n = ref.size(), m = hyp.size();
  std::vector<std::size_t> d((n + 1) * (m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i * (m + 1)] = i;
  for (std::size_t j = 0; j <= m; ++j) d[j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t sub = d[(i - 1) * (m + 1) + j - 1] + (unstressed(ref[i - 1]) == unstressed(hyp[j - 1]) ? 0 : 1);
      d[i * (m + 1) + j] = std::min({sub, d[(i - 1) * (m + 1) + j] + 1, d[i * (m + 1) + j - 1] + 1});
    }
  e->reference += n;
  e->edits += d[n * (m + 1) + m];
  for (const std::string& p : ref) e->vowels += kEnPhones[enPhoneIndex(p)].vowel;
  std::size_t i = n, j = m;
  while (i > 0 && j > 0) {
    const bool same = unstressed(ref[i - 1]) == unstressed(hyp[j - 1]);
    if (d[i * (m + 1) + j] == d[(i - 1) * (m + 1) + j - 1] + (same ? 0 : 1)) {
      if (same && ref[i - 1] != hyp[j - 1]) ++e->stress;
      --i;
      --j;
    } else if (d[i * (m + 1) + j] == d[(i - 1) * (m + 1) + j] + 1) {
      --i;
    } else {
      --j;
    }
  }
}

kvrtest::PhonRuleEntries phonologyEntries() {
  kvrtest::PhonRuleEntries e;
  e.phones = {"."};
  // Phrases spoken without a pause between the words still match: the
  // boundary between words may be left out.
  kvrtest::PhonRule drop;
  drop.name = "dropboundary";
  drop.pattern = {"."};
  drop.output = {};
  drop.mode = 3;
  e.rules = {drop};
  e.groups = {{"us", {{"dropboundary", 3}}}};
  e.bestGroupCount = 1;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t total = 30000, seed = 1;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--quick")) {
      total = 300;
    } else if (!std::strcmp(argv[i], "--words") && more) {
      if (!parseCount(argv[++i], &total) || total < 10) return usage();
    } else if (!std::strcmp(argv[i], "--seed") && more) {
      if (!parseCount(argv[++i], &seed)) return usage();
    } else if (!std::strcmp(argv[i], "--out") && more) {
      out = argv[++i];
    } else {
      return usage();
    }
  }
  if (!out) return usage();
  std::string why;
  if (!startSynth(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }

  std::vector<DictEntry> dict;
  std::size_t refused = 0;
  for (const std::string& w : dictionaryWordList(total, seed)) {
    DictEntry e;
    if (pronounceWithEspeak(w, &e)) dict.push_back(std::move(e));
    else ++refused;
  }
  stopSynth();
  // The held-out tenth, chosen by the seed.
  std::vector<std::size_t> order(dict.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  kvrtest::tone::Random rng(kvrtest::tone::streamSeed(seed, 1));
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(static_cast<std::uint32_t>(i))]);
  std::vector<bool> heldOut(dict.size(), false);
  for (std::size_t i = 0; i < dict.size() / 10; ++i) heldOut[order[i]] = true;
  std::vector<DictEntry> learnFrom, held;
  for (std::size_t i = 0; i < dict.size(); ++i) (heldOut[i] ? held : learnFrom).push_back(dict[i]);
  std::printf("dictionary: %zu words (%zu refused: letters or phonemes outside the model), %zu held out\n",
              dict.size(), refused, held.size());

  const LtsLearnt learnt = learnLetterToSound(learnFrom);
  std::printf("letter-to-sound: %zu rules, %zu compound outputs\n", learnt.rules.size(), learnt.compounds.size());

  // Letter-to-sound alone on the held-out words.
  double errorRate = 0.0;
  {
    kvr::pronunx_constant4* rulesOnly = kvrtest::makeLtsModel(ltsEntries(learnt, {}));
    kvr::LtsRuntime* rt = kvr::lts_createRuntime(rulesOnly, nullptr, nullptr);
    Errors e;
    for (const DictEntry& d : held) {
      char* text = kvr::lts_textPronunciations(rt, d.word.c_str(), nullptr, 1, 0);
      compare(d.phones, phonesOf(text ? text : ""), &e);
      kvr::DBFree(text);
    }
    kvr::lts_destroyRuntime(rt);
    kvr::lts_destroyModel(rulesOnly);
    errorRate = e.reference ? static_cast<double>(e.edits) / static_cast<double>(e.reference) : 0.0;
    std::printf("letter-to-sound alone, %zu held-out words: phone error rate %.2f %% (%zu edits / %zu phones); "
                "stress errors on %.2f %% of %zu vowels\n",
                held.size(), e.reference ? 100.0 * e.edits / e.reference : 0.0, e.edits, e.reference,
                e.vowels ? 100.0 * e.stress / e.vowels : 0.0, e.vowels);
  }

  if (dict.size() >= 10000 && errorRate > 0.30) {
    std::fprintf(stderr, "letter-to-sound phone error rate above 30 %%: no model written\n");
    return 1;
  }

  kvrtest::ModelFile file;
  file.add("pronunx/constant4", kvrtest::makeLtsModel(ltsEntries(learnt, dict)));
  file.add("usearch/phonrules", kvrtest::makePhonRules(phonologyEntries()));
  kvrtest::addSelector(file, 1).add("textnorm/regexpC4", kvrtest::makeRules(textNormRules()));
  file.add("pronunx/ortnorm3", kvrtest::makeOrtnorm(ortEntries()));
  if (!file.write(out)) {
    std::fprintf(stderr, "cannot write %s\n", out);
    return 1;
  }
  kvrSession_t* session = kvrSessionCreate();
  pronuns_t* p = kvrPronunCreateFromFile(session, out, 0);
  const char* hey = p ? kvrPronunCompute(session, p, "hey computer", 1, nullptr, nullptr) : nullptr;
  const int rc = hey ? 0 : 1;
  if (hey) std::printf("wrote %s; \"hey computer\" is \"%s\"\n", out, hey);
  else std::fprintf(stderr, "%s does not work: %s\n", out, kvrGetLastError(session));
  kvrPronunDestroy(p);
  kvrSessionDestroy(session);
  return rc;
}
