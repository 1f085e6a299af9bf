#include "speaker/matrix.h"

#include <cmath>
#include <cstdio>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"

namespace kvr {

int Matrix_init(speaker_sfaMatrix1* m, std::uint32_t rows, std::int32_t columns) {
  if (!m || columns < 0) return 0;
  const std::uint64_t values = std::uint64_t{rows} * static_cast<std::uint32_t>(columns);
  if (values > 0xFFFFFFFFu) return 0;
  m->shape[0] = rows;
  m->shape[1] = static_cast<std::uint32_t>(columns);
  m->rowCount = rows;
  m->colCount = static_cast<std::uint32_t>(columns);
  m->numElems = static_cast<std::uint32_t>(values);
  // The store allocates the values to numElems and links one row pointer per row.
  return Obj_alloc(nullptr, &typeEntryOf<speaker_sfaMatrix1>(), m, 0) ? 1 : 0;
}

void Matrix_free(speaker_sfaMatrix1* m) {
  if (!m) return;
  DBFreeAndNull(m->elems);
  DBFreeAndNull(m->rows);
  m->shape[0] = m->shape[1] = 0;
  m->numElems = m->rowCount = m->colCount = 0;
}

speaker_sfaMatrix1* Matrix_create(std::uint32_t rows, std::int32_t columns) {
  auto* m = DBNew<speaker_sfaMatrix1>();
  Matrix_init(m, rows, columns);
  return m;
}

void Matrix_destroy(speaker_sfaMatrix1* m) {
  Matrix_free(m);
  DBFree(m);
}

int multiply(speaker_sfaMatrix1* p, float* const* aRows, std::uint32_t aRowCount, std::uint32_t aColCount,
             const speaker_sfaMatrix1* b) {
  if (!p || !b || b->rowCount != aColCount || p->rowCount != aRowCount || p->colCount != b->colCount ||
      (aRowCount && aColCount && !aRows) || (p->rowCount && p->colCount && !p->rows) ||
      (b->rowCount && b->colCount && !b->rows)) {
    std::fputs("multiply:  Matrix dimensions don't agree!", stdout);
    return 0;
  }
  for (std::uint32_t i = 0; i < aRowCount; ++i)
    for (std::uint32_t j = 0; j < b->colCount; ++j) {
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < aColCount; ++k) sum = std::fmaf(aRows[i][k], b->rows[k][j], sum);
      p->rows[i][j] = sum;
    }
  return 1;
}

}  // namespace kvr
