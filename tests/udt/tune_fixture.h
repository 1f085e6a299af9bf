// A small tuning search and stores built on it, for the tuning tests.
//
// The search spots the words "hello", "world", "nota", "notable",
// "nota#hello" and "not" (one state each); stores made here take their phrases from
// those words and start empty of fields.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/decoder_support.h"
#include "udt/tune_store.h"

namespace kvrtest {

struct StoreDeleter {
  void operator()(kvr::TuneStore* s) const { kvr::Tune_freeStore(s); }
};
using StorePtr = std::unique_ptr<kvr::TuneStore, StoreDeleter>;

struct TuneSearch {
  SearchPtr search;
  DecoderPtr decoder;

  TuneSearch() {
    search = buildValid(oneStateWords({"hello", "world", "nota", "notable", "nota#hello", "not"}));
    decoder = makeDecoder(search.get());
  }
};

struct StoreShape {
  std::vector<std::string> phrases{"hello"};
  std::vector<std::int16_t> levels{-40, -30, -20, -10, 0};
  std::vector<std::uint16_t> garbage{0, 50};
  std::uint16_t countingMode = 0;
  std::uint32_t maxFa = 65536, faScale = 1024;  // per-level false-accept limit 65536 / phrases
  std::int32_t memoryLimit = 0;
  std::uint16_t flags = 0;
  std::int32_t framePeriodQ10 = 10240;  // 10 ms
};

inline StorePtr makeStore(const TuneSearch& ts, const StoreShape& shape, kvr::ErrorStatus* status = nullptr) {
  std::vector<const char*> texts;
  for (const auto& p : shape.phrases) texts.push_back(p.c_str());
  kvr::ErrorStatus local{};
  kvr::ErrorStatus* st = status ? status : &local;
  StorePtr s(kvr::Tune_createFromSearch(
      ts.decoder.get(), shape.framePeriodQ10, shape.countingMode, static_cast<std::uint16_t>(texts.size()), texts.data(),
      static_cast<std::uint16_t>(shape.levels.size()), shape.levels.data(),
      static_cast<std::uint16_t>(shape.garbage.size()), shape.garbage.data(), shape.maxFa, shape.faScale,
      shape.memoryLimit, shape.flags, st));
  if (!status) {
    EXPECT_TRUE(s) << local.code << " " << local.text;
  }
  return s;
}

// One spot of a field, as collection hands it over.
struct SpotIn {
  std::uint16_t phrase;
  std::uint16_t garbage;
  std::int16_t score;  // absolute; stored relative to the lowest level
  std::uint32_t frame;
  std::uint32_t startDistance = 0, endDistance = 0;
  std::uint16_t duration = 0;
};

// Adds a field and records its spots pass by pass (garbage index order, then
// in the order given). Returns 0 when the limit could not be met.
inline int addField(kvr::TuneStore* s, std::uint16_t phrase, std::uint32_t frames, const std::string& name,
                    const std::vector<SpotIn>& spots, std::uint16_t delayFrames = 5) {
  EXPECT_EQ(kvr::Tune_addField(s, phrase, frames, name.c_str()), 1);
  for (std::uint16_t g = 0; g < s->nGarbageLevels; ++g) {
    kvr::Tune_beginPass(s, g);
    for (const SpotIn& sp : spots) {
      if (sp.garbage != g) continue;
      if (!kvr::Tune_recordSpot(s, sp.phrase, g, sp.score, sp.frame, sp.startDistance, sp.endDistance, sp.duration,
                                delayFrames))
        return 0;
    }
  }
  return 1;
}

}  // namespace kvrtest

#include "core/objects.h"
#include "udt/tune_object.h"

namespace kvrtest {

struct TuneDeleter {
  void operator()(TuneHandle* t) const { kvr::tuneHandleDestroy(t); }
};
using TunePtr = std::unique_ptr<TuneHandle, TuneDeleter>;

// A tune object around a store, as loading or extracting makes one: no
// recogniser or tuning search. `added` names go into its added-field list.
inline TunePtr tuneObject(StorePtr store, std::uint16_t delayMs = 50, const std::vector<std::string>& added = {}) {
  auto* r = kvr::Obj_new<kvr::TuneRecord>(nullptr);
  if (store) {
    r->nStores = 1;
    r->store = store.release();
  }
  r->delay = delayMs;
  for (const auto& n : added) EXPECT_TRUE(kvr::tuneListAppend(kvr::tuneAddedList(r), n.c_str()));
  return TunePtr(kvr::tuneHandleWrap(r));
}

// The names in a record's list, in order.
inline std::vector<std::string> listNames(const kvr::TuneNameList& l) {
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < *l.count; ++i) out.push_back(kvr::tuneListName(l, i));
  return out;
}

// The store's field names in file order.
inline std::vector<std::string> fieldNames(const kvr::TuneStore* s) {
  std::vector<std::string> out;
  for (std::uint32_t f = 0; s && f < s->nFiles; ++f) out.push_back(s->namePool + s->fileNameOffsets[f]);
  return out;
}

}  // namespace kvrtest
