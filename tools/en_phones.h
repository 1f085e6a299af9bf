// The phone inventory of the English models and the table that maps
// espeak-ng's phoneme mnemonics onto it.
//
// Names follow the engine's phone naming: vowels are names of the vowel lists
// that the phrase-spotting parameters and the enrollment checks match (i, I,
// E, ae, A, >, ^, U, u, 3r, @, ix, eI, aI, oU, aU, >I), stressed vowels carry
// the digit 1 (". w ^1 n ."), and consonants carry the names that the plosive,
// speaker-ignore and trimming lists match (p b t d k g f v T D s z S Z h tS dZ
// m n N l 9 w j; "9" is r). No consonant begins with a vowel name. There is no
// secondary stress: espeak-ng's secondary stress becomes an unstressed vowel.
//
// Acoustic classes are the base phones, a vowel's stressed and unstressed
// forms sharing one class, plus ".pau". Each class has up to three parts
// (first, middle, last), each one output of the network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace entrain {

struct EnPhone {
  const char* name;     // base name, no stress digit
  bool vowel;
  std::uint8_t parts;   // 1: middle only; 3: first, middle, last
};

// The classes in the order of the network's outputs; ".pau" last.
extern const EnPhone kEnPhones[];
extern const std::uint32_t kEnPhoneCount;
inline constexpr std::uint32_t kNoPhone = 0xFFFFFFFFu;

// The class of a phone name, a final stress digit "1" ignored (".pau" is a
// class; "." is not); kNoPhone when unknown.
std::uint32_t enPhoneIndex(const std::string& name);
std::uint32_t enPauIndex();

// The network output of part `part` (0 .. parts - 1) of class c, and the
// number of outputs.
std::uint32_t enOutputOf(std::uint32_t c, std::uint32_t part);
std::uint32_t enOutputCount();
// The class of an output.
std::uint32_t enClassOfOutput(std::uint32_t output);

// Every phone name of the names object in its order: consonants, then each
// vowel unstressed and stressed ("i", "i1", ...), then ".pau" and ".".
std::vector<std::string> enPhoneNames();

// espeak-ng's mnemonic (as phoneme events and espeak_TextToPhonemes give it,
// without stress marks) onto inventory names, blank-separated base names
// (empty for a pause). NULL for a mnemonic the table does not know.
const char* enMapMnemonic(const std::string& mnemonic);

// Durations of a class in the corpus, milliseconds (5th and 95th percentiles).
struct PhoneDurations {
  std::uint16_t minMs = 0, maxMs = 0;
};

// The names object (engine heap; free with kvr::Descript3_destroy): every
// phone of enPhoneNames() in list form with its class's parts ("X-L:", "X",
// "X-R:" models; the stressed form of a vowel on the unstressed one's models),
// durations[c] per class; ".pau" as defaultPhone; "." a one-part phone on the
// middle model of ".pau" (10 .. 60 ms); then the phones ".garbage", ".any",
// ".nota" on the extra models of those names.
kvr::nn_descript3* makeEnNames(const std::vector<PhoneDurations>& durations);

}  // namespace entrain
