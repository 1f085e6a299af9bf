// Every refusal of the trainers, the network copies and the matrices, in one
// table: the call fails with its result and log line (or message) and
// changes nothing it was given.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/heap.h"
#include "speaker/matrix.h"
#include "speaker/mlp.h"
#include "speaker/mlp_fixed.h"
#include "speaker/netconvert.h"
#include "support/log_capture.h"
#include "support/trainer_support.h"

namespace {

using namespace kvr;
using kvrtest::CnnPtr;
using kvrtest::NnPtr;
using kvrtest::SetPtr;

// A fresh network pair and set for every row: three inputs with the bias,
// two hidden units, three outputs; two samples of class 0 and 1.
struct Inputs {
  // The layers of 3, 2 and 3 units need 3 x 2 + 2 x 3 = 12 weights, the number that the snapshots
  // below copy.
  NnPtr floatNet = kvrtest::makeFloatNet(3, 2, 3, 1, 1.0f, 1.0f);
  // Members are initialised in the order they are declared, so the float network must stay above
  // the one made from it.
  CnnPtr fixedNet{quantizeNet(floatNet.get())};
  // Each sample has two values, and the bias makes up the third input.
  SetPtr set = kvrtest::setOf({{0.5, -0.5}, {1.0, 0.25}}, {0, 1});
};

using Mutation = std::function<void(Inputs&)>;

// The defaults let a row name only what it breaks. A null network or set is a flag, not a
// mutation, because it changes the argument passed and not the inputs themselves.
struct Row {
  std::string what;
  Mutation mutate;
  std::string line;  // after "Error: <trainer>"
  std::uint16_t pairOffset = 0;
  bool nullNet = false, nullSet = false;
};

TEST(TrainingRefusals, TrainersRefuseWhatDoesNotFitAndChangeNothing) {
  const Row rows[] = {
      {"no network", [](Inputs&) {}, " called with a missing or incomplete network\n", 0, true},
      {"network short of weights",
       [](Inputs& in) {
         // Both networks lose one, since the same row is run against both trainers.
         in.floatNet->numWeights -= 1;
         in.fixedNet->numWeightBytes -= 1;
       },
       " called with a missing or incomplete network\n"},
      {"no training set", [](Inputs&) {}, " called without a training set\n", 0, false, true},
      {"samples too short", [](Inputs& in) { in.set->sampleDim = 1; },
       ": samples of 1 values for a network of 3 inputs\n"},
      {"label past the outputs", [](Inputs& in) { in.set->labels[1] = 3; },
       ": label 3 of sample 1 outside the 3 outputs\n"},
      {"negative label", [](Inputs& in) { in.set->labels[0] = -1; },
       ": label -1 of sample 0 outside the 3 outputs\n"},
      {"pair partner past the outputs", [](Inputs&) {},  // offset 2: class 1's partner would be 3
       ": pair partner 3 of sample 1 outside the 3 outputs\n", 2},
      {"more samples than allocated", [](Inputs& in) { in.set->numSamples = 3; },
       ": training set holds fewer samples than it counts\n"},
      {"row outside the data", [](Inputs& in) { in.set->sampleRows[1] += 1; },
       ": row of sample 1 lies outside the sample data\n"},
  };
  for (const Row& r : rows) {
    for (int fixed = 0; fixed < 2; ++fixed) {
      const char* who = fixed ? "mlpTrainFixed" : "mlpTrainFloat";
      SCOPED_TRACE(r.what + " / " + who);
      // Built anew for each trainer, so damage done for one run cannot reach the next.
      Inputs in;
      r.mutate(in);
      // The snapshots come after the mutation, so they record what the trainer was given. The
      // length is written as 12 because one row lowers the network's own count to 11 while the
      // memory still holds 12.
      const std::vector<float> floatBefore(in.floatNet->weights, in.floatNet->weights + 12);
      const std::vector<std::int8_t> fixedBefore(in.fixedNet->weights, in.fixedNet->weights + 12);
      // Five scales: one for each of the 2 hidden units and 3 outputs.
      const std::vector<std::int16_t> scalesBefore(in.fixedNet->scales, in.fixedNet->scales + 5);
      kvrtest::LogCapture log;
      TrainingSet* set = r.nullSet ? nullptr : in.set.get();
      const std::uint32_t epochs =
          fixed ? mlpTrainFixed(r.nullNet ? nullptr : in.fixedNet.get(), 2, set, 0, nullptr, nullptr, r.pairOffset, 1,
                                0, 0.5f, 0.95f, 0.0f)
                : mlpTrainFloat(r.nullNet ? nullptr : in.floatNet.get(), 2, set, 0, nullptr, nullptr, r.pairOffset, 1,
                                0, 0.5f, 0.95f, 0.0f);
      // The return value is a count of epochs, so a refusal reads as no training done.
      EXPECT_EQ(epochs, 0u);
      EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("Error: ") + who + r.line});
      EXPECT_EQ(std::vector<float>(in.floatNet->weights, in.floatNet->weights + 12), floatBefore);
      EXPECT_EQ(std::vector<std::int8_t>(in.fixedNet->weights, in.fixedNet->weights + 12), fixedBefore);
      EXPECT_EQ(std::vector<std::int16_t>(in.fixedNet->scales, in.fixedNet->scales + 5), scalesBefore);
      if (!r.nullSet) {
        EXPECT_EQ(in.set->classWeights, nullptr);  // not even the class weights
      }
    }
  }
}

// A valid 8-bit network of these sizes (zero weights, the quantiser's tables).
CnnPtr netOfSize(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut) {
  // The products are formed in std::size_t, since the 16-bit sizes multiply to more than 16 bits
  // hold: 1 input, 20 hidden units and 32760 outputs need 20 + 655200 weights.
  NnPtr f = kvrtest::floatNetOf(nIn, nHid, nOut,
                                std::vector<float>(std::size_t{nHid} * nIn + std::size_t{nOut} * nHid, 0.0f));
  // The float network is only a step on the way and is released on return; the caller owns the
  // quantised one.
  return CnnPtr(quantizeNet(f.get()));
}

TEST(TrainingRefusals, CopiesAndMatricesRefuseWhatTheyCannotHold) {
  Inputs in;
  // Spoiling a clone keeps the original network intact.
  CnnPtr shortTables(Speaker_cloneCnn(in.fixedNet.get()));
  shortTables->tableLength = 10;  // the scorer reads 64 entries
  // Built with one input and no hidden units, so no weights are needed, and only then stripped of
  // its input.
  NnPtr noInputs = kvrtest::floatNetOf(1, 0, 2, {});
  noInputs->dims[0] = 0;
  NnPtr shortFloat = kvrtest::makeFloatNet(3, 2, 3, 1, 1.0f, 1.0f);
  shortFloat->numWeights = 11;
  CnnPtr wide = netOfSize(1, 1, 40000);     // 80000 outputs do not fit 16 bits
  // Doubling affects the outputs but not the hidden units, so the scales come to 20 + 2 x 32760 =
  // 65540.
  CnnPtr crowded = netOfSize(1, 20, 32760);  // 65520 outputs do, 65540 scales do not

  // Starts zeroed, so a null elems after a refused Matrix_init shows that nothing was attached.
  // 0x10000 x 0x10000 is exactly 2^32, which would wrap to 0 in 32 bits.
  speaker_sfaMatrix1 m{};
  struct Case {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"quantise nothing", [] { return quantizeNet(nullptr) == nullptr; }},
      {"quantise short weights", [&] { return quantizeNet(shortFloat.get()) == nullptr; }},
      {"quantise without inputs", [&] { return quantizeNet(noInputs.get()) == nullptr; }},
      {"clone nothing", [] { return Speaker_cloneCnn(nullptr) == nullptr; }},
      {"clone short tables", [&] { return Speaker_cloneCnn(shortTables.get()) == nullptr; }},
      {"double nothing", [] { return Speaker_doubleCnn(nullptr) == nullptr; }},
      {"double short tables", [&] { return Speaker_doubleCnn(shortTables.get()) == nullptr; }},
      {"double past 65535 outputs", [&] { return Speaker_doubleCnn(wide.get()) == nullptr; }},
      {"double past 65535 scales", [&] { return Speaker_doubleCnn(crowded.get()) == nullptr; }},
      {"split nothing", [] { return Speaker_splitCnnTarget(nullptr) == nullptr && Speaker_splitCnnOthers(nullptr) == nullptr; }},
      {"split short tables",
       [&] {
         return Speaker_splitCnnTarget(shortTables.get()) == nullptr &&
                Speaker_splitCnnOthers(shortTables.get()) == nullptr;
       }},
      {"matrix without record", [] { return Matrix_init(nullptr, 2, 2) == 0; }},
      {"matrix of negative width", [&] { return Matrix_init(&m, 2, -1) == 0 && m.elems == nullptr; }},
      {"matrix past 2^32 values", [&] { return Matrix_init(&m, 0x10000, 0x10000) == 0 && m.elems == nullptr; }},
  };
  for (const Case& c : cases) {
    kvrtest::LogCapture log;
    EXPECT_TRUE(c.refused()) << c.what;
    // Unlike the trainers, these calls refuse silently and report through the return value alone.
    EXPECT_TRUE(log.texts().empty()) << c.what;
  }
  // The product of disagreeing shapes says so on standard output and writes nothing.
  speaker_sfaMatrix1 a{}, b{}, p{};
  // With 3 columns here, the right-hand matrix needs 3 rows. The product's 2 x 2 shape is correct,
  // so the inner sizes are the one thing that disagrees.
  ASSERT_EQ(Matrix_init(&a, 2, 3), 1);
  ASSERT_EQ(Matrix_init(&b, 2, 2), 1);  // needs 3 rows
  ASSERT_EQ(Matrix_init(&p, 2, 2), 1);
  // A marker that the refused product must leave alone.
  p.rows[0][0] = 7.0f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(multiply(&p, a.rows, 2, 3, &b), 0);
  // The expected text has no line break at its end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "multiply:  Matrix dimensions don't agree!");
  EXPECT_EQ(p.rows[0][0], 7.0f);
  // These are plain records without an owning pointer, so their storage is released by hand.
  Matrix_free(&a);
  Matrix_free(&b);
  Matrix_free(&p);
}

}  // namespace
