/*
 * Collects a search network as states and links, numbers the states, and packs everything into
 * flat tables that become either an engine record or a big-endian body. While the network grows,
 * states are known by creation order, and words and markup by negative references; tables()
 * replaces both with final indices. Since makeSearch and writeSearchBody take the same tables, one
 * network can be had in both forms. The numbering depends on the links, so final indices should be
 * read once the network is complete.
 */
#include "support/search_builder.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "core/heap.h"
#include "support/heap_copy.h"

namespace kvrtest {

using namespace kvr;

namespace {

// Successor references are signed: 0 and up is a state, below that a name. Word 0 is -1 and word
// 65535 is -65536; markup continues from -65537, clear of every 16-bit word index.
constexpr std::int64_t kMarkupBase = 65536;

std::int64_t wordRef(std::uint16_t w) { return -(1 + std::int64_t{w}); }
std::int64_t markupRef(std::uint16_t m) { return -(1 + kMarkupBase + m); }

// Name pool and offsets of the names, each ended by a NUL.
void pool(const std::vector<std::string>& names, std::vector<char>* out, std::vector<std::uint32_t>* offsets) {
  for (const std::string& n : names) {
    offsets->push_back(static_cast<std::uint32_t>(out->size()));
    out->insert(out->end(), n.begin(), n.end());
    out->push_back('\0');
  }
}

// Big-endian body writer over a growing buffer.
struct Out {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  template <class T>
  void arr16(const std::vector<T>& v) {
    // No length is written here; the caller writes it separately. Signed values keep their bits,
    // so -2 goes out as FF FE.
    for (T x : v) u16(static_cast<std::uint16_t>(x));
  }
  void arr32(const std::vector<std::uint32_t>& v) {
    for (std::uint32_t x : v) u32(x);
  }
};

// Keeps the low 16 bits, so a table counted this way must have at most 65535 elements.
std::uint16_t n16(std::size_t n) { return static_cast<std::uint16_t>(n); }
std::uint32_t n32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

const char* searchLayoutName(SearchLayout layout) {
  switch (layout) {
    case SearchLayout::kC10: return "usearch/searchfC10";
    case SearchLayout::kC11: return "usearch/searchfC11";
    case SearchLayout::kC12: return "usearch/searchfC12";
    case SearchLayout::kC13: return "usearch/searchfC13";
    case SearchLayout::kC14: return "usearch/searchfC14";
  }
  return "";
}

// namesCrcs, stateSuccCount, statePredCount and stateLinks get no count of their own. The three
// per-state arrays must match stateAmodel in length, since stateCount is taken from it. The legacy
// fields of the tables are not carried over.
searchfC* makeSearch(const SearchTables& t) {
  auto* s = DBNew<searchfC>();
  std::vector<char> namePool;
  std::vector<std::uint32_t> nameOffsets;
  pool(t.names, &namePool, &nameOffsets);
  s->amodelCount = n16(t.amodels.size());
  s->entryCount = n16(t.entryStates.size());
  s->exitCount = n16(t.exitStates.size());
  s->entryScoreCount = n16(t.entryScores.size());
  s->exitWeightCount = n16(t.exitWeights.size());
  s->auxCount = n16(t.aux.size());
  s->notaMapCount = n16(t.notaMap.size());
  s->nameCount = n16(t.names.size());
  s->wordCount = t.wordCount;
  s->modelCount = t.modelCount;
  s->netCount = n16(t.netModelOffsets.size());
  s->stateCount = n32(t.stateAmodel.size());
  s->recurrentCount = t.recurrentCount;
  s->linkCount = n32(t.links.size());
  s->namePoolSize = n32(namePool.size());
  s->framePeriod = t.framePeriod;
  s->netModelOffsets = heapCopy(t.netModelOffsets);
  s->namesCrcs = heapCopy(t.namesCrcs);
  s->amodels = heapCopy(t.amodels);
  s->nameOffsets = heapCopy(nameOffsets);
  s->namePool = heapCopy(namePool);
  s->stateAmodel = heapCopy(t.stateAmodel);
  s->stateSuccCount = heapCopy(t.stateSuccCount);
  s->statePredCount = heapCopy(t.statePredCount);
  s->stateLinks = heapCopy(t.stateLinks);
  s->links = heapCopy(t.links);
  s->entryStates = heapCopy(t.entryStates);
  s->exitStates = heapCopy(t.exitStates);
  s->entryScores = heapCopy(t.entryScores);
  s->exitWeights = heapCopy(t.exitWeights);
  s->flags = t.flags;
  s->stateFloorCount = n32(t.stateFloors.size());
  s->stateFloors = heapCopy(t.stateFloors);
  s->lmSize = n32(t.lm.size());
  s->lm = heapCopy(t.lm);
  s->aux = heapCopy(t.aux);
  s->notaMap = heapCopy(t.notaMap);
  return s;
}

// The order of the writes is the format: a block of counts first, then the arrays. kC12 adds exit
// weights, kC13 adds aux and notaMap, and kC14 gets the same body as kC13. The `>=` tests rely on
// the enumerators rising with the layout.
std::vector<std::uint8_t> writeSearchBody(const SearchTables& t, SearchLayout layout) {
  const bool c10 = layout == SearchLayout::kC10;
  const bool withExitWeights = layout >= SearchLayout::kC12;
  const bool withNota = layout >= SearchLayout::kC13;
  std::vector<char> namePool;
  std::vector<std::uint32_t> nameOffsets;
  pool(t.names, &namePool, &nameOffsets);

  Out o;
  o.u16(n16(t.amodels.size()));
  o.u16(n16(t.entryStates.size()));
  o.u16(n16(t.exitStates.size()));
  o.u16(n16(t.entryScores.size()));
  if (c10) o.u16(n16(t.legacyArray.size()));
  if (withExitWeights) o.u16(n16(t.exitWeights.size()));
  if (withNota) {
    o.u16(n16(t.aux.size()));
    o.u16(n16(t.notaMap.size()));
  }
  o.u16(n16(t.names.size()));
  o.u16(t.wordCount);
  o.u16(t.modelCount);
  o.u16(n16(t.netModelOffsets.size()));
  o.u32(n32(t.stateAmodel.size()));
  o.u32(t.recurrentCount);
  o.u32(n32(t.links.size()));
  o.u32(n32(namePool.size()));
  o.f32(t.framePeriod);
  o.arr16(t.netModelOffsets);
  o.arr32(t.namesCrcs);
  // Written field by field, 6 bytes each, so struct padding and host byte order do not reach the
  // body.
  for (const usearch_amodel& a : t.amodels) {
    o.u8(a.minDur);
    o.u8(a.maxDur);
    o.u16(a.model);
    o.u16(static_cast<std::uint16_t>(a.score));
  }
  o.arr32(nameOffsets);
  for (char c : namePool) o.u8(static_cast<std::uint8_t>(c));
  o.arr16(t.stateAmodel);
  o.arr16(t.stateSuccCount);
  o.arr16(t.statePredCount);
  o.arr32(t.stateLinks);
  o.arr32(t.links);
  o.arr32(t.entryStates);
  o.arr32(t.exitStates);
  o.arr16(t.entryScores);
  if (withExitWeights) o.arr16(t.exitWeights);
  // kC10 has the legacy values where later layouts have flags and floors, so t.flags and
  // t.stateFloors are left out for it.
  if (c10) {
    o.u16(t.legacyA);
    o.u16(t.legacyB);
    o.arr32(t.legacyArray);
    o.u16(t.legacyC);
  } else {
    o.u16(t.flags);
    o.u32(n32(t.stateFloors.size()));
    o.arr16(t.stateFloors);
  }
  o.u32(n32(t.lm.size()));
  o.arr16(t.lm);
  if (withNota) {
    o.arr16(t.aux);
    o.arr16(t.notaMap);
  }
  return o.b;
}

SearchBuilder::Node SearchBuilder::state(std::uint16_t model, std::uint8_t minDur, std::uint8_t maxDur,
                                         std::int16_t score) {
  State s{};
  s.model = model;
  s.minDur = minDur;
  s.maxDur = maxDur;
  s.score = score;
  states_.push_back(s);
  return static_cast<Node>(states_.size() - 1);
}

std::uint16_t SearchBuilder::word(const std::string& name) {
  words_.push_back(name);
  return n16(words_.size() - 1);
}

std::uint16_t SearchBuilder::markup(const std::string& name) {
  markup_.push_back(name);
  return n16(markup_.size() - 1);
}

// at() throws on an unknown node. A state linked to itself becomes its own predecessor, which
// numbering() counts as recurrent.
void SearchBuilder::link(Node from, Node to) {
  states_.at(from).succs.push_back(to);
  states_.at(to).preds.push_back(from);
}

void SearchBuilder::toWord(Node from, std::uint16_t word) { states_.at(from).succs.push_back(wordRef(word)); }
void SearchBuilder::toMarkup(Node from, std::uint16_t m) { states_.at(from).succs.push_back(markupRef(m)); }

void SearchBuilder::entry(Node s, std::int16_t score) {
  states_.at(s).entry = true;
  states_.at(s).entryScore = score;
}

void SearchBuilder::exit(Node s, std::uint16_t weight) {
  // A second call changes the weight but keeps the state's place in the exit order.
  if (!states_.at(s).exit) exitOrder_.push_back(s);
  states_.at(s).exit = true;
  states_.at(s).exitWeight = weight;
}

void SearchBuilder::setFloor(Node s, std::int16_t floor) {
  states_.at(s).floor = floor;
  states_.at(s).hasFloor = true;
}

void SearchBuilder::setParity(Node s, bool odd) { states_.at(s).parity = odd; }
void SearchBuilder::setOutsidePhones(Node s) { states_.at(s).outside = true; }

void SearchBuilder::setNets(std::vector<std::uint16_t> offsets, std::vector<std::uint32_t> crcs) {
  nets_ = std::move(offsets);
  crcs_ = std::move(crcs);
}

// A state is recurrent when a predecessor was created after it or is the state itself. Recurrent
// states take indices from 0 upward, the others from the top downward, so each index is used once.
// If node 0 leads to 1, 1 to 2 and 2 back to 1, node 1 is recurrent and nodes 0, 1, 2 get indices
// 2, 0, 1.
std::vector<std::uint32_t> SearchBuilder::numbering(std::uint32_t* recurrent) const {
  const std::size_t n = states_.size();
  std::vector<bool> isRecurrent(n, false);
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (Node p : states_[i].preds)
      if (static_cast<std::size_t>(p) >= i) isRecurrent[i] = true;
    r += isRecurrent[i];
  }
  std::vector<std::uint32_t> index(n);
  std::uint32_t low = 0, high = n32(n);
  for (std::size_t i = 0; i < n; ++i) index[i] = isRecurrent[i] ? low++ : --high;
  if (recurrent) *recurrent = r;
  return index;
}

// Computed afresh on each call; a value obtained earlier may be stale after another state or link
// is added.
std::uint32_t SearchBuilder::indexOf(Node s) const { return numbering(nullptr).at(static_cast<std::size_t>(s)); }

SearchTables SearchBuilder::tables() const {
  SearchTables t;
  const std::vector<std::uint32_t> index = numbering(&t.recurrentCount);
  const std::uint32_t S = n32(states_.size());
  t.wordCount = n16(words_.size());
  t.names = words_;
  t.names.insert(t.names.end(), markup_.begin(), markup_.end());
  t.framePeriod = framePeriod_;
  t.flags = flags_;
  t.netModelOffsets = nets_;
  t.namesCrcs = crcs_;
  t.lm = lm_;
  t.aux = aux_;

  // A derived modelCount is at least 3; a nonzero modelCount_ takes precedence.
  std::uint16_t highest = 2;
  for (const State& s : states_) highest = std::max(highest, s.model);
  t.modelCount = modelCount_ ? modelCount_ : static_cast<std::uint16_t>(highest + 1);

  // Names are numbered after the states, words before markup. With 10 states and 3 words, word 2
  // is 12 and markup 0 is 13. References are resolved only here because both totals must be final.
  auto target = [&](std::int64_t ref) -> std::uint32_t {
    if (ref >= 0) return index[static_cast<std::size_t>(ref)];
    const std::int64_t name = -ref - 1;
    return S + static_cast<std::uint32_t>(name >= kMarkupBase ? t.wordCount + (name - kMarkupBase) : name);
  };
  auto isNamedWord = [&](std::int64_t ref) {
    if (ref >= 0) return false;
    const std::int64_t name = -ref - 1;
    return name < kMarkupBase && !words_[static_cast<std::size_t>(name)].empty();
  };

  // Per-state arrays are laid out by final index; links in node order.
  t.stateAmodel.assign(S, 0);
  t.stateSuccCount.assign(S, 0);
  t.statePredCount.assign(S, 0);
  t.stateLinks.assign(S, 0);
  bool anyFloor = false, anyWeight = false;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    const State& st = states_[i];
    const std::uint32_t q = index[i];
    usearch_amodel a{st.minDur, st.maxDur, st.model, st.score};
    auto same = [&](const usearch_amodel& e) {
      return e.model == a.model && e.score == a.score && e.minDur == a.minDur && e.maxDur == a.maxDur;
    };
    // States with the same four values share one amodel entry.
    auto it = std::find_if(t.amodels.begin(), t.amodels.end(), same);
    if (it == t.amodels.end()) {
      t.amodels.push_back(a);
      it = t.amodels.end() - 1;
    }
    t.stateAmodel[q] = n16(it - t.amodels.begin());

    // Where this state's links start, taken before any are pushed, with flags ORed into the same
    // word. Its predecessors are stored first and its successors directly after them; an implicit
    // neighbour takes no slot.
    std::uint32_t bits = n32(t.links.size());
    if (st.parity) bits |= kLinkParity;
    if (st.outside) bits |= kLinkOutsidePhones;
    if (flags_ & 16)
      for (std::int64_t ref : st.succs)
        if (isNamedWord(ref)) bits |= kLinkWordSuccessor;
    t.stateLinks[q] = bits;

    // A sole predecessor at index q + 1 needs no stored link. Two states joined by one link get
    // indices 1 and 0, so both ends are implicit and links stays empty.
    if (st.preds.size() == 1 && index[static_cast<std::size_t>(st.preds[0])] == q + 1) {
      t.statePredCount[q] = kImplicitNeighbour;
    } else {
      t.statePredCount[q] = n16(st.preds.size());
      for (Node p : st.preds) t.links.push_back(index[static_cast<std::size_t>(p)]);
    }
    // The sign is tested before the lookup because a negative name reference cannot index the
    // numbering.
    if (st.succs.size() == 1 && st.succs[0] >= 0 && index[static_cast<std::size_t>(st.succs[0])] + 1 == q) {
      t.stateSuccCount[q] = kImplicitNeighbour;
    } else {
      t.stateSuccCount[q] = n16(st.succs.size());
      const std::size_t first = t.links.size();
      for (std::int64_t ref : st.succs) t.links.push_back(target(ref));
      // The word a state leads to comes first among its successors.
      for (std::size_t j = first + 1; j < t.links.size(); ++j)
        if (t.links[j] >= S && t.links[j] < S + t.wordCount) {
          // The range test leaves markup out, as it starts at S + wordCount. This is a swap, not a
          // shift: successors 4, 7, S + 1 become S + 1, 7, 4.
          std::swap(t.links[first], t.links[j]);
          break;
        }
    }
    anyFloor |= st.hasFloor;
    anyWeight |= st.exit && st.exitWeight != 0;
  }

  std::vector<std::pair<std::uint32_t, std::int16_t>> entries;
  for (std::size_t i = 0; i < states_.size(); ++i)
    if (states_[i].entry) entries.push_back({index[i], states_[i].entryScore});
  // Highest state index first; indices are unique, so there are no ties.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.first > y.first; });
  for (auto& [q, score] : entries) {
    t.entryStates.push_back(q);
    if (spotting_) t.entryScores.push_back(score);
  }
  for (Node e : exitOrder_) {
    t.exitStates.push_back(index[static_cast<std::size_t>(e)]);
    // Weights are stored for all exits or for none, in step with exitStates.
    if (anyWeight) t.exitWeights.push_back(states_[static_cast<std::size_t>(e)].exitWeight);
  }
  if (anyFloor) {
    t.stateFloors.assign(S, kNoStateFloor);
    for (std::size_t i = 0; i < states_.size(); ++i) t.stateFloors[index[i]] = states_[i].floor;
  }
  if (spotting_) {
    for (std::size_t k = 0; k < words_.size(); ++k) {
      std::uint16_t m = n16(k);
      // A word maps to itself unless its name starts with "nota#": the words "yes" and "nota#yes"
      // give 0 and 0. The 5 skips that prefix, and the first word equal to the rest is taken.
      if (words_[k].rfind("nota#", 0) == 0) {
        auto it = std::find(words_.begin(), words_.end(), words_[k].substr(5));
        if (it == words_.end()) throw std::logic_error("SearchBuilder: nota word without its base word");
        m = n16(it - words_.begin());
      }
      t.notaMap.push_back(m);
    }
  }
  return t;
}

}  // namespace kvrtest
