// The pronunciation object: the model parts of one language through which
// words are normalised and pronounced and searches are built from text. It is
// made from a pronunciation file or from parts an application holds
// (kvrPronunCreateFromFile, kvrPronunCreateFromStatic) and freed by
// kvrPronunDestroy; every part is validated before the object is returned.
#pragma once

#include <cstdint>

#include "core/container.h"
#include "core/records.h"
#include "kvr.h"
#include "pronun/lts.h"
#include "pronun/phonology.h"
#include "pronun/textnorm.h"

struct pronuns {
  // Objects of a hybrid recogniser: entry i serves acoustic model i, entry 0
  // is this object; entries 1 .. furtherCount-1 are owned. furtherCount 1
  // (and no list) when the object serves alone.
  pronuns_t** further;
  std::uint16_t furtherCount;
  kvr::LtsRuntime* lts;                    // owned; NULL without a letter-to-sound model
  kvr::pronunx_constant4* ltsModel;        // the runtime's model; owned unless isStatic
  kvr::usearch_phonrules* phonRules;       // owned unless isStatic
  kvr::PhonologyContext* phonology;        // owned; made by the first build that needs it
  kvr::textnorm_regexpC4* textnormRules;   // text-normaliser rules, or NULL; owned unless isStatic
  kvr::TextnormMatcher* textnormMatcher;   // owned; over textnormRules, NULL without them
  kvr::textnorm_regexpC4* preRules;        // letter-to-sound pre-normalisation rules; owned unless isStatic
  kvr::pronunx_ortnorm3* ortnorm;          // orthographic normaliser; owned unless isStatic
  std::uint32_t isStatic;                  // 1: the model parts belong to the application
  std::uint16_t dialect;                   // rule group of phonRules; below its group count
};

namespace kvr {

// The selector values of the one-byte `raw` record before a rule set in a
// pronunciation file.
inline constexpr std::uint8_t kPronunSelectTextnorm = 1;
inline constexpr std::uint8_t kPronunSelectPreRules = 2;

// The pronunciation object of a pronunciation file's records, in file order;
// consumes the list in every case. NULL with the session text set when a
// record or the dialect is refused (kvrPronunCreateFromFile's texts).
pronuns_t* pronun_createFromObjects(kvrSession_t* session, ObjListNode* list, std::uint16_t dialect);

// Why pronuns[0 .. n) cannot make the pronunciation list of a hybrid
// recogniser (an object listed twice, or one that already holds others), or
// NULL when they can. NULL entries are allowed.
const char* pronun_hybridRefusal(pronuns_t* const* pronuns, std::uint16_t n);
// Hands pronuns[0 .. n) to pronuns[0] (not NULL), which owns entries 1 .. n-1
// from then on.
void pronun_joinHybrid(pronuns_t* const* pronuns, std::uint16_t n);

}  // namespace kvr
