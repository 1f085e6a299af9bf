// The English phoneme search: a loop over the phone classes of en_phones.h as
// a version 2 phoneme-recogniser model (`phonerec/const2`), with phone bigram
// weights counted from espeak-ng's phoneme strings of corpus texts.
//
// Each class is a chain of states over its parts (first, middle, last
// network output), every state with a self-loop; the last state of a class
// names its phone (vowels by their unstressed name) and goes on to the first
// state of every class c with the bigram probability P(c | class) raised to
// a weight, times a penalty per phone. The self-loops follow the phones'
// duration spans in the names object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "support/phoneme_support.h"

namespace entrain {

// Class bigram counts over phone strings, each framed by ".pau".
struct PhoneBigram {
  std::vector<double> counts;  // counts[a * kEnPhoneCount + b]: a followed by b
  PhoneBigram();
  void add(const std::vector<std::uint32_t>& classes);
  // P(b | a), interpolated with the unigram distribution of the followers by
  // `smoothing` pseudo-counts.
  double probability(std::uint32_t a, std::uint32_t b, double smoothing) const;
};

// The classes of espeak-ng's phonemes of a text in a voice (stress dropped,
// no pauses); false when a phoneme has no mapping.
bool textClasses(const std::string& text, const std::string& voice, std::vector<std::uint32_t>* out);

struct PhoneLoopSettings {
  double lmWeight = 1.0;      // exponent of the bigram probabilities
  double phonePenalty = 1.0;  // factor on every change of phone
  double smoothing = 5.0;     // unigram pseudo-counts of the bigram
};

// The loop over `names` (the English model's names object): states, the
// phone of each, transitions. False with the reason when a class's phone or
// output is missing from the names object.
bool makePhoneLoop(const kvr::nn_descript3* names, const PhoneBigram& bigram, const PhoneLoopSettings& settings,
                   kvrtest::StateNet* out, std::string* why);

}  // namespace entrain
