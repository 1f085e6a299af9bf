/*
 * Tests the frame-by-frame decoder by building small searches, feeding it rows of model scores and
 * reading its token arrays, history and configuration fields directly. Scores and entry frames are
 * checked against a slow Viterbi on random graphs, and the first pass of the step is also
 * compared, form by form, with its scalar version on synthetic arrays. The other tests pin down
 * hand-computed cases: creation, configuration, ties, beams, reset, widening of the history links
 * and renumbering of frames. A search is built first, then a decoder on it, then come the steps.
 * The decoder reads the search through a pointer, so the search is declared first and destroyed
 * last.
 */
#include "recog/fastsearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "support/decoder_support.h"
#include "support/log_capture.h"
#include "support/names_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using kvrtest::SearchBuilder;

using kvrtest::DecoderPtr;
using kvrtest::NamesPtr;
using kvrtest::SearchPtr;
using Params = kvrtest::DecoderParams;

SearchPtr build(const SearchBuilder& b) { return kvrtest::buildValid(b); }
DecoderPtr decoder(const searchfC* s, const Params& p = {}) { return kvrtest::makeDecoder(s, p); }
// A row holds one score per model of the search, so callers size it from modelCount, including the
// three models at its end.
void step(FastSearch* d, const std::vector<std::int16_t>& row) { kvrtest::stepFrame(d, row); }

// ---------------------------------------------------------------------------
// A slow reference Viterbi over the logical graph (node order, as given to the
// builder), with one explicit previous-frame copy of every state. It shares
// the decoder's rules for penalties, ties, entry seeding and the opening of
// successors, and does no pruning.

struct RefGraph {
  // One state of the logical graph. preds and succs hold positions in RefGraph::nodes and mirror
  // each other. entryScore counts only where entry is set, and wordSuccessor tells that the state
  // leads to a word, which decides whether the receiving state's score is added on the way out
  // when flag 16 is set.
  struct Node {
    std::uint16_t model = 0;
    std::uint8_t minDur = 1, maxDur = 1;
    std::int16_t score = 0;
    std::vector<int> preds, succs;
    bool wordSuccessor = false;
    bool entry = false;
    std::int16_t entryScore = 0;
  };
  std::vector<Node> nodes;
  // The model at modelCount - 3 supplies the reference that spotting subtracts from a frame's
  // scores, so a graph needs at least three models.
  std::uint16_t modelCount = 8;
  std::uint16_t flags = 0;
  bool spotting = false;
};

// Holds one token per node and replaces the whole array each frame. The fields tok, frame and best
// are public because the test compares them with the decoder's after each step. It keeps a
// reference to the graph, which therefore has to outlive it.
class ReferenceViterbi {
 public:
  // Entry frames are compared with the decoder's directly, so this has to be the same value as
  // kStateInactive. Being the largest 16-bit number, it also makes the single test "entry > f"
  // reject both inactive states and states opened for the next frame.
  static constexpr std::uint16_t kInactive = 65535;
  struct Token {
    std::int32_t score = kNoToken;
    // Frame from which the time in the state is counted. A token that moves in during frame f
    // stores f + 1, while a separately seeded entry stores f, so both count as 1 frame spent when
    // they are next extended.
    std::uint16_t entry = kInactive;
  };

  // index maps a node to its state number in the built search and is used just to order the
  // entries. The two penalties come from the decoder under test, so a wrong conversion of them
  // would not show up in this comparison.
  ReferenceViterbi(const RefGraph& g, std::vector<std::uint32_t> index, std::int32_t earlyLeave, std::int32_t overstay)
      : g_(g), index_(std::move(index)), early_(earlyLeave), over_(overstay) {
    for (std::size_t n = 0; n < g_.nodes.size(); ++n)
      if (g_.nodes[n].entry) entries_.push_back(static_cast<int>(n));
    // The decoder walks entries in decreasing index order.
    std::sort(entries_.begin(), entries_.end(), [&](int a, int b) { return index_[a] > index_[b]; });
    reset();
  }

  // Entries are live from frame 0. Without spotting they start with score 0, a real path; with
  // spotting they hold kNoToken until an entry score replaces it. Their successors are opened for
  // frame 1, since no token can reach them before the entry has consumed a frame.
  void reset() {
    tok.assign(g_.nodes.size(), Token{});
    for (int e : entries_) {
      tok[e].entry = 0;
      tok[e].score = g_.spotting ? kNoToken : 0;
    }
    for (int e : entries_) open(tok, e, 1);
    frame = 0;
    best = kNoToken;
  }

  void step(const std::vector<std::int16_t>& row) {
    const std::uint16_t f = frame;
    // Flag 1 moves the entry offer into the recursion itself. Such an entry token lands in its
    // state during this frame, and successors see it a frame later, whereas a token seeded
    // beforehand can be offered to already open successors at once.
    const bool inlineEntry = g_.spotting && (g_.flags & 1);
    // The shift divides by 32 and rounds down, so -33 becomes -2. Without spotting the reference
    // is 0, because the scores are brought back to a best of 0 at the end of the frame instead.
    std::int32_t gref = row[g_.modelCount - 3] >> 5;
    if (!g_.spotting) gref = 0;
    // Predecessors must be read as they stood before this frame. Updating tok in place would let a
    // token cross several states in one frame, depending on node order.
    std::vector<Token> prev = tok;
    if (g_.spotting && !inlineEntry) {
      for (int e : entries_) {
        const std::int16_t x = g_.nodes[e].entryScore;
        // An equal entry score does not replace a live token, so the older token and its entry
        // frame survive a tie.
        if (prev[e].entry != kInactive && x <= prev[e].score) continue;
        // Opening writes into prev, which next is copied from below, so the successors' new entry
        // frame is kept. They carry f + 1 and are skipped in this frame's loop.
        open(prev, e, f + 1);
        prev[e].entry = f;
        prev[e].score = x;
      }
    }
    std::vector<Token> next = prev;
    std::vector<bool> processed(g_.nodes.size(), false);
    std::vector<int> opened;
    std::int32_t frameBest = kNoToken;
    for (std::size_t s = 0; s < g_.nodes.size(); ++s) {
      // Skips inactive states and those opened for f + 1. The latter keep their placeholder until
      // the next frame, when a predecessor can fill it.
      if (prev[s].entry > f) continue;
      processed[s] = true;
      const auto& a = g_.nodes[s];
      // Frames counted in the state, this one included. With maxDur 1 and entry frame 0, frame 0
      // gives 1 and is free, while frame 1 gives 2 and costs the overstay penalty.
      const std::int32_t spent = f + 1 - prev[s].entry;
      // With flag 16 the receiving state's own score is paid on arrival, from a predecessor that
      // leads to a word or through an inline entry.
      const std::int32_t w = (g_.flags & 16) ? a.score : 0;
      // The token that stays is the first candidate and may already carry the overstay penalty.
      // Offers from predecessors do not pay it, so a state linked to itself can renew its token
      // when staying has become dearer.
      std::int32_t v = prev[s].score;
      if (a.maxDur < spent) v += over_;
      const RefGraph::Node* wm = &a;
      bool stay = true;
      for (int q : a.preds) {
        if (prev[q].entry > f) continue;
        const auto& qa = g_.nodes[q];
        std::int32_t c = prev[q].score + (qa.wordSuccessor && (g_.flags & 16) ? w : 0);
        // Leaving early costs the penalty once per missing frame: minDur 3 after 1 frame is short
        // by 2 and adds twice early_.
        const std::int32_t shortBy = qa.minDur - (f + 1 - prev[q].entry);
        if (shortBy > 0) c += early_ * shortBy;
        if (!(g_.flags & 1)) c += qa.score;
        // Equal offers are settled by the smaller maximum duration, then model, then minimum
        // duration. The state itself is the first holder, so a predecessor with an identical key
        // does not displace the staying token, and between identical predecessors the first listed
        // wins. The choice matters because moving resets the entry frame.
        const auto key = [](const RefGraph::Node& n) { return std::tuple(n.maxDur, n.model, n.minDur); };
        if (c > v || (c == v && key(qa) < key(*wm))) {
          v = c;
          wm = &qa;
          stay = false;
        }
      }
      // The inline entry is tried last and has to be strictly better, so on a tie the token that
      // stayed or came from a predecessor remains.
      if (inlineEntry && a.entry && a.entryScore + w > v) {
        v = a.entryScore + w;
        stay = false;
      }
      const std::int32_t m = row[a.model] >> 5;
      if (g_.flags & 1) {
        // With flag 1 alone the state's score is subtracted in each frame instead of being added
        // on leaving. With flag 16 as well, the frame reference takes its place.
        v += m - ((g_.flags & 16) ? gref : a.score);
      } else {
        v += m - gref;
      }
      // Clamped to the symmetric 16-bit range before it enters frameBest, so the reported best is
      // a value that the decoder's 16-bit scores can hold too.
      next[s].score = std::clamp(v, -32767, 32767);
      next[s].entry = stay ? prev[s].entry : static_cast<std::uint16_t>(f + 1);
      if (!stay) opened.push_back(static_cast<int>(s));
      frameBest = std::max(frameBest, next[s].score);
    }
    // Successors are opened just for states that took a new token, because a staying token opened
    // its own when it arrived. Opening waits until the state loop is over, so a state opened here
    // cannot take part in the same frame.
    for (int s : opened) {
      for (int t : g_.nodes[s].succs)
        if (!processed[t] && prev[t].entry == kInactive) next[t] = Token{kNoToken, static_cast<std::uint16_t>(f + 1)};
    }
    // Without spotting the frame's best is taken off, which leaves the best state at 0. The shift
    // also reaches states just opened, so their score may differ from kNoToken afterwards. best
    // itself keeps the value from before the shift.
    const std::int32_t r = g_.spotting ? 0 : frameBest;
    for (auto& t : next)
      if (t.entry != kInactive) t.score = std::clamp(t.score - r, -32767, 32767);
    tok = next;
    best = frameBest;
    ++frame;
  }

  std::vector<Token> tok;
  std::uint16_t frame = 0;
  std::int32_t best = kNoToken;

 private:
  // Gives an inactive successor a frame but no score. States that already have an entry frame are
  // left alone, so opening never resets a running token.
  void open(std::vector<Token>& t, int s, int f) {
    for (int q : g_.nodes[s].succs)
      if (t[q].entry == kInactive) t[q] = Token{kNoToken, static_cast<std::uint16_t>(f)};
  }
  const RefGraph& g_;
  std::vector<std::uint32_t> index_;
  std::int32_t early_, over_;
  std::vector<int> entries_;
};

// A random small graph and the same graph handed to the builder.
RefGraph randomGraph(std::mt19937& rng, SearchBuilder* b) {
  // Both limits are included. The generator is shared by the draws, so adding or reordering one
  // changes the graph of each later seed, and the standard leaves the mapping of
  // uniform_int_distribution to the library.
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RefGraph g;
  const int n = uni(2, 10);
  // Flag 8 is not read by the reference, so agreement on those graphs shows that it leaves scores
  // and entry frames alone. 17 combines inline entries with word scores on arrival.
  static const std::uint16_t kFlags[] = {0, 1, 8, 16, 17};
  g.flags = kFlags[uni(0, 4)];
  g.spotting = uni(0, 1) == 1;
  g.nodes.resize(n);
  for (auto& node : g.nodes) {
    node.model = static_cast<std::uint16_t>(uni(0, g.modelCount - 1));
    node.minDur = static_cast<std::uint8_t>(uni(1, 3));
    // The maximum is at least the minimum and at most 6, short enough for both duration penalties
    // to occur within the 25 frames of a run.
    node.maxDur = static_cast<std::uint8_t>(node.minDur + uni(0, 3));
    node.score = static_cast<std::int16_t>(uni(-20, 20));
  }
  // Drops a repeated link and otherwise records it on both ends, which keeps preds and succs
  // mirrored. The builder is later fed from succs alone, so it sees the same set.
  auto link = [&](int from, int to) {
    auto& s = g.nodes[from].succs;
    if (std::find(s.begin(), s.end(), to) != s.end()) return;
    s.push_back(to);
    g.nodes[to].preds.push_back(from);
  };
  // Neighbours are linked in about four of five cases. A gap can leave nodes that no entry
  // reaches; they have to stay inactive in both decoders.
  for (int i = 1; i < n; ++i)
    if (uni(0, 9) < 8) link(i - 1, i);
  // Up to three extra links between random nodes, which may run backwards or from a node to
  // itself, so loops are covered.
  for (int k = uni(0, 3); k > 0; --k) link(uni(0, n - 1), uni(0, n - 1));
  g.nodes[0].entry = true;
  // The second entry is drawn from node 1 on, which exists because a graph has at least two nodes.
  if (uni(0, 2) == 0) g.nodes[uni(1, n - 1)].entry = true;
  for (auto& node : g.nodes) node.entryScore = static_cast<std::int16_t>(uni(-60, 0));

  std::vector<SearchBuilder::Node> id;
  // States are created in graph order. The test relies on this when it asks the builder for the
  // state index by plain node number.
  for (const auto& node : g.nodes) id.push_back(b->state(node.model, node.minDur, node.maxDur, node.score));
  for (int i = 0; i < n; ++i)
    for (int t : g.nodes[i].succs) b->link(id[i], id[t]);
  // Words leave the last node and, now and then, another one.
  std::vector<int> wordy{n - 1};
  if (uni(0, 1)) wordy.push_back(uni(0, n - 2 < 0 ? 0 : n - 2));
  for (int s : wordy) {
    if (g.nodes[s].wordSuccessor) continue;
    const std::uint16_t w = b->word("w" + std::to_string(s));
    b->toWord(id[s], w);
    // Kept in step with toWord, since the reference learns of the word link from this flag alone.
    g.nodes[s].wordSuccessor = true;
    b->exit(id[s]);
  }
  for (int i = 0; i < n; ++i)
    if (g.nodes[i].entry) b->entry(id[i], g.nodes[i].entryScore);
  b->setSpotting(g.spotting);
  b->setFlags(g.flags);
  b->setModelCount(g.modelCount);
  return g;
}

// Scores from -1024 to 0 become -32 to 0 after the shift by 5, so paths lose at most 32 a frame to
// the model itself.
std::vector<std::int16_t> randomRow(std::mt19937& rng, std::uint16_t models) {
  std::uniform_int_distribution<int> score(-1024, 0);
  std::vector<std::int16_t> row(models);
  for (auto& v : row) v = static_cast<std::int16_t>(score(rng));
  return row;
}

// Each random search runs without traceback levels (short history links),
// then with phone and model levels (long links from the start), which the
// step runs in a form of its own, once with each form of its first pass the
// processor has. After every frame the needed flags are exactly the models
// of the states left live.
TEST(FastSearchStep, AgreesWithAReferenceViterbiOnRandomSearches) {
  std::uint32_t forms = 0;
  const FirstPassForm* form = fastSearchFirstPassForms(&forms);
  ASSERT_GE(forms, 1u);
  // One run with short links and one long-link run per form. With 2 forms, runs 0, 1 and 2 share
  // seed 1: short links with the last form, then long links with form 0 and form 1.
  const std::uint32_t runs = 1 + forms;
  for (std::uint32_t run = 0; run < 400 * runs; ++run) {
    const std::uint32_t seed = run / runs + 1;
    const bool longLinks = run % runs != 0;
    const FirstPassForm& pass = form[longLinks ? run % runs - 1 : forms - 1];
    SCOPED_TRACE("seed " + std::to_string(seed) + (longLinks ? ", long links, first pass " : ", ") + pass.name);
    std::mt19937 rng(seed);
    SearchBuilder b;
    const RefGraph g = randomGraph(rng, &b);
    SearchPtr s = build(b);
    Params params;
    if (longLinks) params.levelBits = kLevelPhones | kLevelModelNodes | kLevelModels;
    DecoderPtr d = decoder(s.get(), params);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->history->wide != 0, longLinks);
    // Replaces the form picked at creation, so it has to happen before the first step for the
    // whole run to use it.
    d->firstPass = pass.run;
    std::vector<std::uint32_t> index;
    for (std::size_t n = 0; n < g.nodes.size(); ++n) index.push_back(b.indexOf(static_cast<int>(n)));
    // The reference drops no path, so the two can agree only as long as the decoder's beams remove
    // nothing in these short runs.
    ReferenceViterbi ref(g, index, d->earlyLeavePenalty, d->overstayPenalty);
    for (int f = 0; f < 25; ++f) {
      const auto row = randomRow(rng, g.modelCount);
      step(d.get(), row);
      ref.step(row);
      ASSERT_EQ(d->frame, ref.frame);
      ASSERT_EQ(d->frameBest, ref.best) << "frame " << f;
      for (std::size_t n = 0; n < g.nodes.size(); ++n) {
        const std::uint32_t i = index[n];
        ASSERT_EQ(d->entryFrames[i], ref.tok[n].entry) << "frame " << f << " node " << n << " state " << i;
        // Scores are compared for live and opened states alone. An inactive state's score has no
        // counterpart in the rule, so its entry frame is the whole check.
        if (ref.tok[n].entry != ReferenceViterbi::kInactive) {
          ASSERT_EQ(d->scores[i], ref.tok[n].score) << "frame " << f << " node " << n << " state " << i;
        }
      }
      std::vector<std::uint8_t> needed(s->modelCount, 0);
      for (std::uint32_t i = 0; i < s->stateCount; ++i) {
        if (d->entryFrames[i] != kStateInactive) needed[s->amodels[s->stateAmodel[i]].model] = 1;
      }
      ASSERT_EQ(std::vector<std::uint8_t>(d->needed, d->needed + s->modelCount), needed) << "frame " << f;
    }
  }
}

// ---------------------------------------------------------------------------
// The step's first pass, every form against the scalar one on made-up
// arrays: what a search would never hold is allowed here too (any durations,
// scores at both ends of their range, floors anywhere), so the lanes meet
// ties, beam and floor edges, ages at the limit and sums that saturate.

struct PassArrays {
  std::vector<usearch_amodel> amodels;
  std::vector<std::uint16_t> stateAmodel, predCount, entryFrames;
  std::vector<std::uint32_t> stateLinks;
  std::vector<std::int16_t> floors, modelScores, scores;
};

// `narrow` draws scores and frames from a few values near the beam and
// duration limits, so that equal offers and exact edges are common; else from
// their whole ranges.
PassArrays passArrays(std::mt19937& rng, std::uint32_t states, std::uint16_t models, std::int32_t frame,
                      bool narrow, const FirstPassInputs& in) {
  auto pick = [&rng](std::int32_t lo, std::int32_t hi) {
    return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng);
  };
  PassArrays a;
  // At most 12 duration and model entries are shared by up to 200 states, so neighbouring lanes
  // often look up the same entry.
  const std::uint32_t entries = 1 + rng() % 12;
  for (std::uint32_t k = 0; k < entries; ++k) {
    const auto minDur = static_cast<std::uint8_t>(pick(1, narrow ? 4 : 255));
    const auto maxDur = static_cast<std::uint8_t>(pick(minDur, narrow ? 6 : 255));
    // Models 0 and the last are the edges of the score gather.
    const std::int32_t model = k == 0 ? 0 : k == 1 ? models - 1 : pick(0, models - 1);
    // Outside narrow mode entries 2 and 3 carry the two ends of the 16-bit range, so sums with
    // them have to saturate alike in each form.
    const std::int32_t score = narrow ? pick(-3, 0) : k == 2 ? -32768 : k == 3 ? 32767 : pick(-32768, 32767);
    a.amodels.push_back({minDur, maxDur, static_cast<std::uint16_t>(model), static_cast<std::int16_t>(score)});
  }
  // In narrow mode scores fall within 3 of the beam edge, the absolute floor or the last best. For
  // lastBest 100 and beam 300 the edge is -200 and the scores around it run from -203 to -197, on
  // both sides of the comparison.
  const std::int32_t beamEdge = in.lastBest - in.beam;
  auto score = [&]() -> std::int16_t {
    if (!narrow) {
      const std::int32_t kind = pick(0, 9);
      if (kind == 0) return -32767;
      if (kind == 1) return 32767;
      if (kind == 2) return kNoToken;
      return static_cast<std::int16_t>(pick(-32767, 32767));
    }
    const std::int32_t around[] = {beamEdge, in.absFloor, in.lastBest};
    return static_cast<std::int16_t>(around[pick(0, 2)] + pick(-3, 3));
  };
  // Mixes inactive states, states opened for the next frame and tokens at or just past
  // kMaxTokenAge with ordinary ages. Subtractions stop at 0 so that an early frame does not wrap
  // to a huge number. Callers pass frames below 65000, so frame + 1 cannot collide with 65535.
  auto entry = [&]() -> std::uint16_t {
    const std::int32_t kind = pick(0, 9);
    if (kind == 0) return kStateInactive;
    if (kind == 1) return static_cast<std::uint16_t>(frame + 1);  // opened for the next frame
    if (kind == 2) return static_cast<std::uint16_t>(std::max(0, frame - kMaxTokenAge - pick(0, 1)));
    if (narrow || kind < 6) return static_cast<std::uint16_t>(std::max(0, frame - pick(0, 8)));
    return static_cast<std::uint16_t>(pick(0, frame));
  };
  for (std::uint32_t s = 0; s < states; ++s) {
    a.stateAmodel.push_back(static_cast<std::uint16_t>(rng() % entries));
    // An implicit predecessor is the state at the next higher index. The last state has none, so
    // it always gets an explicit count; otherwise a pass could read beyond the arrays.
    const bool listed = s + 1 == states || rng() % 8 == 0;
    a.predCount.push_back(listed ? static_cast<std::uint16_t>(rng() % 3) : kImplicitNeighbour);
    // Fills the link bits that are neither the word flag nor the offset with noise, so a form that
    // tests more than the word flag gives a different result.
    const std::uint32_t otherBits = rng() & ~(kLinkWordSuccessor | kLinkOffsetMask);
    a.stateLinks.push_back((rng() % 3 == 0 ? kLinkWordSuccessor : 0u) | otherBits);
    a.entryFrames.push_back(entry());
    a.scores.push_back(score());
    // A narrow floor lies within 2 of the state's own score, which makes just below, equal and
    // just above all likely.
    a.floors.push_back(narrow ? static_cast<std::int16_t>(a.scores.back() + pick(-2, 2)) : score());
  }
  for (std::uint16_t m = 0; m < models; ++m) {
    const std::int32_t kind = pick(0, 9);
    a.modelScores.push_back(static_cast<std::int16_t>(kind == 0 ? -32768 : kind == 1 ? 32767 : pick(-12000, 0)));
  }
  return a;
}

// Form 0 is the yardstick and is not judged here; the random searches run it against the
// reference. The seed is fixed, so a failing trial number can be repeated on the same build.
TEST(FastSearchFirstPass, EveryFormEqualsTheScalarOneOnEveryLane) {
  std::uint32_t forms = 0;
  const FirstPassForm* form = fastSearchFirstPassForms(&forms);
  ASSERT_GE(forms, 1u);
  EXPECT_STREQ(form[0].name, "c");
  std::mt19937 rng(77);
  // Indexed directly by the kind a pass writes, which requires kPassInOrder to be the highest
  // kind.
  std::uint32_t counts[kPassInOrder + 1] = {};
  for (std::uint32_t trial = 0; trial < 3000; ++trial) {
    const bool narrow = trial % 2 == 0;
    const std::uint32_t states = 1 + rng() % 200;
    const auto models = static_cast<std::uint16_t>(1 + rng() % 40);
    // One trial in five stays within the first ten frames, where ages reach back to frame 0.
    const std::int32_t frame = static_cast<std::int32_t>(trial % 5 == 0 ? rng() % 10 : rng() % 65000);
    FirstPassInputs in{};
    in.stateCount = states;
    in.frame = frame;
    in.reference = static_cast<std::int32_t>(rng() % 2000) - 1500;
    // Narrow trials keep the last best between -200 and 199, the others span -32767 to 32767. The
    // beam and floor below may go slightly beyond 16 bits, so forms with 16-bit lanes have to
    // limit them without changing the outcome.
    in.lastBest = static_cast<std::int32_t>(narrow ? rng() % 400 : rng() % 65535) - (narrow ? 200 : 32767);
    in.beam = static_cast<std::int32_t>(rng() % 33000);
    in.absFloor = -static_cast<std::int32_t>(rng() % 33000);
    in.earlyLeave = -static_cast<std::int32_t>(rng() % (narrow ? 40 : 32768));
    in.overstay = -static_cast<std::int32_t>(rng() % (narrow ? 10 : 32768));
    in.garbageRef = rng() % 2 == 0;
    // lastBest, beam and absFloor must be set before this call, because the narrow scores are
    // placed around them.
    PassArrays a = passArrays(rng, states, models, frame, narrow, in);
    // -1 stands for no kept model. Otherwise the model is taken from an existing entry, so that
    // some states can match it.
    in.keptModel = rng() % 3 == 0 ? -1 : a.amodels[rng() % a.amodels.size()].model;
    in.amodels = a.amodels.data();
    in.stateAmodel = a.stateAmodel.data();
    in.predCount = a.predCount.data();
    in.stateLinks = a.stateLinks.data();
    // A null pointer means no per-state floors, so half of the trials take that path.
    in.floors = rng() % 2 == 0 ? a.floors.data() : nullptr;
    in.modelScores = a.modelScores.data();
    in.entryFrames = a.entryFrames.data();
    in.scores = a.scores.data();
    // A run that starts anywhere and ends anywhere, at most the step's block.
    const std::uint32_t from = static_cast<std::uint32_t>(rng() % states);
    // The run holds 1 to 64 states and ends inside the arrays: with 200 states and from 190, the
    // remainder is below 10 and to is at most 200.
    const std::uint32_t to = from + 1 + static_cast<std::uint32_t>(rng() % std::min<std::uint32_t>(64, states - from));
    const std::int32_t best = rng() % 2 == 0 ? kNoToken : static_cast<std::int32_t>(rng() % 200) - 100;
    SCOPED_TRACE("trial " + std::to_string(trial) + " states " + std::to_string(states) + " from " +
                 std::to_string(from) + " to " + std::to_string(to));

    const std::uint32_t n = to - from;
    // One element more than the run, prefilled with a pattern, so a vector store that spills past
    // the last state is noticed.
    std::vector<std::uint8_t> wantKinds(n + 1, 0xEE);
    std::vector<std::int16_t> wantScores(n + 1, 0x5A5A);
    std::vector<std::uint16_t> wantModels(n + 1, 0xA5A5);
    const std::int32_t wantBest =
        form[0].run(in, from, to, {wantKinds.data(), wantScores.data(), wantModels.data()}, best);
    for (std::uint32_t i = 0; i < n; ++i) ++counts[wantKinds[i]];
    for (std::uint32_t k = 1; k < forms; ++k) {
      SCOPED_TRACE(form[k].name);
      std::vector<std::uint8_t> kinds(n + 1, 0xEE);
      std::vector<std::int16_t> scores(n + 1, 0x5A5A);
      std::vector<std::uint16_t> got(n + 1, 0xA5A5);
      ASSERT_EQ(form[k].run(in, from, to, {kinds.data(), scores.data(), got.data()}, best), wantBest);
      ASSERT_EQ(kinds, wantKinds);
      // Just the outputs that carry meaning are compared: scores for stay and move, models for the
      // kinds other than in-order. What a form leaves in the remaining slots is its own affair.
      for (std::uint32_t i = 0; i <= n; ++i) {
        const std::uint8_t kind = wantKinds[i];
        // The guard entry past the run stays as it was.
        if (i == n || kind == kPassStay || kind == kPassMove) {
          ASSERT_EQ(scores[i], wantScores[i]) << "state " << from + i;
        }
        if (i == n || kind != kPassInOrder) {
          ASSERT_EQ(got[i], wantModels[i]) << "state " << from + i;
        }
      }
    }
  }
  // Every kind is met often.
  for (std::uint32_t k = 0; k <= kPassInOrder; ++k) EXPECT_GT(counts[k], 100u) << "kind " << k;
}

// ---------------------------------------------------------------------------
// Construction

struct NamedModel {
  // Owns the names; the decoder is given plain pointers to them, so a NamedModel has to outlive
  // the decoders made with it.
  NamesPtr names;
  std::uint32_t crc;
};

NamedModel sampleModel() {
  NamedModel m{NamesPtr(kvrtest::makeSampleNames()), 0};
  m.crc = Descript3_crc(m.names.get());
  return m;
}

// Two states leading to one word, with one net per signature passed in. The length of crcs thus
// sets how many name slots the decoder checks.
SearchPtr chainSearch(std::vector<std::uint32_t> crcs, bool spotting = true) {
  SearchBuilder b;
  auto p = b.state(0, 1, 3), q = b.state(1, 1, 3);
  b.link(p, q);
  b.toWord(q, b.word("yes"));
  b.entry(p, -10);
  b.exit(q);
  b.setSpotting(spotting);
  b.setModelCount(5);  // models 0 and 1, then garbage, any and nota
  std::vector<std::uint16_t> offsets(crcs.size(), 0);
  b.setNets(offsets, crcs);
  return build(b);
}

// Creation compares each net's signature with the names in the same slot. A failure yields no
// decoder and two log lines, the detail first and then the mismatch.
TEST(FastSearchInit, ChecksTheNamesSignature) {
  const NamedModel a = sampleModel();
  const nn_descript3* one[] = {a.names.get()};
  const nn_descript3* two[] = {a.names.get(), a.names.get()};
  const nn_descript3* missing[] = {a.names.get(), nullptr};
  struct Case {
    const char* what;
    std::vector<std::uint32_t> crcs;
    // Null, or one pointer per slot. keepsNames states whether the decoder holds on to them.
    const nn_descript3* const* names;
    bool made, keepsNames;
    std::vector<std::string> log;
  };
  // kNoNamesCheck ends the check and also drops the names of slots that had already matched, as
  // the case with a later slot shows. That is why its missing second name does no harm.
  const Case cases[] = {
      {"matching", {a.crc}, one, true, true, {}},
      {"both matching", {a.crc, a.crc}, two, true, true, {}},
      {"no check", {kNoNamesCheck}, nullptr, true, false, {}},
      {"no check, names given", {kNoNamesCheck}, one, true, false, {}},
      {"check ends at a later slot", {a.crc, kNoNamesCheck}, missing, true, false, {}},
      {"other model", {a.crc + 1}, one, false, false,
       {std::to_string(a.crc + 1) + " != " + std::to_string(a.crc) + "\n", "CRC mismatch!\n"}},
      {"second differs", {a.crc, 7}, two, false, false, {"7 != " + std::to_string(a.crc) + "\n", "CRC mismatch!\n"}},
      {"no names", {a.crc}, nullptr, false, false,
       {"CRC = " + std::to_string(a.crc) + " but names = NULL\n", "CRC mismatch!\n"}},
      {"second missing", {a.crc, a.crc}, missing, false, false,
       {"CRC = " + std::to_string(a.crc) + " but names = NULL\n", "CRC mismatch!\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchPtr s = chainSearch(c.crcs);
    kvrtest::LogCapture log;
    Params p;
    p.names = c.names;
    DecoderPtr d = decoder(s.get(), p);
    EXPECT_EQ(d != nullptr, c.made);
    EXPECT_EQ(log.texts(), c.log);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.priority, kLogInfo);
      EXPECT_EQ(line.tag, "ZUZER");
    }
    // A refused decoder has no slots to look at; the log was already checked above.
    if (!d) continue;
    for (std::uint32_t i = 0; i < s->netCount; ++i)
      EXPECT_EQ(d->names[i], c.keepsNames ? c.names[i] : nullptr) << "slot " << i;
  }
}

// The target is scaled by 4096 and the beams by 32, with the absolute beam negated into a floor.
// Penalties are 32 times the natural logarithm, rounded: 0.5 gives -22.18 and so -22, 0.05 gives
// -95.86 and so -96. A factor of 0 or below gives 0 rather than a logarithm.
TEST(FastSearchInit, ConvertsFactorsAndBeamsThroughTheSaturatingHelpers) {
  SearchPtr s = chainSearch({kNoNamesCheck});
  struct Case {
    float target, beam, absBeam, early, over;
    std::uint16_t activeTarget;
    std::int16_t beamQ, floorQ, earlyQ, overQ;
  };
  const Case cases[] = {
      {1.0f, 1000.0f, 1000.0f, 0.5f, 0.05f, 4096, 32000, -32000, -22, -96},
      {0.25f, 10.0f, 2.5f, 1.0f, 2.0f, 1024, 320, -80, 0, 22},
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0},           // a factor of 0 gives 0
      {100.0f, 5000.0f, 5000.0f, -1.0f, 1e-30f, 65535, 32767, -32768, 0, -2210},  // saturation
  };
  for (const Case& c : cases) {
    DecoderPtr d(initFastSearch(s.get(), nullptr, 0, 0, 0, c.target, c.beam, c.absBeam, c.early, c.over));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->activeTarget, c.activeTarget);
    EXPECT_EQ(d->beam, c.beamQ);
    EXPECT_EQ(d->currentBeam, c.beamQ);
    EXPECT_EQ(d->absFloor, c.floorQ);
    EXPECT_EQ(d->earlyLeavePenalty, c.earlyQ);
    EXPECT_EQ(d->overstayPenalty, c.overQ);
  }
}

// The bits requested are extended at creation by what the search and the delay need, and the
// result decides the width of the history links.
TEST(FastSearchInit, LevelBitsFollowExitWeightsAndEarlyDecision) {
  SearchBuilder weighted;
  auto p = weighted.state(0), q = weighted.state(1);
  weighted.link(p, q);
  weighted.toWord(q, weighted.word("go"));
  weighted.entry(p);
  // The exit weight of 300 is the feature that distinguishes this search: it adds bit 1 and with
  // it the long links.
  weighted.exit(q, 300);
  weighted.setSpotting(true);
  SearchPtr plain = chainSearch({kNoNamesCheck});
  SearchPtr heavy = build(weighted);
  struct Case {
    const searchfC* s;
    std::uint16_t given, delay, bits;
    bool wide;
  };
  // Bit 4 brings in bit 2, so 4 becomes 6. Early decision adds 8, 4 and 2, giving 14, or 15 with
  // exit weights. Bit 2 by itself still fits the short links.
  const Case cases[] = {
      {plain.get(), 0, 0, 0, false},
      {heavy.get(), 0, 0, 1, true},
      {plain.get(), 4, 0, 6, true},
      {plain.get(), 2, 0, 2, false},
      {plain.get(), 0, kDelayEarlyDecision, 14, true},
      {heavy.get(), 0, kDelayEarlyDecision, 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "given " << c.given << " delay " << c.delay);
    Params prm;
    prm.levelBits = c.given;
    prm.delay = c.delay;
    DecoderPtr d = decoder(c.s, prm);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->levelBits, c.bits);
    EXPECT_EQ(d->history->wide != 0, c.wide);
    // Exactly one of the two back-pointer arrays exists, matching the width of the history.
    EXPECT_EQ(d->backPointers32 != nullptr, c.wide);
    EXPECT_EQ(d->backPointers16 != nullptr, !c.wide);
    EXPECT_EQ(d->bias != nullptr, c.delay == kDelayEarlyDecision);
  }
}

// A chain with a single entry and a single exit. The builder numbers it backwards, so the entry
// gets the highest index and its successors lie below it.
SearchPtr longChain(std::uint32_t states) {
  SearchBuilder b;
  std::vector<SearchBuilder::Node> n;
  for (std::uint32_t i = 0; i < states; ++i) n.push_back(b.state(0, 1, 2));
  for (std::uint32_t i = 1; i < states; ++i) b.link(n[i - 1], n[i]);
  b.toWord(n.back(), b.word("long"));
  b.entry(n[0]);
  b.exit(n.back());
  b.setSpotting(true);
  return build(b);
}

// The limit is tested on both sides, 65535 accepted and 65536 refused. It applies to early
// decision alone; the larger search still decodes with an ordinary delay.
TEST(FastSearchInit, EarlyDecisionRefusesSearchesOf65536StatesOrMore) {
  SearchPtr big = longChain(65536);
  SearchPtr fits = longChain(65535);
  Params early;
  early.delay = kDelayEarlyDecision;
  EXPECT_FALSE(decoder(big.get(), early));
  EXPECT_TRUE(decoder(fits.get(), early));

  Params normal;
  normal.delay = 200;
  DecoderPtr d = decoder(big.get(), normal);
  ASSERT_TRUE(d);
  // Refused with 0 and without side effects: the delay stays at the 20 frames from 200 ms, and no
  // bias is left allocated.
  EXPECT_EQ(FastSearch_configure(d.get(), 2, 0, kDelayEarlyDecision), 0);
  EXPECT_EQ(d->delay, 20);
  EXPECT_EQ(d->bias, nullptr);
  const std::vector<std::int16_t> row(d->search->modelCount, -100);
  // The entry is state 65535. Frame 0 is spent there and each further frame moves one state down,
  // so the fifth frame reaches 65531, the index checked below.
  for (int f = 0; f < 5; ++f) step(d.get(), row);
  EXPECT_EQ(d->frame, 5);
  // Tokens walk down the chain one state per frame.
  EXPECT_NE(d->entryFrames[65536 - 5], kStateInactive);
}

// ---------------------------------------------------------------------------
// Configuration

TEST(FastSearchConfigure, DelayBecomesFrames) {
  SearchPtr s = chainSearch({kNoNamesCheck});
  DecoderPtr d = decoder(s.get());
  struct Case {
    std::uint16_t ms, frames;
  };
  const Case cases[] = {{0, 0}, {9, 0}, {10, 1}, {250, 25}, {65533, 6553}, {65535, kDelayHoldOff}};
  for (const Case& c : cases) {
    EXPECT_EQ(FastSearch_configure(d.get(), 2, 0, c.ms), 1);
    EXPECT_EQ(d->delay, c.frames) << c.ms;
  }
  EXPECT_EQ(FastSearch_configure(d.get(), 2, 0, kDelayEarlyDecision), 1);
  EXPECT_EQ(d->delay, kDelayEarlyDecision);
  EXPECT_NE(d->bias, nullptr);
  // Going back to an ordinary delay releases the bias, so its presence tells whether early
  // decision is on.
  EXPECT_EQ(FastSearch_configure(d.get(), 2, 0, 100), 1);
  EXPECT_EQ(d->delay, 10);
  EXPECT_EQ(d->bias, nullptr);
}

// At half a millisecond per frame 65533 ms would be 131066 frames, more than 16 bits hold. The
// result is held at 65533, below the values that select a mode.
TEST(FastSearchConfigure, ALongDelayOnAShortFrameNeverTakesAModeValue) {
  SearchBuilder b;
  auto p = b.state(0);
  b.toWord(p, b.word("x"));
  b.entry(p);
  b.exit(p);
  b.setSpotting(true);
  b.setFramePeriod(0.5f);
  SearchPtr s = build(b);
  DecoderPtr d = decoder(s.get());
  EXPECT_EQ(FastSearch_configure(d.get(), 2, 0, 65533), 1);
  EXPECT_EQ(d->delay, 65533);
  EXPECT_EQ(d->bias, nullptr);
}

// Here 1 as the second argument selects tracking and the third switches it. Flag 2 of the search
// marks it as suitable; without it the call returns 0 and allocates nothing. The two tracking
// arrays exist just while tracking is on.
TEST(FastSearchConfigure, TrackingNeedsPhoneMarks) {
  SearchPtr unmarked = chainSearch({kNoNamesCheck});
  DecoderPtr d = decoder(unmarked.get());
  EXPECT_EQ(d->modeFlags & kModeTracking, 0);
  EXPECT_EQ(FastSearch_configure(d.get(), 1, 1, 0), 0);
  EXPECT_EQ(d->modeFlags & kModeTracking, 0);
  EXPECT_EQ(d->trackSums, nullptr);

  SearchBuilder b;
  auto p = b.state(0), q = b.state(1);
  b.link(p, q);
  b.toWord(q, b.word("yes"));
  b.entry(p);
  b.exit(q);
  b.setSpotting(true);
  b.setFlags(2);
  SearchPtr marked = build(b);
  DecoderPtr t = decoder(marked.get());
  EXPECT_EQ(t->modeFlags & kModeTracking, kModeTracking);  // switched on from the search's flags
  EXPECT_NE(t->trackSums, nullptr);
  EXPECT_NE(t->exitCountdown, nullptr);
  EXPECT_EQ(FastSearch_configure(t.get(), 1, 0, 0), 1);
  EXPECT_EQ(t->modeFlags & kModeTracking, 0);
  EXPECT_EQ(t->trackSums, nullptr);
  EXPECT_EQ(t->exitCountdown, nullptr);
  EXPECT_EQ(FastSearch_configure(t.get(), 1, 1, 0), 1);
  EXPECT_NE(t->trackSums, nullptr);
}

// The bias of two small graphs, worked out by hand from the depth, entry
// score and remaining length of the paths through each state.
TEST(FastSearchConfigure, EarlyDecisionBiasMatchesHandWorkedGraphs) {
  {
    // n0 (entry -64) -> n1 -> n3 (exit) -> n4 (exit); n2 (entry -32) -> n3.
    SearchBuilder b;
    std::vector<SearchBuilder::Node> n;
    for (int i = 0; i < 5; ++i) n.push_back(b.state(0));
    b.link(n[0], n[1]);
    b.link(n[1], n[3]);
    b.link(n[2], n[3]);
    b.link(n[3], n[4]);
    b.toWord(n[3], b.word("a"));
    b.toWord(n[4], b.word("b"));
    b.entry(n[0], -64);
    b.entry(n[2], -32);
    b.exit(n[3]);
    b.exit(n[4]);
    b.setSpotting(true);
    SearchPtr s = build(b);
    Params p;
    p.delay = kDelayEarlyDecision;
    DecoderPtr d = decoder(s.get(), p);
    ASSERT_NE(d->bias, nullptr);
    // depth-1, remaining-1, entry score: n0 (0, 2.5, -64), n1 (1, 1.5, -64),
    // n2 (0, 1.5, -32), n3 (1.5, 0.5, -48), n4 (2.5, 0, -48).
    const std::int16_t expected[] = {-56, -71, -88, -93, -95};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d->bias[b.indexOf(n[i])], expected[i]) << "node " << i;
  }
  {
    // m0 (entry -40) -> m1 (entry -20, exit) -> m2 (exit): an entry with an
    // implicit predecessor and an exit with an implicit successor halve.
    SearchBuilder b;
    auto m0 = b.state(0), m1 = b.state(0), m2 = b.state(0);
    b.link(m0, m1);
    b.link(m1, m2);
    b.toWord(m2, b.word("c"));
    b.entry(m0, -40);
    b.entry(m1, -20);
    b.exit(m1);
    b.exit(m2);
    b.setSpotting(true);
    SearchPtr s = build(b);
    DecoderPtr d = decoder(s.get());
    // Switching early decision on after creation must compute the same bias as asking for it at
    // creation, so this graph takes that route.
    ASSERT_EQ(FastSearch_configure(d.get(), 2, 0, kDelayEarlyDecision), 1);
    // m1 averages depths 1 and 2 and entry scores -40 and -20, so A is 0.5 and C is -30; B is 0.5
    // as well. That gives -115 + 15 = -100. m2 has nothing after it, so just -105 remains.
    EXPECT_EQ(d->bias[b.indexOf(m0)], -80);
    EXPECT_EQ(d->bias[b.indexOf(m1)], -100);
    EXPECT_EQ(d->bias[b.indexOf(m2)], -105);
  }
  {
    // A chain of 15: state k has depth-1 k and remaining-1 14-k; from depth
    // 12 on the bias is -C x B' / (A' + B').
    SearchBuilder b;
    std::vector<SearchBuilder::Node> n;
    for (int i = 0; i < 15; ++i) n.push_back(b.state(0));
    for (int i = 1; i < 15; ++i) b.link(n[i - 1], n[i]);
    b.toWord(n[14], b.word("d"));
    b.entry(n[0], -52);
    b.exit(n[14]);
    b.setSpotting(true);
    SearchPtr s = build(b);
    Params p;
    p.delay = kDelayEarlyDecision;
    DecoderPtr d = decoder(s.get(), p);
    // k < 12: -10 (12 - k) + 52 (14 - k) / 14, truncated (k = 0: -68, k = 1:
    // -61.7 gives -61); from 12 on: 52 (14 - k) / 14, so 7, 3 and 0.
    const std::int16_t expected[15] = {-68, -61, -55, -49, -42, -36, -30, -24, -17, -11, -5, 1, 7, 3, 0};
    for (int k = 0; k < 15; ++k) EXPECT_EQ(d->bias[b.indexOf(n[k])], expected[k]) << "state " << k;
  }
}

// ---------------------------------------------------------------------------
// Frame step details

// With equal offers from two predecessors the one with the shorter maximum
// duration wins: its model shows in the token's model node.
TEST(FastSearchStep, EqualOffersGoToTheShorterMaximumDuration) {
  // Both listing orders are tried, so that a rule of first or last listed would fail in one of
  // them.
  for (bool swap : {false, true}) {
    SearchBuilder b;
    auto e = b.state(0, 1, 9);
    auto longer = b.state(1, 1, 7), shorter = b.state(2, 1, 5);
    auto join = b.state(3, 1, 9);
    b.link(e, longer);
    b.link(e, shorter);
    b.link(swap ? shorter : longer, join);  // the order in which join lists them
    b.link(swap ? longer : shorter, join);
    b.toWord(join, b.word("j"));
    b.entry(e, 0);
    b.exit(join);
    b.setSpotting(true);
    SearchPtr s = build(b);
    Params p;
    p.levelBits = kLevelModelNodes | kLevelModels;  // long history with model nodes
    DecoderPtr d = decoder(s.get(), p);
    // With zero scores throughout, both paths arrive at the join with equal sums, and the three
    // steps are entry, middle state and join.
    std::vector<std::int16_t> row(d->search->modelCount, 0);
    step(d.get(), row);
    step(d.get(), row);
    step(d.get(), row);
    const std::uint32_t j = b.indexOf(join);
    ASSERT_NE(d->entryFrames[j], kStateInactive);
    const std::uint32_t node = FastSearch_backPointer(d.get(), j);
    ASSERT_LT(node, d->history->capacity);
    // The label is the model of the state the token came from, 2 for the shorter one.
    EXPECT_EQ(d->history->label[node], 2) << "swap " << swap;
  }
}

// The same single-state search is run with the default phone's middle model and with its
// neighbour. Just the former loses a token that overstays; the other is charged the penalty and
// keeps it.
TEST(FastSearchStep, AnOverstayingAlwaysKeptUnitLosesItsToken) {
  const NamedModel m = sampleModel();
  const std::uint16_t pau = m.names->phones[m.names->defaultPhone].midModel;
  for (bool kept : {true, false}) {
    SearchBuilder b;
    auto st = b.state(kept ? pau : static_cast<std::uint16_t>(pau + 1), 1, 1);
    b.toWord(st, b.word("sil"));
    b.entry(st, -5);
    b.exit(st);
    b.setSpotting(true);
    b.setFlags(1);  // entries inline, so the state's own token stays unless a better entry comes
    b.setModelCount(kvrtest::sample::kModels);
    // The signature has to match the names passed in, or creation would be refused.
    b.setNets({0}, {m.crc});
    SearchPtr s = build(b);
    const nn_descript3* names[] = {m.names.get()};
    Params p;
    p.names = names;
    DecoderPtr d = decoder(s.get(), p);
    ASSERT_TRUE(d);
    std::vector<std::int16_t> row(d->search->modelCount, 0);
    row[kept ? pau : pau + 1] = 3200;  // 100 per frame above the state's reference
    for (int f = 0; f < 3; ++f) step(d.get(), row);
    // Frame 0: the entry (-5) wins, +100. Frames 1, 2: the token overstays.
    const std::int16_t score = d->scores[0];
    if (kept) {
      EXPECT_EQ(score, -5 + 100) << "the entry takes over again";
    } else {
      // The token arrives in frame 0 with 95 and has 195 after frame 1. In frame 2 it has spent 2
      // frames against a maximum of 1, so the penalty is added once.
      EXPECT_EQ(score, -5 + 100 + 100 + 100 + d->overstayPenalty) << "only the third frame overstays";
    }
  }
}

// More active states than the target narrow the beam, fewer widen it. At 300 of 100 states the
// beam is halved from 1000, and at 1 it is doubled.
TEST(FastSearchStep, AdaptiveBeamFollowsTheActiveStateRatio) {
  struct Case {
    std::uint32_t active;
    std::int16_t beam, expected;
  };
  // 100 states at target 1/4: 25 is on target (ratio 16).
  const Case cases[] = {
      {25, 1000, 1000},  {300, 1000, 500},  {100, 1000, 800},   {35, 1000, 899},  {30, 1000, 914},
      {1, 1000, 2000},   {10, 1000, 1250},  {20, 1000, 1100},   {23, 1000, 1071}, {2, 60, 120},
      {300, 150, 80},    {1, 30000, 32000}, {0, 20000, 32000},
  };
  for (const Case& c : cases) {
    // The second argument is the ceiling: 30000 doubled would be 60000 and is held at 32000. A
    // small beam is not simply halved either, as 150 ends at 80 rather than 75.
    const std::int16_t got = adaptBeam(c.beam, 32000, c.active, 100, 1024);
    EXPECT_EQ(got, c.expected) << "active " << c.active << " beam " << c.beam;
  }
  EXPECT_EQ(adaptBeam(1000, 900, 1, 100, 1024), 900) << "never above the configured beam";
  EXPECT_EQ(adaptBeam(1000, 900, 6, 0, 0), 500) << "a target of 0 counts as 1";
}

// Without spotting there are no entry scores, and the decoder instead stores a running total of
// the frame bests and the reference score per frame.
TEST(FastSearchStep, NonSpottingSearchesRenormaliseAndKeepTheGarbagePerFrame) {
  SearchPtr s = chainSearch({kNoNamesCheck}, false);
  DecoderPtr d = decoder(s.get());
  EXPECT_EQ(d->entryScores, nullptr);
  ASSERT_NE(d->frameGarbage, nullptr);
  std::vector<std::int16_t> row(d->search->modelCount, 0);
  std::int32_t expectedCumulative = 0;
  for (int f = 0; f < 150; ++f) {
    row[0] = static_cast<std::int16_t>(-32 * (f % 7));
    row[1] = -64;
    // The shift by 5 turns -32 f into -f, so the stored reference equals the negated frame number
    // and sums over ranges can be checked by hand.
    row[d->search->modelCount - 3] = static_cast<std::int16_t>(-32 * f);
    step(d.get(), row);
    EXPECT_LE(d->frameBest, 0);
    // Each frame's best is taken off the scores, so the running sum is what restores the true path
    // score.
    expectedCumulative += d->frameBest;
    EXPECT_EQ(static_cast<std::int32_t>(d->cumulative[f]), expectedCumulative) << f;
    EXPECT_EQ(d->frameGarbage[f], -f) << f;
    // After renormalisation the best state holds 0.
    std::int16_t best = kNoToken;
    for (std::uint32_t i = 0; i < d->search->stateCount; ++i)
      if (d->entryFrames[i] != kStateInactive) best = std::max(best, d->scores[i]);
    EXPECT_EQ(best, 0);
  }
  EXPECT_GE(d->frameCapacity, 150);
  // The end of the range is excluded: 0 to 3 adds 0, -1 and -2. An empty or reversed range gives
  // 0.
  EXPECT_EQ(FastSearch_sumFrameScores(d.get(), 0, 3), -3);
  EXPECT_EQ(FastSearch_sumFrameScores(d.get(), 10, 12), -21);
  EXPECT_EQ(FastSearch_sumFrameScores(d.get(), 148, 500), -297) << "frames from the current one on do not count";
  EXPECT_EQ(FastSearch_sumFrameScores(d.get(), 5, 5), 0);
  EXPECT_EQ(FastSearch_sumFrameScores(d.get(), 6, 5), 0);
  EXPECT_EQ(FastSearch_sumFrameScores(d.get(), 150, 160), 0);
}

TEST(FastSearchReset, StartsANewUtterance) {
  SearchPtr s = chainSearch({kNoNamesCheck});
  DecoderPtr d = decoder(s.get());
  const std::uint32_t entry = s->entryStates[0];
  // Taken before the first step, so the check after the reset compares with a fresh decoder
  // instead of with fixed numbers.
  std::vector<std::uint16_t> entryFramesAtStart(d->entryFrames, d->entryFrames + s->stateCount);
  std::vector<std::int16_t> row(s->modelCount, -50);
  for (int f = 0; f < 40; ++f) step(d.get(), row);
  // Set by hand to values that a reset has to clear, because the 40 frames alone might leave them
  // at their defaults.
  d->holdOff[0] = 1234;
  d->currentBeam = 99;
  // Both values of the second argument have to give the same starting state. The second round also
  // resets a decoder that has just been reset.
  for (std::uint64_t release : {0u, 1u}) {
    FastSearch_reset(d.get(), release);
    EXPECT_EQ(d->frame, 0);
    EXPECT_EQ(d->frameOffset, 0u);
    EXPECT_EQ(d->frameBest, kNoToken);
    EXPECT_EQ(d->currentBeam, d->beam);
    EXPECT_EQ(d->holdOff[0], 0u);
    EXPECT_EQ(d->pendingCountdown, 0);
    EXPECT_EQ(std::vector<std::uint16_t>(d->entryFrames, d->entryFrames + s->stateCount), entryFramesAtStart);
    EXPECT_EQ(d->scores[entry], kNoToken);
    // One start node serves the entries; the entry's successor is open for frame 1.
    const std::uint32_t start = FastSearch_backPointer(d.get(), entry);
    ASSERT_LT(start, d->history->capacity);
    EXPECT_EQ(d->history->label[start], kNoLabel);
    // The chain is numbered backwards, so the entry's successor is one index below it.
    EXPECT_EQ(d->entryFrames[entry - 1], 1);
    EXPECT_EQ(d->needed[s->amodels[s->stateAmodel[entry]].model], 1);
    EXPECT_EQ(d->needed[s->amodels[s->stateAmodel[entry - 1]].model], 1);
  }
}

// A fan of 33000 states that each take a new token from the entry every
// frame keeps more than 32767 history nodes alive: a short store widens, and
// its chains stay those of a store that was wide from the start.
TEST(FastSearchStep, ShortBackPointersWidenPast32767Nodes) {
  SearchBuilder b;
  auto e = b.state(0, 1, 255);
  b.toWord(e, b.word("start"));
  b.entry(e, 0);
  const std::uint16_t w = b.word("fan");
  std::vector<SearchBuilder::Node> fan;
  // A maximum duration of 1 makes staying in a fan state costly, which favours a fresh token from
  // the entry in each frame.
  for (int i = 0; i < 33000; ++i) {
    fan.push_back(b.state(1, 1, 1));
    b.link(e, fan.back());
  }
  b.toWord(fan.back(), w);
  b.exit(fan.back());
  b.setSpotting(true);
  SearchPtr s = build(b);
  Params shortP;
  DecoderPtr narrow = decoder(s.get(), shortP);
  Params longP;
  longP.levelBits = kLevelPhones;  // long links; no markup names, so the same nodes
  DecoderPtr wide = decoder(s.get(), longP);
  ASSERT_FALSE(narrow->history->wide);
  std::vector<std::int16_t> row(s->modelCount, 0);
  for (int f = 0; f < 4; ++f) {
    step(narrow.get(), row);
    step(wide.get(), row);
  }
  // The switch happens in the middle of a run: the 16-bit array is gone and the 32-bit one has
  // replaced it.
  EXPECT_TRUE(narrow->history->wide);
  EXPECT_EQ(narrow->backPointers16, nullptr);
  ASSERT_NE(narrow->backPointers32, nullptr);
  EXPECT_GT(narrow->history->capacity, 32767u);
  // Compares labels and frames along the links, not node numbers, since the two stores may number
  // their nodes differently. An index at or beyond the capacity ends the chain, and ten links are
  // the limit in case of a loop.
  auto chain = [](const FastSearch* d, std::uint32_t state) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    std::uint32_t n = FastSearch_backPointer(d, state);
    while (n < d->history->capacity && out.size() < 10) {
      out.push_back({d->history->label[n], d->history->frame[n]});
      // The node index sits in the low 28 bits; the upper four are masked off before following it.
      n = d->history->longLinks[n] & 0x0FFFFFFF;
    }
    return out;
  };
  for (std::uint32_t i = 0; i < s->stateCount; i += 997) {
    EXPECT_EQ(narrow->scores[i], wide->scores[i]);
    EXPECT_EQ(chain(narrow.get(), i), chain(wide.get(), i)) << "state " << i;
  }
  EXPECT_EQ(chain(narrow.get(), b.indexOf(fan[5])).size(), 2u) << "word node, then the start node";
}

// More than 70000 frames: the counter renumbers at 65534 while absolute
// frames (frame + offset) run on without a jump.
TEST(FastSearchStep, RenumberingKeepsAbsoluteFramesContinuous) {
  SearchBuilder b;
  auto p = b.state(0, 2, 4), q = b.state(1, 2, 4), r = b.state(2, 1, 255);
  b.link(p, q);
  b.link(q, r);
  b.toWord(r, b.word("tick"));
  b.entry(p, -20);
  b.exit(r);
  b.setSpotting(true);
  SearchPtr s = build(b);
  DecoderPtr d = decoder(s.get());
  std::vector<std::int16_t> row(s->modelCount, -64);
  int renumbered = 0;
  for (std::uint32_t n = 0; n < 70500; ++n) {
    row[n % 3] = static_cast<std::int16_t>(-(n % 97) * 8);
    std::vector<std::uint32_t> absoluteBefore;
    // Absolute entry frames are noted before the step, because the step may change both the frames
    // and the offset. Inactive states are recorded as 0.
    for (std::uint32_t i = 0; i < s->stateCount; ++i)
      absoluteBefore.push_back(d->entryFrames[i] == kStateInactive ? 0 : d->entryFrames[i] + d->frameOffset);
    const std::uint16_t before = d->frame;
    step(d.get(), row);
    ASSERT_EQ(d->frame + d->frameOffset, n + 1);
    // The frame normally grows by 1, so a smaller value means that this step renumbered.
    if (d->frame < before) {
      ++renumbered;
      EXPECT_EQ(before, kRenumberFrame);
      EXPECT_LT(d->frame, 32768);
      for (std::uint32_t i = 0; i < s->stateCount; ++i) {
        if (d->entryFrames[i] == kStateInactive) continue;
        const std::uint32_t after = d->entryFrames[i] + d->frameOffset;
        // A token kept its absolute entry frame or entered in this frame.
        EXPECT_TRUE(after == absoluteBefore[i] || after == n || after == n + 1) << "state " << i << " " << after;
      }
      // Node frames have to be moved along with the counter, or they would lie in the future. Free
      // slots are skipped, since their frame has no meaning.
      for (std::uint32_t k = 0; k < d->history->capacity; ++k)
        if (!(d->history->shortLinks[k] & kShortFreeMark)) {
          EXPECT_LE(d->history->frame[k], d->frame);
        }
    }
  }
  // After the renumbering about 5000 frames remain, starting below 32768, so a second one cannot
  // occur.
  EXPECT_EQ(renumbered, 1);
}

// Without loops the live paths are bounded, so once the history pool has
// grown to them a frame allocates nothing (a looping path may keep growing
// its chain, and the pool with it).
TEST(FastSearchStep, SteadyFramesAllocateNothing) {
  SearchBuilder b;
  auto p = b.state(0, 1, 4), q = b.state(1, 2, 6), r = b.state(0, 1, 3);
  b.link(p, q);
  b.link(q, r);
  b.toWord(r, b.word("chain"));
  b.entry(p, -30);
  b.exit(r);
  b.setSpotting(true);
  b.setModelCount(5);
  SearchPtr s = build(b);
  Params prm;
  prm.levelBits = kLevelPhones | kLevelModels;
  DecoderPtr d = decoder(s.get(), prm);
  std::vector<std::int16_t> row(s->modelCount, -200);
  // The scores repeat every 10 frames and each call starts again at 0, so both runs of 300 frames
  // see the same input.
  auto run = [&](int frames) {
    for (int f = 0; f < frames; ++f) {
      row[f % 2] = static_cast<std::int16_t>(-40 * (f % 5));
      step(d.get(), row);
    }
  };
  // A warm-up in which the pool grows to its lasting size. The counters are read after it, and
  // nothing but the steps runs between the two readings.
  run(300);
  const AllocStats before = plat_allocStats();
  run(300);
  const AllocStats after = plat_allocStats();
  EXPECT_EQ(after.mallocs, before.mallocs);
  EXPECT_EQ(after.reallocs, before.reallocs);
}

// Passes if the call returns; there is no result to check.
TEST(FastSearchStep, DestroyAcceptsNull) { destroyFastSearch(nullptr); }

}  // namespace
}  // namespace kvr
