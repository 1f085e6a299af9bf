// Shared pieces of the phoneme recogniser tests: a names object of three
// phones, a network that scores every base model alike, and phone results
// as comparable values.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/records.h"
#include "recog/align.h"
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

}  // namespace kvrtest
