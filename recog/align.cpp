#include "recog/align.h"

#include <cstring>

#include "core/heap.h"
#include "core/safecopy.h"

namespace kvr {

alignTrace* alignTrace_create(std::uint32_t count, bool withStates) {
  auto* level = DBNew<alignTrace>();
  level->count = count;
  level->startFrame = DBAllocArray<std::uint16_t>(count);
  level->endFrame = DBAllocArray<std::uint16_t>(count);
  level->scores = DBAllocArray<std::int32_t>(count);
  level->states = withStates ? DBAllocArray<std::uint16_t>(count) : nullptr;
  level->labelIndex = DBAllocArray<std::uint16_t>(count);
  level->labelText = DBAllocArray<char*>(count);
  return level;
}

void freeAlignmentLevel(alignTrace* level) {
  if (!level) return;
  if (level->labelText) {
    for (std::uint32_t i = 0; i < level->count; ++i) DBFree(level->labelText[i]);
  }
  DBFree(level->labelText);
  DBFree(level->labelIndex);
  DBFree(level->states);
  DBFree(level->scores);
  DBFree(level->endFrame);
  DBFree(level->startFrame);
  DBFree(level);
}

void shiftAlignmentFrames(alignTrace* level, std::uint32_t frames) {
  if (!level) return;
  auto shifted = [frames](std::uint16_t f) -> std::uint16_t {
    return f > frames ? static_cast<std::uint16_t>(f - frames) : 0;
  };
  for (std::uint32_t i = 0; i < level->count; ++i) {
    level->startFrame[i] = shifted(level->startFrame[i]);
    level->endFrame[i] = shifted(level->endFrame[i]);
  }
}

bool alignTrace_setLabelText(alignTrace* level, std::uint32_t i, const char* text) {
  if (!level || i >= level->count || !level->labelText) return false;
  char* copy = nullptr;
  if (text) {
    const std::uint64_t n = std::strlen(text) + 1;
    copy = static_cast<char*>(DBMalloc(n));
    memcpy_c(copy, text, n);
  }
  DBFree(level->labelText[i]);
  level->labelText[i] = copy;
  return true;
}

}  // namespace kvr
