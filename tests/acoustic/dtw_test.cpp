/*
 * Checks the acoustic store and its scoring against results worked out by hand or recomputed by
 * plain reference code. Recordings enter a store as 16-bit frames; forcedAlign warps a group's
 * recordings onto its longest one and turns the aligned frames into means and variances per state,
 * which diagGaussScoreFrame scores. When the constants carry an output matrix, training also
 * stores one transformed Gaussian per group, the kind of data scoreFramesGaussian reads. The
 * fixtures own a constants object and the store created from it, and several tests write the
 * store's pools directly to reach states that training would not give.
 */
#include "acoustic/dtw.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"

namespace kvr {
namespace {

using Frames = std::vector<std::vector<std::int16_t>>;

// Constants with D raw values, E - D pair products and a K x E matrix (none when empty).
dtwsv_dtwc7* makeConstants(std::uint16_t D, std::vector<std::pair<int, int>> pairs = {},
                           std::vector<float> matrix = {}, std::vector<float> mean = {}, std::uint16_t K = 0) {
  // extDim follows from the pairs: D = 2 with one pair gives E = 3, so K = 2 needs a matrix of 6
  // values, row after row. Nothing is checked here; transformFeatures refuses a matrixCount that
  // does not match.
  dtwsv_dtwc7* c = DBNew<dtwsv_dtwc7>();
  c->inDim = D;
  c->extDim = static_cast<std::uint16_t>(D + pairs.size());
  c->outDim = K;
  c->matrixCount = static_cast<std::uint32_t>(matrix.size());
  c->pairCount = static_cast<std::uint32_t>(pairs.size());
  c->matrix = DBDupArray(matrix.data(), matrix.size());
  // The mean is subtracted from the extended vector, so it needs E entries and not D. Zeros leave
  // the features unchanged.
  if (mean.empty()) mean.assign(c->extDim, 0.0f);
  c->mean = DBDupArray(mean.data(), mean.size());
  // The spare entry keeps the request above zero elements when there are no pairs.
  c->pairFirst = DBAllocArray<std::int32_t>(pairs.size() + 1);
  c->pairSecond = DBAllocArray<std::int32_t>(pairs.size() + 1);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    c->pairFirst[k] = pairs[k].first;
    c->pairSecond[k] = pairs[k].second;
  }
  return c;
}

// The result borrows the frames' storage, so it must not outlive f, and no frame may be resized
// while it is in use.
std::vector<const std::int16_t*> pointers(const Frames& f) {
  std::vector<const std::int16_t*> p;
  for (const auto& v : f) p.push_back(v.data());
  return p;
}

// Returns what DtwStore_addRecording returns: the span end minus its start, or -1 on refusal.
// start and end are in-out; leaving them null takes the whole recording.
std::int32_t add(dtwsv_dtwv0* s, const Frames& f, const char* name, std::uint8_t group, std::int32_t* start = nullptr,
                 std::int32_t* end = nullptr) {
  auto p = pointers(f);
  return DtwStore_addRecording(static_cast<std::uint32_t>(f.size()), p.data(), start, end, name, group, s);
}

// The value step * t + 7 * d makes the frames differ in time and the dimensions differ within a
// frame, so a wrong offset or stride shows up. With step 10, frame 1 is (10, 17).
Frames ramp(int frames, int D, int step) {
  Frames f(frames, std::vector<std::int16_t>(D));
  for (int t = 0; t < frames; ++t)
    for (int d = 0; d < D; ++d) f[t][d] = static_cast<std::int16_t>(step * t + 7 * d);
  return f;
}

// Owns the constants and the store for one test. Tests that need a matrix skip make() and assign c
// and s themselves; TearDown frees them either way.
struct Fixture : ::testing::Test {
  dtwsv_dtwc7* c = nullptr;
  dtwsv_dtwv0* s = nullptr;
  // The store goes before the constants it was created from. Both calls accept null, so a test
  // that stopped early still cleans up.
  void TearDown() override {
    DtwStore_destroy(s);
    DtwConst_destroy(c);
  }
  void make(std::uint16_t D, std::uint8_t fps, std::uint8_t groups) {
    c = makeConstants(D);
    s = DtwStore_create(c, fps, groups);
    // A failed ASSERT here returns from make() only; the calling test would run on.
    ASSERT_NE(s, nullptr);
  }
};

// ------------------------------------------------------------------ frame scoring

using DiagGaussTest = Fixture;

// The output has one entry per state, counted through the groups in order: group 0 fills out[0] to
// out[2] and group 1 fills out[3]. Scores are the mean log term per dimension times 1024.
TEST_F(DiagGaussTest, ScoresHandComputedStatesMaskedAndFar) {
  make(2, 1, 2);
  // Group 0: states equal, near and far; group 1: one state.
  std::vector<float> means = {10, 20, 0, 20, 10000, 10000, 10, 20};
  std::vector<float> vars = {4, 4, 100, 1, 1, 1, 1, 1};
  // The store takes ownership of these copies, and DtwStore_destroy in TearDown frees them.
  s->means = DBDupArray(means.data(), means.size());
  s->variances = DBDupArray(vars.data(), vars.size());
  s->meanCount = s->varCount = 8;
  s->statesPerGroup[0] = 3;
  s->statesPerGroup[1] = 1;
  // Offsets count values, not states: group 0 holds 3 states of 2 values, so group 1 starts at 6.
  s->meanOffset[1] = s->varOffset[1] = 6;
  std::int16_t x[2] = {10, 20};
  std::int16_t out[4];
  EXPECT_EQ(diagGaussScoreFrame(s, x, out, nullptr), s);
  // State 1: (-0.5 * 100 / 100 + 0) / 2 = -0.25 -> -256.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], -256);
  EXPECT_EQ(out[2], kGaussFloor);
  EXPECT_EQ(out[3], 0);
  // The mask is indexed like the output, across groups. A zero byte gives kGaussMasked, which
  // differs from the floor that a distant but active state gets.
  std::uint8_t mask[4] = {1, 0, 1, 0};
  diagGaussScoreFrame(s, x, out, mask);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], kGaussMasked);
  EXPECT_EQ(out[2], kGaussFloor);
  EXPECT_EQ(out[3], kGaussMasked);
}

TEST_F(DiagGaussTest, RoundsHalfUpAndMatchesSinglePrecisionReference) {
  make(3, 1, 1);
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(7);
  // Variances start at 50, so the division stays well away from zero, while the spread of the
  // means still lets scores fall on both sides of the floor.
  std::uniform_real_distribution<float> mu(-300, 300), var(50, 5000);
  std::vector<float> means(3), vars(3);
  for (int d = 0; d < 3; ++d) means[d] = mu(rng), vars[d] = var(rng);
  s->means = DBDupArray(means.data(), 3);
  s->variances = DBDupArray(vars.data(), 3);
  s->meanCount = s->varCount = 3;
  s->statesPerGroup[0] = 1;
  for (int trial = 0; trial < 200; ++trial) {
    std::int16_t x[3];
    for (auto& v : x) v = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-400, 400)(rng));
    float sum = 0;
    // The sum stays in float and divides term by term, since the comparison below is exact and
    // another order of operations could round to a neighbouring integer.
    for (int d = 0; d < 3; ++d) sum += -0.5f * (x[d] - means[d]) * (x[d] - means[d]) / vars[d];
    sum /= 3.0f;
    // The floor is -20 * 1024 = -20480. Above it, adding 0.5 before floor rounds halves upward for
    // negative values too: -2.5 becomes -2, not -3.
    int want = sum < -20.0f ? -20480 : static_cast<int>(std::floor(1024.0 * sum + 0.5));
    std::int16_t out = 1;
    diagGaussScoreFrame(s, x, &out, nullptr);
    ASSERT_EQ(out, want) << "trial " << trial;
  }
}

TEST_F(DiagGaussTest, StatesOutsideThePoolsScoreMasked) {
  make(2, 1, 1);
  // Two states of two values would need four means, but meanCount is 0. Each state must be tested
  // against the pool size before it is read.
  s->statesPerGroup[0] = 2;  // no pools at all, offsets 0
  std::int16_t x[2] = {0, 0}, out[2] = {5, 5};
  diagGaussScoreFrame(s, x, out, nullptr);
  EXPECT_EQ(out[0], kGaussMasked);
  EXPECT_EQ(out[1], kGaussMasked);
  EXPECT_EQ(diagGaussScoreFrame(nullptr, x, out, nullptr), nullptr);
}

// ------------------------------------------------------------------ store edits

using StoreTest = Fixture;

// Creation refuses null constants and zero frames per state, while destruction accepts null.
TEST_F(StoreTest, CreateAndDestroyEdges) {
  make(2, 3, 2);
  EXPECT_EQ(s->numGroups, 2);
  EXPECT_EQ(s->framesPerState, 3);
  EXPECT_EQ(s->numRecordings, 0);
  EXPECT_EQ(s->meanOffset[1], 0);
  EXPECT_EQ(DtwStore_create(nullptr, 1, 1), nullptr);
  EXPECT_EQ(DtwStore_create(c, 0, 1), nullptr);
  DtwStore_destroy(nullptr);
  DtwConst_destroy(nullptr);
  dtwsv_dtwc7* withNet = makeConstants(1);
  withNet->net.weights = DBAllocArray<std::int8_t>(4);
  withNet->net.scales = DBAllocArray<std::int16_t>(2);
  withNet->net.sigmoidTable = DBAllocArray<std::int16_t>(2);
  withNet->net.logSigmoidTable = DBAllocArray<std::int16_t>(2);
  DtwConst_destroy(withNet);  // the leak checker sees the embedded network's arrays go too
}

// A span moves which frames count, not which are stored: each of the three recordings keeps all 5
// frames of 2 values, so dataCount reaches 30. Groups 1 and 2 are accepted although the store was
// made with one group.
TEST_F(StoreTest, AddRecordingSpans) {
  make(2, 1, 1);
  Frames f = ramp(5, 2, 10);
  EXPECT_EQ(add(s, f, "a", 0), 4);
  EXPECT_EQ(s->recStart[0], 0);
  EXPECT_EQ(s->recEnd[0], 4);
  // Limits outside the recording are clamped to 0 and 4, and the clamped values are written back
  // to the caller.
  std::int32_t st = -3, en = 99;
  EXPECT_EQ(add(s, f, "b", 1, &st, &en), 4);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(en, 4);
  st = 1, en = 3;
  EXPECT_EQ(add(s, f, "c", 2, &st, &en), 2);
  EXPECT_EQ(s->numRecordings, 3);
  EXPECT_EQ(s->recGroup[2], 2);
  EXPECT_EQ(s->dataCount, 30u);
  // Four bytes are one frame of two values. The data begins at frame 0 even though this span
  // starts at frame 1.
  EXPECT_EQ(std::memcmp(s->data + s->recDataOffset[2], f[0].data(), 4), 0);
  EXPECT_STREQ(s->names + s->recNameOffset[2], "c");
  // Equal start and end make an empty span: the result is 0, not the -1 of a refusal, and nothing
  // is added.
  st = 2, en = 2;
  EXPECT_EQ(add(s, f, "empty", 0, &st, &en), 0);
  EXPECT_EQ(s->numRecordings, 3);
  EXPECT_EQ(s->dataCount, 30u);
}

TEST_F(StoreTest, AddRecordingRefusals) {
  make(1, 1, 1);
  Frames f = ramp(3, 1, 1);
  auto p = pointers(f);
  std::vector<const std::int16_t*> withHole = {f[0].data(), nullptr, f[2].data()};
  // All 65536 pointers name the same frame, so the count alone is what gets this case refused;
  // 65535 is the largest count that fits 16 bits.
  std::vector<const std::int16_t*> many(65536, f[0].data());
  // Shared by the last case only. Start 2 after end 1 lies inside the recording, so clamping
  // cannot repair it.
  std::int32_t st = 2, en = 1;
  struct Case {
    const char* what;
    std::uint32_t n;
    const std::int16_t* const* frames;
    std::int32_t* start;
    std::int32_t* end;
    const char* name;
    dtwsv_dtwv0* store;
  } cases[] = {
      {"no store", 3, p.data(), nullptr, nullptr, "x", nullptr},
      {"no frames", 3, nullptr, nullptr, nullptr, "x", s},
      {"no name", 3, p.data(), nullptr, nullptr, nullptr, s},
      {"zero frames", 0, p.data(), nullptr, nullptr, "x", s},
      {"too many frames", 65536, many.data(), nullptr, nullptr, "x", s},
      {"null frame", 3, withHole.data(), nullptr, nullptr, "x", s},
      {"end before start", 3, p.data(), &st, &en, "x", s},
  };
  // The count is read from s even in the case that passes no store, to show that a refusal leaves
  // nothing half added.
  for (const Case& k : cases) {
    EXPECT_EQ(DtwStore_addRecording(k.n, k.frames, k.start, k.end, k.name, 0, k.store), -1) << k.what;
    EXPECT_EQ(s->numRecordings, 0) << k.what;
  }
}

// Removal closes the gaps in both pools and shifts later recordings down by one index. The return
// value is 0 whether or not the name was found, so the test has to look at the store itself.
TEST_F(StoreTest, RemoveNamedEntry) {
  make(2, 1, 1);
  add(s, ramp(3, 2, 1), "first", 0);
  add(s, ramp(4, 2, 2), "second", 1);
  add(s, ramp(2, 2, 3), "third", 0);
  // Copies, because the comparison after the failed removal needs the contents and not the pool
  // addresses.
  std::vector<std::int16_t> data(s->data, s->data + s->dataCount);
  std::vector<char> names(s->names, s->names + s->namePoolSize);
  EXPECT_EQ(removeNamedEntry("fourth", s), 0);
  EXPECT_EQ(s->numRecordings, 3);
  EXPECT_EQ(std::vector<std::int16_t>(s->data, s->data + s->dataCount), data);
  EXPECT_EQ(std::vector<char>(s->names, s->names + s->namePoolSize), names);

  EXPECT_EQ(removeNamedEntry("second", s), 0);
  ASSERT_EQ(s->numRecordings, 2);
  // The pools held (3 + 4 + 2) * 2 = 18 values and 6 + 7 + 6 = 19 name bytes with terminators.
  // Removing "second" takes 8 values and 7 bytes.
  EXPECT_EQ(s->dataCount, 10u);
  EXPECT_EQ(s->namePoolSize, 12u);
  std::int32_t count = 0;
  const char* name = nullptr;
  const std::int16_t* seg = getSegment(1, 0, 65535, &count, &name, s);
  ASSERT_NE(seg, nullptr);
  EXPECT_STREQ(name, "third");
  EXPECT_EQ(count, 2);
  Frames third = ramp(2, 2, 3);
  // Index 2 is the first value of the second frame, so this checks that the moved data kept its
  // frame layout.
  EXPECT_EQ(seg[2], third[1][0]);
  EXPECT_EQ(s->recGroup[1], 0);
  EXPECT_EQ(removeNamedEntry("first", s), 0);
  EXPECT_EQ(removeNamedEntry("third", s), 0);
  EXPECT_EQ(s->numRecordings, 0);
  // Removing the last recording releases the data pool instead of keeping an empty one.
  EXPECT_EQ(s->data, nullptr);
  EXPECT_EQ(s->dataCount, 0u);
}

// For 6 frames the count is 6 - skipStart - skipEnd, not below zero: skips of 1 and 2 leave 3,
// skips of 4 and 5 leave 0 with a valid pointer. An end skip of 6 or more counts as no end skip,
// so (0, 6) returns all 6 frames. A start skip of 6 or more leaves no segment and returns null.
TEST_F(StoreTest, GetSegmentCounts) {
  make(1, 1, 1);
  add(s, ramp(6, 1, 5), "r", 0);
  struct Case {
    std::uint32_t skipStart, skipEnd;
    const std::int16_t* want;  // nullptr: no segment
    std::int32_t count;
  } cases[] = {
      {0, 65535, s->data, 6}, {2, 65535, s->data + 2, 4}, {1, 2, s->data + 1, 3}, {0, 6, s->data, 6},
      {0, 100, s->data, 6},   {4, 5, s->data + 4, 0},     {5, 0, s->data + 5, 1}, {6, 0, nullptr, 0},
      {70000, 0, nullptr, 0},
  };
  for (const Case& k : cases) {
    std::int32_t count = -99;
    const char* name = nullptr;
    EXPECT_EQ(getSegment(0, k.skipStart, k.skipEnd, &count, &name, s), k.want) << k.skipStart << "," << k.skipEnd;
    if (k.want) {
      EXPECT_EQ(count, k.count) << k.skipStart << "," << k.skipEnd;
      EXPECT_STREQ(name, "r");
    }
  }
  std::int32_t count = 0;
  EXPECT_EQ(getSegment(1, 0, 0, &count, nullptr, s), nullptr);
  EXPECT_EQ(getSegment(0, 0, 0, &count, nullptr, nullptr), nullptr);
  // Offset 3 plus 6 values is 9, past the 6 in the pool.
  s->recDataOffset[0] = 3;  // frames would run past the pool
  EXPECT_EQ(getSegment(0, 0, 0, &count, nullptr, s), nullptr);
}

// ------------------------------------------------------------------ time warping

// The warping recurrence written out directly, as the reference.
struct RefDtw {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> path;
  double score;
};
// Returns the path from (0, 0) to the last pair and the end cost divided by the number of path
// points. Both inputs need at least one frame.
RefDtw referenceDtw(const Frames& r, const Frames& x) {
  std::size_t L = r.size(), M = x.size();
  // Row 0 and column 0 keep 1e12 except at the origin, so a path leaves the origin diagonally
  // whenever both sequences have more than one frame.
  std::vector<std::vector<double>> C(L, std::vector<double>(M, 1e12));
  C[0][0] = 0;
  for (std::size_t i = 1; i < L; ++i)
    for (std::size_t j = 1; j < M; ++j) {
      double cost = 0;
      // Scaling by 4096 turns a difference of one unit of 4096 into a cost of 1.
      for (std::size_t d = 0; d < r[i].size(); ++d) cost += std::pow((r[i][d] - x[j][d]) / 4096.0, 2);
      C[i][j] = cost + std::min({C[i - 1][j - 1], C[i - 1][j], C[i][j - 1]});
    }
  RefDtw out;
  std::size_t i = L - 1, j = M - 1;
  out.path.push_back({i, j});
  while (i || j) {
    // On an edge just one index can still fall. Elsewhere the order of the tests settles ties:
    // diagonal first, then a step in r, then a step in x. dtwPath has to break ties the same way
    // for the paths to be equal.
    if (!i) --j;
    else if (!j) --i;
    else if (C[i - 1][j - 1] <= C[i - 1][j] && C[i - 1][j - 1] <= C[i][j - 1]) --i, --j;
    else if (C[i - 1][j] <= C[i][j - 1]) --i;
    else --j;
    // Inserting at the front turns the backward trace into a forward path.
    out.path.insert(out.path.begin(), {i, j});
  }
  out.score = C[L - 1][M - 1] / out.path.size();
  return out;
}

std::vector<std::int16_t> flat(const Frames& f) {
  std::vector<std::int16_t> v;
  for (const auto& x : f) v.insert(v.end(), x.begin(), x.end());
  return v;
}

// Calls dtwPath on flattened frames and unpacks its index pairs, so the result compares directly
// with referenceDtw. r must not be empty, as the dimension comes from its first frame.
RefDtw runDtw(const Frames& r, const Frames& x) {
  auto a = flat(r), b = flat(x);
  // Each step lowers at least one index, so a path has at most L + M - 1 points, with two values
  // each.
  std::vector<std::uint32_t> path(2 * (r.size() + x.size()));
  RefDtw out{};
  std::uint32_t n = dtwPath(a.data(), static_cast<std::uint32_t>(r.size()), b.data(),
                            static_cast<std::uint32_t>(x.size()), static_cast<std::uint32_t>(r[0].size()),
                            path.data(), &out.score);
  for (std::uint32_t p = 0; p < n; ++p) out.path.push_back({path[2 * p], path[2 * p + 1]});
  return out;
}

TEST(DtwPathTest, HandComputedPath) {
  // Frames in units of 4096: reference 0 1 2, recording 0 2. C(1,1) = 1,
  // C(2,1) = 0 + min(1e12, C(1,1), 1e12) = 1; the trace goes up, then diagonal.
  Frames ref = {{0}, {4096}, {8192}}, rec = {{0}, {8192}};
  RefDtw got = runDtw(ref, rec);
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(got.path, (std::vector<P>{{0, 0}, {1, 1}, {2, 1}}));
  EXPECT_DOUBLE_EQ(got.score, 1.0 / 3.0);
  // A one-frame recording can only walk the first column, at the edge cost.
  RefDtw edge = runDtw(ref, {{0}});
  EXPECT_EQ(edge.path, (std::vector<P>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_DOUBLE_EQ(edge.score, 1e12 / 3.0);
}

// A sequence against itself costs nothing along the diagonal, and ties favour the diagonal, so the
// path is (i, i) with score exactly 0. Lengths run from 1 to 9, the single frame included.
TEST(DtwPathTest, SelfAlignmentIsTheIdentityPath) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    int L = 1 + trial % 9;
    Frames f(L, std::vector<std::int16_t>(3));
    for (auto& v : f)
      for (auto& x : v) x = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-30000, 30000)(rng));
    RefDtw got = runDtw(f, f);
    ASSERT_EQ(got.path.size(), static_cast<std::size_t>(L)) << "trial " << trial;
    for (int i = 0; i < L; ++i) EXPECT_EQ(got.path[i], (std::pair<std::uint32_t, std::uint32_t>(i, i)));
    EXPECT_EQ(got.score, 0.0);
  }
}

TEST(DtwPathTest, MatchesTheRecurrenceOnRandomPairs) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 100; ++trial) {
    int L = 1 + std::uniform_int_distribution<int>(0, 11)(rng), M = 1 + std::uniform_int_distribution<int>(0, 11)(rng);
    Frames a(L, std::vector<std::int16_t>(2)), b(M, std::vector<std::int16_t>(2));
    // Multiples of 4096 make the costs whole numbers, so the sums are exact, and just seven levels
    // make ties frequent. That puts the tie order to the test as well as the costs.
    for (Frames* f : {&a, &b})
      for (auto& v : *f)
        for (auto& x : v) x = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-3, 3)(rng) * 4096);
    RefDtw want = referenceDtw(a, b), got = runDtw(a, b);
    ASSERT_EQ(got.path, want.path) << "seed 1234 trial " << trial;
    ASSERT_DOUBLE_EQ(got.score, want.score) << "seed 1234 trial " << trial;
  }
}

// Refusal is a path length of 0. The score pointer is null throughout, so it has to be optional.
TEST(DtwPathTest, RefusesEmptyAndOversizedInput) {
  std::int16_t one = 0;
  std::uint32_t path[4];
  EXPECT_EQ(dtwPath(&one, 0, &one, 1, 1, path, nullptr), 0u);
  EXPECT_EQ(dtwPath(&one, 1, &one, 0, 1, path, nullptr), 0u);
  EXPECT_EQ(dtwPath(nullptr, 1, &one, 1, 1, path, nullptr), 0u);
  // Larger than the cell limit: refused before anything is read.
  EXPECT_EQ(dtwPath(&one, 65535, &one, 65535, 1, path, nullptr), 0u);
}

// ------------------------------------------------------------------ training

using TrainTest = Fixture;

// With 2 frames per state, frames 0-1, 2-3 and 4 form three states. The first value of state 0 is
// 1 and 3: mean 2, variance 10 * 1.0013334 / 2 - 4, about 1.0067.
TEST_F(TrainTest, SingleRecordingGivesFrameAverages) {
  make(2, 2, 1);
  Frames f = {{1, 10}, {3, 30}, {5, 20}, {9, 0}, {-4, 8}};
  add(s, f, "only", 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(forcedAlign(0, s), 1);
  // The recording is its own reference, so its warping score is 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Aligned 0 score=0\n");
  ASSERT_EQ(s->statesPerGroup[0], 3);  // ceil(5 / 2)
  ASSERT_EQ(s->meanCount, 6u);
  ASSERT_EQ(s->varCount, 6u);
  // These constants have no matrix, so no transformed Gaussian is trained.
  EXPECT_EQ(s->transMeanCount, 0u);
  for (int e = 0; e < 3; ++e) {
    for (int d = 0; d < 2; ++d) {
      double sum = 0, sq = 0;
      int n = 0;
      // The last state holds a single frame. The factor on the squares still gives it a variance
      // above zero: for -4 it is 16 * 0.0013334, about 0.021.
      for (int t = 2 * e; t < std::min(5, 2 * e + 2); ++t) sum += f[t][d], sq += f[t][d] * f[t][d], ++n;
      double mean = sum / n;
      EXPECT_FLOAT_EQ(s->means[s->meanOffset[0] + 2 * e + d], static_cast<float>(mean));
      EXPECT_FLOAT_EQ(s->variances[s->varOffset[0] + 2 * e + d],
                      static_cast<float>(sq * 1.0013334 / n - mean * mean));
    }
  }
  // Scoring the first frame against its trained states: state 0 holds it.
  std::int16_t out[3];
  diagGaussScoreFrame(s, f[0].data(), out, nullptr);
  // State 0 scores about -509 for this frame. State 2 has means (-4, 8) and tiny variances, so it
  // drops to the floor.
  EXPECT_GT(out[0], out[2]);
}

// The longest recording of the group is the reference, although it was added second. The 9-frame
// recording belongs to group 1 and must be neither chosen nor counted.
TEST_F(TrainTest, AccumulatesEveryPathPointOfEveryRecording) {
  make(1, 2, 1);
  Frames ref = {{0}, {4096}, {8192}, {12288}}, other = {{0}, {8192}, {12288}};
  add(s, other, "short", 0);
  add(s, ref, "long", 0);
  add(s, ramp(9, 1, 100), "elsewhere", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(forcedAlign(0, s), 1);
  std::string log = testing::internal::GetCapturedStderr();
  // The path is (0,0), (1,1), (2,1), (3,2) at a cost of 1, so the logged score is 0.25.
  RefDtw w = referenceDtw(ref, other);
  char line[64];
  std::snprintf(line, sizeof line, "Aligned 0 score=%g\nAligned 1 score=0\n", w.score);
  EXPECT_EQ(log, line);
  // Reference frames 0..3 go to states 0, 0, 1, 1; the short recording adds its path points.
  std::vector<double> sum(2), sq(2), n(2);
  // The state comes from the reference index, two frames each. Frame 1 of the short recording lies
  // on two path points and counts in both states, so state 0 collects 0, 8192, 0 and 4096, with
  // mean 3072.
  auto put = [&](std::uint32_t i, double v) { sum[i / 2] += v, sq[i / 2] += v * v, n[i / 2] += 1; };
  for (auto [i, j] : w.path) put(i, other[j][0]);
  for (std::uint32_t i = 0; i < 4; ++i) put(i, ref[i][0]);
  ASSERT_EQ(s->statesPerGroup[0], 2);
  for (int e = 0; e < 2; ++e) {
    double mean = sum[e] / n[e];
    EXPECT_FLOAT_EQ(s->means[e], static_cast<float>(mean));
    EXPECT_FLOAT_EQ(s->variances[e], static_cast<float>(sq[e] * 1.0013334 / n[e] - mean * mean));
  }
}

// Follows the pool layout over three trainings. With one value per frame, offsets equal state
// counts: 6 frames at 3 per state give 2 states, 7 frames give 3.
TEST_F(TrainTest, RetrainingReplacesAndGrowsGroups) {
  make(1, 3, 1);
  add(s, ramp(6, 1, 10), "a", 0);
  add(s, ramp(7, 1, 20), "b", 3);
  testing::internal::CaptureStderr();
  ASSERT_EQ(forcedAlign(0, s), 1);
  ASSERT_EQ(forcedAlign(3, s), 1);
  // Training group 3 extends the group table from 1 to 4. The groups in between have no states and
  // carry offset -1.
  ASSERT_EQ(s->numGroups, 4);
  EXPECT_EQ(s->statesPerGroup[0], 2);
  EXPECT_EQ(s->statesPerGroup[1], 0);
  EXPECT_EQ(s->meanOffset[1], -1);
  EXPECT_EQ(s->transCovOffset[2], -1);
  EXPECT_EQ(s->statesPerGroup[3], 3);
  EXPECT_EQ(s->meanOffset[3], 2);
  std::vector<float> group3(s->means + 2, s->means + 5);
  // Retraining group 0 on a longer recording moves group 3's states down.
  add(s, ramp(12, 1, 5), "c", 0);
  ASSERT_EQ(forcedAlign(0, s), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s->meanCount, 7u);
  EXPECT_EQ(s->statesPerGroup[0], 4);
  // The old 2 states of group 0 are cut out first, which moves group 3 to offset 0; the 4 new ones
  // are then appended at 3.
  EXPECT_EQ(s->meanOffset[3], 0);
  EXPECT_EQ(s->meanOffset[0], 3);
  EXPECT_EQ(std::vector<float>(s->means, s->means + 3), group3);
  // Scores come out in group order whatever the pool order.
  std::vector<std::int16_t> out(7);
  std::int16_t x = 0;
  diagGaussScoreFrame(s, &x, out.data(), nullptr);
  // An offset not adjusted after the move could point past the pool, and such states would score
  // as masked.
  for (std::int16_t v : out) EXPECT_NE(v, kGaussMasked);
}

TEST_F(TrainTest, Refusals) {
  make(1, 1, 1);
  EXPECT_EQ(forcedAlign(0, s), 0);  // nothing recorded
  add(s, ramp(3, 1, 1), "a", 255);
  EXPECT_EQ(forcedAlign(255, s), 0);  // cannot be counted in 8 bits
  EXPECT_EQ(forcedAlign(0, nullptr), 0);
  std::int16_t zero = 0;
  std::vector<const std::int16_t*> many(4000, &zero);
  DtwStore_addRecording(4000, many.data(), nullptr, nullptr, "big", 1, s);
  DtwStore_addRecording(4000, many.data(), nullptr, nullptr, "big2", 1, s);
  // 4000 * 4000 cells exceed the limit. The refusal comes before the group table grows, so
  // numGroups stays 1.
  EXPECT_EQ(forcedAlign(1, s), 0);  // 16M cells: over the warping limit
  EXPECT_EQ(s->numGroups, 1);
  EXPECT_EQ(s->meanCount, 0u);
}

// ------------------------------------------------------------------ transform and segment scores

TEST(TransformTest, HandComputedTransform) {
  // x = (100, 200, 100 * 200 / 10000 = 2) - (1, 2, 1) = (99, 198, 1).
  dtwsv_dtwc7* c = makeConstants(2, {{0, 1}}, {1, 0, 0, 0.5f, 0.25f, 4}, {1, 2, 1}, 2);
  // The matrix has a row per output and a column per extended value. The first row picks the first
  // value; the second mixes all three.
  std::int16_t x[2] = {100, 200};
  float out[2] = {0, 0};
  ASSERT_EQ(transformFeatures(x, out, c), 1);
  EXPECT_FLOAT_EQ(out[0], 99.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f * 99 + 0.25f * 198 + 4 * 1);
  // A pair may use an extension entry computed before it.
  dtwsv_dtwc7* chained = makeConstants(1, {{0, 0}, {1, 0}}, {0, 0, 1}, {}, 1);
  std::int16_t y[1] = {100};
  ASSERT_EQ(transformFeatures(y, out, chained), 1);
  EXPECT_FLOAT_EQ(out[0], (100.0f * 100 / 10000) * 100 / 10000);  // x2 = x1 x0 / 10000, x1 = x0 x0 / 10000
  DtwConst_destroy(chained);
  struct Case {
    const char* what;
    void (*spoil)(dtwsv_dtwc7*);
  } cases[] = {
      {"pair index ahead", [](dtwsv_dtwc7* k) { k->pairFirst[0] = 2; }},
      {"negative pair index", [](dtwsv_dtwc7* k) { k->pairSecond[0] = -1; }},
      {"matrix count", [](dtwsv_dtwc7* k) { k->matrixCount = 5; }},
      {"no out dims", [](dtwsv_dtwc7* k) { k->outDim = 0; }},
      {"too few pairs", [](dtwsv_dtwc7* k) { k->pairCount = 0; }},
      {"ext below in", [](dtwsv_dtwc7* k) { k->extDim = 1; }},
  };
  for (const Case& k : cases) {
    // The copy is shallow and shares its arrays with c. A case that changes a pair index writes
    // into c itself, which is why both indices are saved here and put back after each case; only c
    // is ever destroyed.
    dtwsv_dtwc7 copy = *c;
    std::int32_t first = c->pairFirst[0], second = c->pairSecond[0];
    k.spoil(&copy);
    // A refused call must leave the output alone, so the -1 has to survive.
    out[0] = -1;
    EXPECT_EQ(transformFeatures(x, out, &copy), 0) << k.what;
    EXPECT_EQ(out[0], -1) << k.what;
    c->pairFirst[0] = first, c->pairSecond[0] = second;
  }
  EXPECT_EQ(transformFeatures(x, out, nullptr), 0);
  DtwConst_destroy(c);
}

// Sets up a trained group by hand, with an identity matrix so that transformed values equal the
// raw ones. Members are initialised in order of declaration: s needs c, and p points into frames.
struct SegmentFixture : ::testing::Test {
  dtwsv_dtwc7* c = makeConstants(2, {}, {1, 0, 0, 1}, {}, 2);
  dtwsv_dtwv0* s = DtwStore_create(c, 1, 1);
  Frames frames = {{3, 1}, {1, 1}, {1, 3}};
  std::vector<const std::int16_t*> p = pointers(frames);
  void SetUp() override {
    // The inverse covariance is diagonal, 2 and 0.5, so the two dimensions weigh differently and a
    // swap would change the scores.
    std::vector<float> tm = {1, 1}, inv = {2, 0, 0, 0.5f};
    s->transMeans = DBDupArray(tm.data(), 2);
    s->transInvCov = DBDupArray(inv.data(), 4);
    s->transMeanCount = 2;
    s->transCovCount = 4;
    s->statesPerGroup[0] = 1;
  }
  void TearDown() override {
    DtwStore_destroy(s);
    DtwConst_destroy(c);
  }
  // st and en are parallel lists, one entry per segment. The end is exclusive here: {0}, {1}
  // covers frame 0 alone.
  std::uint32_t score(std::int32_t offset, std::vector<std::int32_t> st, std::vector<std::int32_t> en,
                      std::uint32_t group = 0) {
    return scoreFramesGaussian(3, p.data(), offset, static_cast<std::uint32_t>(st.size()), st.data(), en.data(), group,
                               s);
  }
};

// A score is half the quadratic form, averaged over the frames that exist, times 100000 * 4096 =
// 409600000. Frames 0 and 2 together give (4 + 1) / 2 = 2.5 times that unit.
TEST_F(SegmentFixture, HandComputedQuadraticForms) {
  // y = (2, 0), (0, 0), (0, 2): y'Cy / 2 = 4, 0, 1.
  EXPECT_EQ(score(0, {0}, {1}), 4u * 100000 * 4096);
  EXPECT_EQ(score(0, {1}, {2}), 0u);
  EXPECT_EQ(score(0, {2}, {3}), 409600000u);
  EXPECT_EQ(score(0, {0, 2}, {1, 3}), static_cast<std::uint32_t>(2.5 * 409600000));
  // The offset moves the frames earlier; frames outside the input are skipped.
  EXPECT_EQ(score(1, {1}, {2}), 4u * 409600000);
  EXPECT_EQ(score(-2, {0}, {9}), 409600000u);  // t = 2 .. 10: only frame 2 exists
}

TEST_F(SegmentFixture, BoundedAndRefused) {
  // The widest possible span must be cut to the three real frames, without overflow when the
  // offset is applied. Their average is 5 / 3, and the result is rounded to the nearest integer.
  EXPECT_EQ(score(0, {INT32_MIN}, {INT32_MAX}), static_cast<std::uint32_t>(5.0 / 3 * 409600000 + 0.5));
  EXPECT_EQ(score(0, {}, {}), 0u);
  EXPECT_EQ(score(0, {2}, {1}), 0u);
  EXPECT_EQ(score(0, {0}, {3}, 1), 0u);  // no such group
  // Each refusal changes one field of a working group, so the state count is restored before the
  // offset is spoiled.
  s->statesPerGroup[0] = 0;
  EXPECT_EQ(score(0, {0}, {1}), 0u);  // untrained group
  s->statesPerGroup[0] = 1;
  s->transCovOffset[0] = 1;               // covariance would run past its pool
  EXPECT_EQ(score(0, {0}, {1}), 0u);
  EXPECT_EQ(scoreFramesGaussian(3, nullptr, 0, 0, nullptr, nullptr, 0, s), 0u);
}

// The identity matrix makes the transformed statistics equal to those of the raw frames. One frame
// per state gives 4 states, yet the group gets just one transformed mean and one matrix.
TEST_F(TrainTest, TrainsTransformedGaussianAndItsInverse) {
  c = makeConstants(2, {}, {1, 0, 0, 1}, {}, 2);
  s = DtwStore_create(c, 1, 1);
  Frames f = {{0, 0}, {2, 1}, {4, 4}, {1, 3}};
  add(s, f, "a", 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(forcedAlign(0, s), 1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(s->transMeanCount, 2u);
  ASSERT_EQ(s->transCovCount, 4u);
  double m[2] = {7 / 4.0, 8 / 4.0}, cov[2][2] = {};
  for (const auto& v : f)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) cov[a][b] += v[a] * v[b] / 4.0;
  // This is the plain covariance without the 1.0013334 factor of the state variances: 2.1875, 2.5
  // and 1.75 off the diagonal, with determinant 2.40625.
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) cov[a][b] -= m[a] * m[b];
  EXPECT_FLOAT_EQ(s->transMeans[0], 1.75f);
  EXPECT_FLOAT_EQ(s->transMeans[1], 2.0f);
  double det = cov[0][0] * cov[1][1] - cov[0][1] * cov[1][0];
  EXPECT_NEAR(s->transInvCov[0], cov[1][1] / det, 1e-5);
  EXPECT_NEAR(s->transInvCov[1], -cov[0][1] / det, 1e-5);
  EXPECT_NEAR(s->transInvCov[3], cov[0][0] / det, 1e-5);
}

// The values 5, 6, 7 in both dimensions make all four covariance entries 2/3 and the determinant
// 0. With no inverse to store, transInvCov holds the covariance itself.
TEST_F(TrainTest, SingularCovarianceIsKept) {
  c = makeConstants(2, {}, {1, 0, 0, 1}, {}, 2);
  s = DtwStore_create(c, 1, 1);
  add(s, {{5, 5}, {6, 6}, {7, 7}}, "diagonal", 0);  // both values equal: rank one
  testing::internal::CaptureStderr();
  ASSERT_EQ(forcedAlign(0, s), 1);
  testing::internal::GetCapturedStderr();
  float v = 2.0f / 3.0f;
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(s->transInvCov[k], v, 1e-6) << k;
}

// ------------------------------------------------------------------ names

TEST_F(StoreTest, GarbageNamesNameEveryState) {
  // Three states in two groups give three base models; the three fixed extras follow them, for six
  // in all.
  make(1, 5, 2);
  s->statesPerGroup[0] = 2;
  s->statesPerGroup[1] = 1;
  nn_descript3* n = createGarbageNames(s);
  ASSERT_NE(n, nullptr);
  char reason[256] = "";
  EXPECT_TRUE(Descript3_validate(n, reason, sizeof reason)) << reason;
  EXPECT_EQ(n->nPhones, 6);
  EXPECT_EQ(n->nModels, 6);
  EXPECT_EQ(n->nBase, 3);
  EXPECT_EQ(n->nExtra, 3);
  EXPECT_EQ(n->nMaps, 0);
  EXPECT_EQ(n->nTied, 0);
  struct Want {
    const char* phone;
    const char* model;
    std::uint16_t maxDur;
  } want[] = {{"~0:0", ".0:0", 7},          {"~0:1", ".0:1", 7},  {"~1:0", ".1:0", 7},
              {"*garbage", ".garbage", 1000}, {"*any", ".any", 100}, {"*nota", ".nota", 1000}};
  for (int m = 0; m < 6; ++m) {
    EXPECT_STREQ(Descript3_unitName(n, n->phones[m].nameOffset), want[m].phone);
    EXPECT_STREQ(Descript3_modelName(n, m), want[m].model);
    // Phones and models run in parallel: phone m uses model m, state by state through the groups,
    // then the extras.
    EXPECT_EQ(n->phones[m].midModel, m);
    EXPECT_EQ(n->phones[m].minDur, 1);
    EXPECT_EQ(n->phones[m].maxDur, want[m].maxDur);
    EXPECT_EQ(n->phones[m].nLeft, 0);
  }
  Descript3_destroy(n);
  EXPECT_EQ(createGarbageNames(nullptr), nullptr);
}

TEST(SmallCallsTest, ZeroScoreAndUnknownName) {
  EXPECT_EQ(zeroScore(), 0.0);
  const char* name = nullptr;
  EXPECT_EQ(getUnknownName(&name), 0);
  EXPECT_STREQ(name, "unknown");
  // The result pointer is optional, and the return value is the same without it.
  EXPECT_EQ(getUnknownName(nullptr), 0);
}

}  // namespace
}  // namespace kvr
