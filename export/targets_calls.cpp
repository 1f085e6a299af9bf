#include "export/targets.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/session.h"
#include "kvr.h"

namespace kvr {
namespace {

struct TargetEntry {
  const char* code;
  std::uint16_t family;
  std::uint16_t alwaysU;  // family 3 codes whose target takes one weight per word whatever the letter
};

// Grouped by family; the codes and their order are part of what
// kvrEmbeddedTargetsGet hands out.
constexpr TargetEntry kTargets[] = {
    {"aa34", 1, 0}, {"aa36", 1, 0}, {"aa36u", 1, 0}, {"aa38", 1, 0}, {"aa38u", 1, 0}, {"ab36", 1, 0},
    {"ab38", 1, 0},
    {"bb36", 2, 0}, {"bb36u", 2, 0}, {"bb38", 2, 0}, {"bb38u", 2, 0}, {"bc38", 2, 0},
    {"cc36", 3, 0}, {"cc36u", 3, 0}, {"cc38", 3, 0}, {"cc38L", 3, 0}, {"cd36", 3, 1}, {"cd38", 3, 1},
    {"dd34", 4, 0}, {"dd36", 4, 0}, {"dd36u", 4, 0}, {"dd38", 4, 0}, {"dd38u", 4, 0},
    {"ee36", 5, 0}, {"ee38", 5, 0}, {"ee38t", 5, 0}, {"ef38", 5, 0},
    {"ff36", 6, 0}, {"ff38", 6, 0},
    {"gg36", 7, 0}, {"gg38", 7, 0}, {"gg38L", 7, 0}, {"gh36", 7, 0},
    {"hh36", 8, 0}, {"hh38", 8, 0},
    {"ii34", 9, 0}, {"ii36", 9, 0}, {"ii38", 9, 0},
    {"jj36", 10, 0}, {"jj38", 10, 0}, {"jj38t", 10, 0}, {"jk38", 10, 0},
    {"kk36", 11, 0}, {"kk36u", 11, 0}, {"kk38", 11, 0}, {"kk38u", 11, 0},
    {"ll36", 12, 0}, {"ll38", 12, 0},
    {"mm34", 13, 0}, {"mm36", 13, 0}, {"mm36x", 13, 0}, {"mm38", 13, 0}, {"mm38x", 13, 0},
    {"nn36", 14, 0}, {"nn38", 14, 0}, {"nn38L", 14, 0},
};
static_assert(sizeof kTargets / sizeof kTargets[0] == kEmbeddedTargetCount);

// The code texts alone, as the public list hands them out.
constexpr auto kCodes = [] {
  std::array<const char*, kEmbeddedTargetCount> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = kTargets[i].code;
  return codes;
}();

}  // namespace

int embeddedTargetList(const char* const** table, std::uint16_t* count) {
  if (table) *table = kCodes.data();
  if (count) *count = kEmbeddedTargetCount;
  return 0;
}

int embeddedTargetLookup(const char* code, EmbeddedTarget* t) {
  *t = EmbeddedTarget{};
  t->wordBits = 8;
  t->code = code;
  if (!code) return 1;
  if (code[0] != '\0') t->codeWord = static_cast<std::uint16_t>(static_cast<unsigned char>(code[0]) * 256u +
                                                                 static_cast<unsigned char>(code[1]));
  const TargetEntry* entry = nullptr;
  for (const TargetEntry& e : kTargets)
    if (std::strcmp(e.code, code) == 0) entry = &e;
  if (!entry) return 1;
  // Every table code has at least four characters, so code[4] is its variant letter or the end.
  const char variant = code[4];
  const std::uint16_t letterU = variant == 'u';
  t->family = entry->family;
  switch (entry->family) {
    case 1:
    case 11:
    case 14:
      t->uVariant = letterU;
      break;
    case 2:
      t->wordBits = 16;
      t->uVariant = letterU;
      break;
    case 3:
      t->uVariant = letterU || entry->alwaysU;
      break;
    case 4:
      t->wordBits = 24;
      t->word24 = 1;
      t->uVariant = letterU;
      t->packed24 = !letterU;
      break;
    case 5:
      t->wordBits = 32;
      t->flag32 = 1;
      t->word32 = 1;
      break;
    case 7:
    case 9:
      t->wordBits = 16;
      t->byteSwap = 1;
      break;
    case 8:
      t->byteSwap = 1;
      break;
    case 13:
      t->wordBits = 16;
      t->xVariant = variant == 'x';
      break;
    default:  // 6, 10, 12
      t->wordBits = 16;
      break;
  }
  return 0;
}

std::int32_t embeddedSearchFormat(const char* code) {
  if (!code) return 36;
  if (std::strstr(code, "34")) return 34;
  if (std::strstr(code, "38")) return 38;
  return 36;
}

}  // namespace kvr

extern "C" KVR_API int kvrEmbeddedTargetsGet(kvrSession_t* session, const char* const** targets,
                                             uint32_t* count) {
  if (!session) return 0;
  const char* const* table = nullptr;
  std::uint16_t n = 0;
  if (!targets || !count || kvr::embeddedTargetList(&table, &n) != 0 || !table) {
    kvr::reportFailure(session, {"kvrEmbeddedTargetsGet failed: could not determine valid target list"});
    return 0;
  }
  *targets = table;
  *count = n;
  return 1;
}
