// The phoneme search (`PhonemeSearch`, "phonemerec object" in messages): a
// phoneme-recogniser model of version 1 or 2 that a recogniser borrows once it
// is attached, so that its pipe, result and reset calls decode phonemes.
#pragma once

#include <cstdint>

#include "kvr.h"

namespace kvr {

struct PhonemeRec1;
struct PhonemeRec2;

struct PhonemeSearch {
  PhonemeRec1* runtime1;  // owned: version 1 runtime, or NULL
  PhonemeRec2* runtime2;  // owned: version 2 runtime, or NULL
  kvrSession_t* session;  // the session it was made with: looks up its models' record types when destroyed
  // Version 1 only: 1 decodes with traceback, 0 with the posterior lattice.
  // 0 at creation, 1 once attached; recogniser key REC_PHONEME_SEQUENCE.
  std::uint8_t useSequence;
};

}  // namespace kvr
