// Owning handles and small drivers for decoder tests: compiled searches,
// phrase-spotting decoders and names objects freed by their own destroy
// calls, a builder wrapper that validates what it builds, and one frame step
// over a row of model scores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "acoustic/names.h"
#include "recog/align.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "support/search_builder.h"

namespace kvrtest {

struct SearchDeleter {
  void operator()(kvr::searchfC* s) const { kvr::destroyCompiledSearch(s); }
};
struct DecoderDeleter {
  void operator()(kvr::FastSearch* d) const { kvr::destroyFastSearch(d); }
};
struct NamesDeleter {
  void operator()(kvr::nn_descript3* n) const { kvr::Descript3_destroy(n); }
};
struct LevelDeleter {
  void operator()(kvr::alignTrace* t) const { kvr::freeAlignmentLevel(t); }
};
using SearchPtr = std::unique_ptr<kvr::searchfC, SearchDeleter>;
using DecoderPtr = std::unique_ptr<kvr::FastSearch, DecoderDeleter>;
using NamesPtr = std::unique_ptr<kvr::nn_descript3, NamesDeleter>;
using LevelPtr = std::unique_ptr<kvr::alignTrace, LevelDeleter>;

// Builds and validates (a failed validation fails the test).
inline SearchPtr buildValid(const SearchBuilder& b) {
  SearchPtr s(b.build());
  char reason[160] = "";
  EXPECT_TRUE(kvr::validateCompiledSearch(s.get(), reason, sizeof reason)) << reason;
  return s;
}

// Decoder settings; the defaults keep beams wide enough that nothing in a
// small test is pruned.
struct DecoderParams {
  std::uint16_t levelBits = 0;
  std::uint16_t delay = 0;  // ms
  float beam = 1020.0f, absBeam = 1023.0f, earlyLeave = 0.5f, overstay = 0.6f;
  const kvr::nn_descript3* const* names = nullptr;
};

inline DecoderPtr makeDecoder(const kvr::searchfC* s, const DecoderParams& p = {}) {
  return DecoderPtr(kvr::initFastSearch(s, p.names, p.levelBits, 0, p.delay, 1.0f, p.beam, p.absBeam,
                                        p.earlyLeave, p.overstay));
}

// Writes the row into the decoder's model scores (missing entries 0) and steps.
inline void stepFrame(kvr::FastSearch* d, const std::vector<std::int16_t>& row) {
  for (std::uint32_t m = 0; m < d->search->modelCount; ++m) d->modelScores[m] = m < row.size() ? row[m] : 0;
  kvr::FastSearch_step(d);
}

}  // namespace kvrtest
