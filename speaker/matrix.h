// Small float matrices (speaker/sfaMatrix1) for the gender model: shape,
// values row after row, and a row table over them.
#pragma once

#include <cstdint>

#include "core/owned.h"
#include "core/records.h"

namespace kvr {

// Sets both copies of the shape, numElems = rows x columns, and allocates the
// values (zeroed) and one row pointer per row, replacing any values and row
// table the matrix held. 0 for a NULL matrix, negative columns or more values
// than the counts can hold; 1 otherwise.
int Matrix_init(speaker_sfaMatrix1* matrix, std::uint32_t rows, std::int32_t columns);

// Frees the values and the row table of a matrix made by Matrix_init (or read
// from a file) and clears its fields, shape and counts; NULL is ignored.
void Matrix_free(speaker_sfaMatrix1* matrix);

// A matrix of its own heap record (Matrix_init; zero-sized when the shape is
// refused), and its release with the record: for a matrix that a scope owns,
// OwnedMatrix.
speaker_sfaMatrix1* Matrix_create(std::uint32_t rows, std::int32_t columns);
void Matrix_destroy(speaker_sfaMatrix1* matrix);
using OwnedMatrix = Owned<speaker_sfaMatrix1, Matrix_destroy>;

// product = A x B, where A is given by its row pointers, row count and column
// count. Each entry is a single-precision fused multiply-add sum over k of
// A[i][k] x B[k][j], in order, from 0. The shapes must agree (B's rowCount is
// A's columns, product's rowCount A's rows, product's colCount B's colCount);
// otherwise "multiply:  Matrix dimensions don't agree!" goes to standard
// output, nothing is written and the result is 0. 1 on success.
int multiply(speaker_sfaMatrix1* product, float* const* aRows, std::uint32_t aRowCount, std::uint32_t aColCount,
             const speaker_sfaMatrix1* b);

}  // namespace kvr
