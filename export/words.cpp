#include "export/words.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/heap.h"

namespace kvr {
namespace {

void putBytes(std::FILE* bin, std::initializer_list<std::uint32_t> bytes) {
  if (!bin) return;
  for (std::uint32_t b : bytes) std::fputc(static_cast<int>(b & 0xFFu), bin);
}

void line16(std::FILE* text, std::uint16_t v) {
  if (text) std::fprintf(text, "%5u,\t // 0x%04x\n", static_cast<unsigned>(v), static_cast<unsigned>(v));
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool sameList(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof *a) == 0;
}

}  // namespace

bool exportOpen(const char* path, const char* mode, std::FILE** f) {
  *f = nullptr;
  if (!path) return true;
  *f = std::fopen(path, mode);
  return *f != nullptr;
}

bool exportClose(std::FILE** f) {
  if (!*f) return true;
  bool ok = !std::ferror(*f);
  if (std::fclose(*f) != 0) ok = false;
  *f = nullptr;
  return ok;
}

void exportWord16(const EmbeddedTarget* t, std::uint16_t value, std::FILE* bin, std::FILE* text) {
  const std::uint32_t lo = value & 0xFFu, hi = value >> 8;
  const unsigned v = value;
  if (t && t->word32) {
    if (text) std::fprintf(text, "%12u,\t // 0x%08x\n", v, v);
    putBytes(bin, {0, 0, hi, lo});
  } else if (t && t->word24) {
    if (text) std::fprintf(text, "%9u,\t // 0x%06x\n", v, v);
    putBytes(bin, {lo, hi, 0});
  } else if (t && t->byteSwap) {
    line16(text, value);
    putBytes(bin, {hi, lo});
  } else {
    line16(text, value);
    putBytes(bin, {lo, hi});
  }
}

void exportWord32(const EmbeddedTarget* t, std::uint32_t value, std::FILE* bin, std::FILE* text) {
  putBytes(bin, {value, value >> 8, value >> 16, value >> 24});
  if (!text) return;
  if (t && t->flag32) {
    const std::uint32_t r = (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
    std::fprintf(text, "%12u,\t // 0x%08x\n", static_cast<unsigned>(r), static_cast<unsigned>(r));
  } else {
    line16(text, static_cast<std::uint16_t>(value));
    line16(text, static_cast<std::uint16_t>(value >> 16));
  }
}

void exportWord24(std::int32_t value, std::FILE* bin, std::FILE* text) {
  const auto u = static_cast<std::uint32_t>(value);
  if (text) std::fprintf(text, "%10d,\t // 0x%06x\n", static_cast<int>(value), static_cast<unsigned>(u));
  putBytes(bin, {u, u >> 8, u >> 16});
}

void exportNetWord(EmbeddedTarget* t, std::uint16_t value, std::FILE* bin, std::FILE* text, const char* netLabel) {
  const std::uint32_t count = t->wordCount + 1;
  if (count >= 32768) {
    t->wordCount = 0;
    ++t->chunkIndex;
    if (t->family == kFamilyLongPtr && text) {
      std::fputs("};\n", text);
      std::fprintf(text, t->xVariant ? "_EXTMEM u16 _nn_%s%d[] = {\n" : "NDATA u16 _nn_%s%d[] = {\n",
                   netLabel ? netLabel : "", static_cast<int>(t->chunkIndex));
    }
  } else {
    t->wordCount = count;
  }
  line16(text, value);
  const std::uint32_t lo = value & 0xFFu, hi = value >> 8;
  if (t->byteSwap)
    putBytes(bin, {hi, lo});
  else
    putBytes(bin, {lo, hi});
}

std::int32_t clampInt8Count(std::int32_t value, std::uint32_t* overflow, std::uint32_t* underflow) {
  if (value < -128) {
    if (underflow) ++*underflow;
    return -128;
  }
  if (value > 127) {
    if (value > 128 && overflow) ++*overflow;
    return 127;
  }
  return value;
}

std::uint16_t exportOldLogValue(std::int16_t value) {
  const double v = static_cast<double>(value) / -0.06249999999999998 * 0.03125;
  if (v > 16384.0) return 16384;
  const double r = std::floor(v + 0.5);
  return r < 0.0 ? 0 : static_cast<std::uint16_t>(r);
}

char* exportCName(const char* text, int upper) {
  const std::size_t n = text ? std::strlen(text) : 0;
  char* out = static_cast<char*>(DBMalloc(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (!isNameChar(c))
      c = 'X';
    else if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    out[i] = c;
  }
  out[n] = '\0';
  return out;
}

std::uint32_t rowLeadingZeros(const nn_cnn* rt, std::uint32_t row, std::uint32_t minimum) {
  const std::int8_t* w = rt->outputRows[row];
  std::uint32_t n = 0;
  while (n < rt->nHid && w[n] == 0) ++n;
  return n >= minimum ? n : 0;
}

std::uint32_t rowTrailingZeros(const nn_cnn* rt, std::uint32_t row, std::uint32_t minimum) {
  const std::int8_t* w = rt->outputRows[row];
  std::uint32_t n = 0;
  while (n < rt->nHid && w[rt->nHid - 1 - n] == 0) ++n;
  return n >= minimum ? n : 0;
}

std::uint32_t exportPronunOffset(std::uint32_t s, const ExportStateLists* states, std::uint32_t n,
                                 const std::uint32_t* list, const std::int32_t* leftOffsets,
                                 const std::int32_t* rightOffsets) {
  std::uint32_t offset = 0;
  for (std::uint32_t t = 0; t < s; ++t) {
    const ExportStateLists& st = states[t];
    if (st.leftCount > 1) {
      if (st.leftCount == n && sameList(st.left, list, n)) return offset;
      if (leftOffsets[t] < 1) offset += st.leftCount;
    }
    if (st.rightCount > 1) {
      if (st.rightCount == n && sameList(st.right, list, n)) return offset;
      if (rightOffsets[t] < 1) offset += st.rightCount;
    }
  }
  return 0;
}

void exportArrayPreamble(const EmbeddedTarget* t, std::FILE* text, const char* p, const char* label) {
  if (!text) return;
  if (t->family == kFamilyLongPtr) {
    std::fputs("#include \"nlpdefs.h\"\n\n", text);
    std::fprintf(text, "LONGPTR(%s_%s, _%s_%s);\n", p, label, p, label);
    std::fprintf(text, t->xVariant ? "_EXTMEM u16 _%s_%s[] = {\n\n" : "NDATA u16 _%s_%s[] = {\n\n", p, label);
  } else if (t->family == kFamilyAltMem) {
    std::fputs("#include \"diraderoZAdefs.h\"\n", text);
    std::fputs("__DATA_SEGMENT_DSP_MOD_YM32_ROM__\n\n", text);
    std::fprintf(text, "#ifndef _%s_t\n", p);
    std::fprintf(text, "typedef const u16 ALTMEM  _%s_t;\n", p);
    std::fputs("#endif\n\n", text);
    std::fprintf(text, "_%s_t %s_%s[] = {\n\n", p, p, label);
  } else {
    if (t->family != kFamilyWord32) std::fputs("#include \"quorveltypes.h\"\n\n", text);
    std::fprintf(text, "#ifndef __%s_t\n", p);
    if (t->family == kFamilyWord32)
      std::fprintf(text, "typedef __memY unsigned int  __%s_t;\n", p);
    else if (t->family == kFamilyWord24)
      std::fprintf(text, "typedef const u16 __Y  __%s_t;\n", p);
    else
      std::fprintf(text, "typedef const u16  __%s_t;\n", p);
    std::fputs("#endif\n\n", text);
    std::fprintf(text, "__%s_t %s_%s[] = {\n\n", p, p, label);
  }
}

}  // namespace kvr
