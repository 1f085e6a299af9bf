// Compiled searches for tests, made through the engine's own record types.
//
// SearchBuilder takes a small graph in node order (states with their model,
// durations and score; links between states; links to words and markup
// names; entries, exits and the optional per-entry, per-exit and per-state
// values) and lays it out as the search compiler does:
//   - recurrent states (a predecessor at the same or a later position) take
//     indices 0, 1, ... in node order, the others stateCount-1, -2, ...;
//   - a single predecessor at index+1 or single successor at index-1 is the
//     implicit form (count 65535, not listed);
//   - each state's list holds its predecessors, then its successors, with the
//     word it leads to (if any) moved to the front of the successors;
//   - equal (model, score, minDur, maxDur) states share one amodel entry;
//   - entry states are listed in decreasing index order.
// The result is a SearchTables (the record's arrays as plain vectors, to be
// changed freely by tests that need a broken search), which becomes a
// `searchfC` (makeSearch, free with kvr::destroyCompiledSearch) or the
// serialised body of any stored layout (writeSearchBody).
//
//   SearchBuilder b;
//   auto w = b.word("yes");
//   auto p = b.state(0, 2, 10), q = b.state(1);   // model, minDur, maxDur (frames), score
//   b.link(p, q);  b.toWord(q, w);
//   b.entry(p, -100);  b.exit(q, 3);              // entry score, exit weight
//   b.setSpotting(true);                          // entryScores and a nota map
//   kvr::searchfC* s = b.build();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/records.h"
#include "recog/csearch.h"

namespace kvrtest {

// The arrays and scalars of a compiled search, counts implied by sizes.
struct SearchTables {
  std::uint16_t modelCount = 3;
  std::vector<std::uint16_t> netModelOffsets{0};
  std::vector<std::uint32_t> namesCrcs{kvr::kNoNamesCheck};
  std::uint32_t recurrentCount = 0;
  float framePeriod = 10.0f;  // ms
  std::uint16_t flags = 0;
  std::vector<kvr::usearch_amodel> amodels;
  std::uint16_t wordCount = 0;
  std::vector<std::string> names;  // words, then markup names
  std::vector<std::uint16_t> stateAmodel, stateSuccCount, statePredCount;
  std::vector<std::uint32_t> stateLinks, links, entryStates, exitStates;
  std::vector<std::int16_t> entryScores;
  std::vector<std::uint16_t> exitWeights;
  std::vector<std::int16_t> stateFloors;
  std::vector<std::uint16_t> lm, aux, notaMap;
  // Only the oldest layout stores these; conversion drops them.
  std::uint16_t legacyA = 0, legacyB = 0, legacyC = 0;
  std::vector<std::uint32_t> legacyArray;
};

enum class SearchLayout { kC10, kC11, kC12, kC13, kC14 };
const char* searchLayoutName(SearchLayout layout);  // "usearch/searchfC10" ...

// A new search on the engine heap holding exactly the tables.
kvr::searchfC* makeSearch(const SearchTables& t);
// The serialised record body of the layout, written field by field in its
// stored order; fields the layout lacks are left out.
std::vector<std::uint8_t> writeSearchBody(const SearchTables& t, SearchLayout layout);

class SearchBuilder {
 public:
  using Node = int;
  Node state(std::uint16_t model, std::uint8_t minDur = 1, std::uint8_t maxDur = 255, std::int16_t score = 0);
  std::uint16_t word(const std::string& name);    // word index
  std::uint16_t markup(const std::string& name);  // markup index (name wordCount + index)
  void link(Node from, Node to);
  void toWord(Node from, std::uint16_t word);
  void toMarkup(Node from, std::uint16_t markup);
  void entry(Node s, std::int16_t score = 0);
  void exit(Node s, std::uint16_t weight = 0);  // any non-zero weight makes exitWeights present
  void setFloor(Node s, std::int16_t floor);    // any floor makes stateFloors present (others -30000)
  void setParity(Node s, bool odd);             // stateLinks bit 31
  void setOutsidePhones(Node s);                // stateLinks bit 30

  // entryScores for every entry, and a nota map: each word its own index, a
  // word "nota#X" the index of word X (throws when there is none).
  void setSpotting(bool on) { spotting_ = on; }
  void setModelCount(std::uint16_t n) { modelCount_ = n; }  // default: highest model + 1, at least 3
  void setFlags(std::uint16_t flags) { flags_ = flags; }    // bit 4 also sets bit 29 as the compiler does
  void setFramePeriod(float ms) { framePeriod_ = ms; }
  void setNets(std::vector<std::uint16_t> offsets, std::vector<std::uint32_t> crcs);
  void setLm(std::vector<std::uint16_t> lm) { lm_ = std::move(lm); }
  void setAux(std::vector<std::uint16_t> aux) { aux_ = std::move(aux); }

  // Final index of a node (valid for the current graph).
  std::uint32_t indexOf(Node s) const;

  SearchTables tables() const;
  kvr::searchfC* build() const { return makeSearch(tables()); }

 private:
  struct State {
    std::uint16_t model;
    std::uint8_t minDur, maxDur;
    std::int16_t score;
    std::vector<Node> preds;
    std::vector<std::int64_t> succs;  // >= 0: node; < 0: -(1 + name index)
    bool entry = false, exit = false, parity = false, outside = false;
    std::int16_t entryScore = 0, floor = kvr::kNoStateFloor;
    std::uint16_t exitWeight = 0;
    bool hasFloor = false;
  };
  std::vector<std::uint32_t> numbering(std::uint32_t* recurrent) const;

  std::vector<State> states_;
  std::vector<std::string> words_, markup_;
  std::vector<Node> exitOrder_;
  bool spotting_ = false;
  std::uint16_t modelCount_ = 0, flags_ = 0;
  float framePeriod_ = 10.0f;
  std::vector<std::uint16_t> nets_{0};
  std::vector<std::uint32_t> crcs_{kvr::kNoNamesCheck};
  std::vector<std::uint16_t> lm_, aux_;
};

// A phrase-spotting search of one-state words, each state entered with score
// -10 and leading to its word: the small tuning search of the tune tests.
inline SearchBuilder oneStateWords(std::initializer_list<const char*> words) {
  SearchBuilder b;
  for (const char* w : words) {
    const auto word = b.word(w);
    const auto s = b.state(0);
    b.toWord(s, word);
    b.entry(s, -10);
    b.exit(s);
  }
  b.setSpotting(true);
  return b;
}

}  // namespace kvrtest
