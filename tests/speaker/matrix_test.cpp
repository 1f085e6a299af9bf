// Float matrices: shape and row table of a new matrix, a product against
// hand values, and the fused multiply-add that the gender model's scores
// depend on.
#include "speaker/matrix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/objects.h"

namespace {

using namespace kvr;

struct MatrixFixture {
  speaker_sfaMatrix1 m{};
  MatrixFixture(std::uint32_t rows, std::int32_t cols, std::initializer_list<float> values) {
    EXPECT_EQ(Matrix_init(&m, rows, cols), 1);
    std::uint32_t i = 0;
    for (float v : values) m.elems[i++] = v;
  }
  ~MatrixFixture() { Matrix_free(&m); }
};

TEST(FloatMatrix, InitLaysRowsOverZeroedValues) {
  MatrixFixture a(3, 2, {});
  EXPECT_EQ(a.m.shape[0], 3u);
  EXPECT_EQ(a.m.shape[1], 2u);
  EXPECT_EQ(a.m.rowCount, 3u);
  EXPECT_EQ(a.m.colCount, 2u);
  EXPECT_EQ(a.m.numElems, 6u);
  for (std::uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(a.m.rows[r], a.m.elems + 2 * r);
    EXPECT_EQ(a.m.rows[r][0], 0.0f);
    EXPECT_EQ(a.m.rows[r][1], 0.0f);
  }
  // A second init replaces the values and the row table.
  EXPECT_EQ(Matrix_init(&a.m, 1, 4), 1);
  EXPECT_EQ(a.m.numElems, 4u);
  EXPECT_EQ(a.m.rows[0], a.m.elems);
  Matrix_free(&a.m);
  EXPECT_EQ(a.m.elems, nullptr);
  EXPECT_EQ(a.m.rows, nullptr);
  EXPECT_EQ(a.m.rowCount, 0u);
  Matrix_free(nullptr);
}

TEST(FloatMatrix, ProductOfHandValuesWithFusedSums) {
  MatrixFixture a(2, 3, {1, 2, 3, -1, 0.5f, 4});
  MatrixFixture b(3, 2, {1, 0, -2, 1, 0.25f, 3});
  MatrixFixture p(2, 2, {});
  ASSERT_EQ(multiply(&p.m, a.m.rows, 2, 3, &b.m), 1);
  EXPECT_EQ(p.m.rows[0][0], 1 - 4 + 0.75f);
  EXPECT_EQ(p.m.rows[0][1], 0 + 2 + 9.0f);
  EXPECT_EQ(p.m.rows[1][0], -1 - 1 + 1.0f);
  EXPECT_EQ(p.m.rows[1][1], 0 + 0.5f + 12.0f);

  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: its last bit survives only when the
  // product is not rounded before the sum.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  MatrixFixture row(1, 2, {1.0f, e});
  MatrixFixture col(2, 1, {-1.0f, e});
  MatrixFixture dot(1, 1, {});
  ASSERT_EQ(multiply(&dot.m, row.m.rows, 1, 2, &col.m), 1);
  EXPECT_EQ(dot.m.rows[0][0], std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24));
}

}  // namespace
