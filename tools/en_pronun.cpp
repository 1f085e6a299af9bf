/*
 * Turns English words into phones and packs what is learnt from them as table entries for the
 * kvrtest builders. Pronunciations come from espeak-ng, and the word list ranks corpus words by
 * count before it draws on a dictionary. The learner first aligns letters with phones over several
 * passes, each pass costed by the counts of the one before. It then grows context rules per letter
 * from the final alignments, and its result passes to the entry builder together with an exception
 * list. Two further functions stand apart from this path: one folds case and separators, the other
 * spells out numbers, symbols and abbreviations by an ordered rule list.
 */
#include "en_pronun.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "en_corpus.h"
#include "en_phones.h"
#include "support/tone_task.h"

namespace entrain {

namespace {

// strchr also finds the terminating NUL of its string, so '\0' has to be ruled out first or it
// would count as a letter.
bool inLetters(char c) { return c != '\0' && std::strchr(kLetters, c) != nullptr; }

// A blank separates as well as `sep`, and empty pieces are dropped, so "a__b c" split at '_' gives
// "a", "b", "c".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

// On false after the letter check, *out already holds the word and the phones found before the
// unknown mnemonic, so a caller must use it only on true. A word that yields no phones at all also
// returns false.
bool pronounceWithEspeak(const std::string& word, DictEntry* out) {
  if (word.empty()) return false;
  for (char c : word)
    if (!inLetters(c)) return false;
  out->word = word;
  out->phones.clear();
  // Mnemonics with '_' between phonemes and blanks between words; a stress
  // mark (' primary, , secondary, % = unstressed forms) leads its phoneme.
  for (std::string token : split(textPhonemes(word, "en-us"), '_')) {
    bool primary = false;
    while (!token.empty() && std::strchr("',%=", token[0])) {
      primary = primary || token[0] == '\'';
      token.erase(0, 1);
    }
    if (token.empty()) continue;
    const char* mapped = enMapMnemonic(token);
    if (!mapped) return false;
    std::istringstream in(mapped);
    for (std::string p; in >> p;) {
      const std::uint32_t c = enPhoneIndex(p);
      // The stress goes to the first vowel of the mnemonic only: "'aI@" maps to "aI @" and comes
      // out as "aI1 @". Clearing `primary` keeps the second vowel unstressed.
      if (primary && kEnPhones[c].vowel) {
        p += "1";
        primary = false;
      }
      out->phones.push_back(p);
    }
  }
  return !out->phones.empty();
}

// Three sources fill the list in order: corpus words by falling count, single letters, then
// shuffled dictionary words. `total` bounds the first and the last, but the letters are added
// regardless, so the result can be longer than `total`.
std::vector<std::string> dictionaryWordList(std::uint32_t total, std::uint32_t seed) {
  std::map<std::string, std::uint32_t> counts;
  for (const std::string& line : readLines(corpusPath())) {
    std::string w;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      // The extra step at i == line.size() reads as a blank and so counts a word that ends the
      // line. The cast to unsigned char is needed because tolower is undefined for negative
      // values.
      const char c = i < line.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) : ' ';
      if (inLetters(c)) {
        w += c;
      } else {
        while (!w.empty() && w.back() == '\'') w.pop_back();
        if (!w.empty()) ++counts[w];
        w.clear();
      }
    }
  }
  std::vector<std::pair<std::string, std::uint32_t>> byCount(counts.begin(), counts.end());
  // The map delivers words in sorted order and the stable sort keeps that order among equal
  // counts, so the cut at `total` is the same on each run.
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const auto& [w, n] : byCount)
    if (words.size() < total && seen.insert(w).second) words.push_back(w);
  // Every letter alone, so that no one-letter word goes without a phone
  // (letter-to-sound drops letters that are silent at a word's end).
  for (const char* c = kLetters; *c; ++c)
    if (*c != '\'' && seen.insert(std::string(1, *c)).second) words.push_back(std::string(1, *c));
  std::vector<std::string> dict = dictionaryWords();
  kvrtest::tone::Random rng(seed);
  // Shuffles from the back with a generator started from `seed`, so the words that fill the
  // remaining places are not simply the first ones of the dictionary.
  for (std::size_t i = dict.size(); i > 1; --i) std::swap(dict[i - 1], dict[rng.below(static_cast<std::uint32_t>(i))]);
  for (const std::string& w : dict) {
    if (words.size() >= total) break;
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// ---- Alignment ----

namespace {

// An output of one letter: nothing, a phone, or two phones ("a b").
using Output = std::string;

// Letter-to-output counts of one alignment pass, read as costs by the next. Letters are treated
// independently of their neighbours here; context enters only with the rules.
struct AlignModel {
  std::map<char, std::map<Output, double>> counts;
  std::map<char, double> totals;
  std::set<Output> pairs;  // pairs a letter may give
  double cost(char letter, const Output& o, bool first) const {
    if (first) {
      // Before any alignment: nothing and pairs cost more than one phone.
      const bool pair = o.find(' ') != std::string::npos;
      return o.empty() ? 3.0 : pair ? 4.0 : 1.0;
    }
    const auto lt = counts.find(letter);
    double c = 0.0;
    if (lt != counts.end()) {
      const auto it = lt->second.find(o);
      if (it != lt->second.end()) c = it->second;
    }
    const auto tt = totals.find(letter);
    const double total = tt == totals.end() ? 0.0 : tt->second;
    // The 0.01 keeps an unseen output possible but dear. With 99 sightings of a letter, an output
    // seen 99 times costs about 0.01 and one never seen about 9.2.
    return -std::log((c + 0.01) / (total + 1.0));
  }
};

// Viterbi alignment of one entry; outputs per letter, or empty when the
// phones cannot be covered.
std::vector<Output> align(const DictEntry& e, const AlignModel& m, bool first) {
  const std::size_t n = e.word.size(), k = e.phones.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Cell i * (k + 1) + j holds the least cost of covering the first j phones with the first i
  // letters; `step` holds how many phones letter i took to get there.
  std::vector<double> cost((n + 1) * (k + 1), inf);
  std::vector<std::uint8_t> step((n + 1) * (k + 1), 0);
  cost[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= k; ++j) {
      const double c = cost[i * (k + 1) + j];
      if (c == inf) continue;
      const char l = e.word[i];
      const auto relax = [&](std::size_t jj, std::uint8_t s, const Output& o) {
        const double v = c + m.cost(l, o, first);
        // The strict comparison keeps the first path on a tie, and smaller j are tried first. In
        // the first pass two letters "tt" with one phone "t" cost 4 either way, and the second
        // letter gets the phone.
        if (v < cost[(i + 1) * (k + 1) + jj]) {
          cost[(i + 1) * (k + 1) + jj] = v;
          step[(i + 1) * (k + 1) + jj] = s;
        }
      };
      relax(j, 0, "");
      if (j < k) relax(j + 1, 1, e.phones[j]);
      if (j + 1 < k) {
        const Output pair = e.phones[j] + " " + e.phones[j + 1];
        // After the first pass a letter may give only pairs that the previous pass kept, so a word
        // that aligned earlier can fail later. It then adds nothing to the counts.
        if (first || m.pairs.count(pair)) relax(j + 2, 2, pair);
      }
    }
  // Reached, for instance, when a word has more than two phones per letter.
  if (cost[n * (k + 1) + k] == inf) return {};
  std::vector<Output> out(n);
  std::size_t j = k;
  for (std::size_t i = n; i > 0; --i) {
    const std::uint8_t s = step[i * (k + 1) + j];
    if (s == 0) out[i - 1] = "";
    else if (s == 1) out[i - 1] = e.phones[j - 1];
    else out[i - 1] = e.phones[j - 2] + " " + e.phones[j - 1];
    // The step code equals the number of phones taken, so it also serves to walk back.
    j -= s;
  }
  return out;
}

// Context shapes of the rule tree: letters before and after the current one.
constexpr int kShapes[][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {3, 4}, {4, 4}};
// Each shape widens the one before by exactly one letter, right and left in turn. The learner
// finds a context's parent by cutting that one letter, so a new shape must keep to this pattern.
constexpr int kShapeCount = sizeof kShapes / sizeof kShapes[0];
// A context becomes a rule only when this many training letters share it.
constexpr std::uint32_t kMinCount = 2;
// At most this many pairs become compound symbols (the symbols are bytes).
constexpr std::size_t kMaxCompounds = 150;

// Joins a pair into one symbol, "k s" to "k+s", because a blank separates phones.
std::string compoundName(const Output& o) {
  std::string n = o;
  std::replace(n.begin(), n.end(), ' ', '+');
  return n;
}

}  // namespace

LtsLearnt learnLetterToSound(const std::vector<DictEntry>& dict) {
  AlignModel model;
  std::vector<std::vector<Output>> alignments(dict.size());
  for (int iteration = 0; iteration < 6; ++iteration) {
    AlignModel next;
    std::map<Output, double> pairCount;
    for (std::size_t w = 0; w < dict.size(); ++w) {
      // The first pass runs on fixed costs, as `model` is still empty. The alignments of the last
      // pass are the ones the rules are learnt from.
      alignments[w] = align(dict[w], model, iteration == 0);
      for (std::size_t i = 0; i < alignments[w].size(); ++i) {
        next.counts[dict[w].word[i]][alignments[w][i]] += 1.0;
        next.totals[dict[w].word[i]] += 1.0;
        if (alignments[w][i].find(' ') != std::string::npos) pairCount[alignments[w][i]] += 1.0;
      }
    }
    std::vector<std::pair<Output, double>> byCount(pairCount.begin(), pairCount.end());
    std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < byCount.size() && i < kMaxCompounds; ++i) next.pairs.insert(byCount[i].first);
    model = std::move(next);
  }

  LtsLearnt learnt;
  std::set<Output> usedPairs;
  // Instances per letter: (padded word, position, output).
  struct Instance {
    const std::string* word;
    std::size_t at;
    const Output* out;
  };
  // Instances point into `padded` and `alignments`, so neither may be resized once the instances
  // exist.
  std::vector<std::string> padded(dict.size());
  std::map<char, std::vector<Instance>> byLetter;
  for (std::size_t w = 0; w < dict.size(); ++w) {
    if (alignments[w].empty()) continue;
    padded[w] = "#" + dict[w].word + "#";
    for (std::size_t i = 0; i < dict[w].word.size(); ++i) byLetter[dict[w].word[i]].push_back({&padded[w], i + 1, &alignments[w][i]});
  }
  // On equal counts the output that sorts first wins, which favours the empty output over any
  // phone.
  const auto majority = [](const std::map<Output, std::uint32_t>& c) {
    Output best;
    std::uint32_t n = 0;
    for (const auto& [o, k] : c)
      if (k > n) {
        best = o;
        n = k;
      }
    return best;
  };
  for (const char* lp = kLetters; *lp; ++lp) {
    const char letter = *lp;
    const auto it = byLetter.find(letter);
    const std::string letterText(1, letter);
    // A letter without training instances still gets a rule, one that gives nothing, so that each
    // letter has a fallback.
    if (it == byLetter.end()) {
      learnt.rules.push_back({letterText, "", 0, ""});
      continue;
    }
    const std::vector<Instance>& inst = it->second;
    // Level by level: context key -> output counts.
    std::vector<std::map<std::string, std::map<Output, std::uint32_t>>> level(kShapeCount);
    for (const Instance& x : inst)
      for (int k = 0; k < kShapeCount; ++k) {
        const int before = kShapes[k][0], after = kShapes[k][1];
        // Later shapes contain this one, so none of them fits either. For the 'a' of "#at#" the
        // keys are "a", "at", "#at" and "#at#". Stopping here also means that a counted context
        // has its parent counted one level up.
        if (static_cast<int>(x.at) - before < 0 || x.at + after >= x.word->size()) break;
        level[k][x.word->substr(x.at - before, before + 1 + after)][*x.out] += 1;
      }
    std::vector<std::map<std::string, Output>> effective(kShapeCount);
    const Output root = majority(level[0].begin()->second);
    effective[0][level[0].begin()->first] = root;
    std::vector<std::vector<kvrtest::LetterRule>> kept(kShapeCount);
    for (int k = 1; k < kShapeCount; ++k) {
      const bool addedRight = kShapes[k][1] > kShapes[k - 1][1];
      for (const auto& [key, counts] : level[k]) {
        // "#at" was widened on the left and has the parent "at"; "#at#" was widened on the right
        // and has the parent "#at".
        const std::string parent = addedRight ? key.substr(0, key.size() - 1) : key.substr(1);
        const Output inherited = effective[k - 1].at(parent);
        std::uint32_t total = 0;
        for (const auto& [o, c] : counts) total += c;
        const Output own = majority(counts);
        // A rule is kept only where it changes the answer. If 'c' gives "k" at the root and "s" in
        // "ce", then "ce" becomes a rule, while "ace" with "s" inherits it and needs none.
        const bool keep = total >= kMinCount && own != inherited;
        effective[k][key] = keep ? own : inherited;
        if (keep) {
          kept[k].push_back({letterText, key, kShapes[k][0], own});
          if (own.find(' ') != std::string::npos) usedPairs.insert(own);
        }
      }
    }
    // Wider contexts go out before narrower ones and the context-free root comes last, so an
    // exception stands ahead of the rule it overrides.
    for (int k = kShapeCount - 1; k >= 1; --k)
      for (kvrtest::LetterRule& r : kept[k]) learnt.rules.push_back(r);
    learnt.rules.push_back({letterText, "", 0, root});
    if (root.find(' ') != std::string::npos) usedPairs.insert(root);
  }
  // Renaming waits until all rules are collected, since `usedPairs` needs the blank-separated form
  // to give each compound its two phones.
  for (kvrtest::LetterRule& r : learnt.rules)
    if (r.output.find(' ') != std::string::npos) r.output = compoundName(r.output);
  for (const Output& p : usedPairs) learnt.compounds.push_back({compoundName(p), p});
  return learnt;
}

kvrtest::LtsEntries ltsEntries(const LtsLearnt& learnt, const std::vector<DictEntry>& exceptions) {
  kvrtest::LtsEntries e;
  e.letters = kLetters;
  // enPhoneNames() lists "." at the end; here it goes first, and the loop skips it to avoid a
  // duplicate.
  e.phones.push_back(".");
  for (const std::string& p : enPhoneNames())
    if (p != "." && p != ".pau") e.phones.push_back(p);
  e.compounds = learnt.compounds;
  e.rules = learnt.rules;
  for (const DictEntry& d : exceptions) {
    std::string phones;
    for (const std::string& p : d.phones) phones += (phones.empty() ? "" : " ") + p;
    e.exceptions.push_back({d.word, {{0, 0, phones}}});
  }
  return e;
}

kvrtest::OrtEntries ortEntries() {
  kvrtest::OrtEntries o;
  // Index 0 of both alphabets is a placeholder: a key of symbol 0 reads as an
  // empty table entry, and an output index 0 would end the result string.
  o.input = "\x01\t -_/'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  o.output = std::string("\x01 '") + "abcdefghijklmnopqrstuvwxyz";
  o.bucketCount = 127;
  kvrtest::OrtTable t;
  // The contexts cover each input symbol after the placeholder: separators become a blank, the
  // apostrophe stays, and both cases of a letter give the small one.
  for (const char* sep : {" ", "\t", "-", "_", "/"}) t.contexts.push_back({sep, " "});
  t.contexts.push_back({"'", "'"});
  for (char c = 'a'; c <= 'z'; ++c) {
    t.contexts.push_back({std::string(1, c), std::string(1, c)});
    t.contexts.push_back({std::string(1, static_cast<char>(c - 'a' + 'A')), std::string(1, c)});
  }
  o.tables.push_back(t);
  return o;
}

std::vector<kvrtest::Rule> textNormRules() {
  using kvrtest::Rule;
  constexpr std::uint16_t kRescan = 0x8000, kNames = 0x0800;
  // Classes list their characters (the rule form has no ranges). A number
  // stands alone: no digit before or after it. The guards are
  // groups that the replacement puts back; the rescan flag lets the next
  // number start right after the guard just written.
  const std::string L = "(^|[^0123456789])", R = "([^0123456789]|$)";
  // Order matters throughout, since later rules read what earlier ones leave. "7:30" becomes "7
  // 30" here, and the number rules below make it "seven thirty".
  std::vector<Rule> r = {
      // Abbreviations (a capital, a full stop).
      {"St\\.", "saint", kNames},
      {"Dr\\.", "doctor"},
      {"Mr\\.", "mister"},
      {"Mrs\\.", "missus"},
      {"Ms\\.", "miz"},
      {"St\\.", "street"},
      {"Ave\\.", "avenue"},
      {"Rd\\.", "road"},
      {"Jr\\.", "junior"},
      {"vs\\.", "versus"},
      // Symbols.
      {"%", " percent"},
      {"&", " and "},
      {"\\+", " plus "},
      {"@", " at "},
      {"#", " number "},
      {"=", " equals "},
      // Times: 7:00, 7:05, 7:30.
      {"([0123456789]):00", "\\1 o'clock", kRescan},
      {"([0123456789]):0([123456789])", "\\1 oh \\2", kRescan},
      {"([0123456789]):([12345][0123456789])", "\\1 \\2", kRescan},
  };
  const char* ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  const char* teens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                         "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  const char* tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  const char* ordOnes[] = {"", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth"};
  const char* ordTeens[] = {"tenth",     "eleventh",  "twelfth",     "thirteenth", "fourteenth",
                            "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
  const char* ordTens[] = {"", "", "twentieth", "thirtieth", "fortieth", "fiftieth", "sixtieth", "seventieth",
                           "eightieth", "ninetieth"};
  const auto add = [&](const std::string& pattern, const std::string& tmpl) { r.push_back({pattern, tmpl, kRescan}); };
  // Ordinals of the teens and of whole tens, before the cardinals take their digits.
  for (int d = 0; d < 10; ++d) {
    const char* suffix = "th";
    add(L + "1" + std::to_string(d) + suffix, std::string("\\1") + ordTeens[d]);
  }
  for (int d = 2; d < 10; ++d) add(L + std::to_string(d) + "0th", std::string("\\1") + ordTens[d]);
  // Four digits: thousands, and years read as two pairs.
  add(L + "([123456789])000" + R, "\\1\\2 thousand\\3");
  // Must precede the "oh" rule, which would also match: "2005" becomes "2 thousand 5" here, not
  // "20 oh 5". The digits left over are spelt by later rules.
  add(L + "([123456789])00([123456789])" + R, "\\1\\2 thousand \\3\\4");
  add(L + "([123456789][0123456789])00" + R, "\\1\\2 hundred\\3");
  // "1905" becomes "19 oh 5", and the next rule splits "1984" into "19 84"; the two-digit rules
  // then read the pairs.
  add(L + "([123456789][0123456789])0([123456789])" + R, "\\1\\2 oh \\3\\4");
  add(L + "([123456789][0123456789])([123456789][0123456789])" + R, "\\1\\2 \\3\\4");
  // Three digits.
  add(L + "([123456789])00" + R, "\\1\\2 hundred\\3");
  add(L + "([123456789])0([123456789])" + R, "\\1\\2 hundred \\3\\4");
  add(L + "([123456789])([123456789][0123456789])" + R, "\\1\\2 hundred \\3\\4");
  // Two digits.
  for (int d = 0; d < 10; ++d) add(L + "1" + std::to_string(d) + R, std::string("\\1") + teens[d] + "\\2");
  for (int d = 2; d < 10; ++d) {
    add(L + std::to_string(d) + "0" + R, std::string("\\1") + tens[d] + "\\2");
    // The right guard may be a letter: in "21st" it is the 's', which gives "twenty 1st" for the
    // ordinal rules to finish as "twenty first".
    add(L + std::to_string(d) + "([123456789])" + R, std::string("\\1") + tens[d] + " \\2\\3");
  }
  // Ordinals of one digit (also the "1st" left by "21st"), then the digits.
  const char* suffixes[] = {"", "st", "nd", "rd", "th", "th", "th", "th", "th", "th"};
  for (int d = 1; d < 10; ++d) add(L + std::to_string(d) + suffixes[d], std::string("\\1") + ordOnes[d]);
  // In "7 8" the blank is the right guard of 7 and, once put back, the left guard of 8.
  for (int d = 0; d < 10; ++d) add(L + std::to_string(d) + R, std::string("\\1") + ones[d] + "\\2");
  // Blanks: runs become one, none at either end.
  r.push_back({"  +", " ", kRescan});
  // The blank rules come last because replacements bring blanks of their own: "a & b" first turns
  // into "a  and  b".
  r.push_back({"^ +", ""});
  r.push_back({" +$", ""});
  return r;
}

}  // namespace entrain
